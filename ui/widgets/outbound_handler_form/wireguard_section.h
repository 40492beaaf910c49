#pragma once

// The WireGuard client section: the interface's key, addresses, MTU, workers, reserved bytes and
// TUN choice, and one card per peer. The node's own address and ports stay empty: every peer
// carries its endpoint.
//
// As everywhere in the form, a field writes its part of the `DeviceConfig` on validation only when
// its text changed, and a peer is rewritten only when one of its five fields changed, so a stored
// node saved untouched keeps its bytes. The switch and the add and remove buttons change the
// message at once.

#include "kivo/proxy/wireguard/wireguard.pb.h"
#include "ui/widgets/outbound_handler_form/section.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::outbound_handler_form {

// The bytes of a "Reserved bytes" text: empty for a blank text, or the error text.
struct ReservedBytes {
  std::string bytes;
  std::optional<std::string> error;
};
ReservedBytes ParseReservedBytes(const std::string& text, const l10n::AppLocalizations& l10n);
// Lines (or, with `commas`, also comma-separated pieces), trimmed, empty ones dropped.
std::vector<std::string> SplitEntries(const std::string& text, bool commas);

class WireguardSection final : public Section {
 public:
  // A message without peers gets one empty peer, so a new node starts with one card.
  WireguardSection(kivo::proxy::wireguard::DeviceConfig& m, const FormContext& ctx);
  Items Build() override;
  void AddPeer();
  void RemovePeer(size_t index);
  size_t peers() const { return peers_.size(); }

 private:
  struct PeerEditors {
    explicit PeerEditors(const kivo::proxy::wireguard::PeerConfig& p);
    PeerEditors() = default;
    bool Changed() const;
    void CopyTo(kivo::proxy::wireguard::PeerConfig& p) const;
    TrackedText public_key, pre_shared_key, endpoint, keep_alive, allowed_ips;
    bool fresh = false;  // added here, or written once: written whatever its texts
  };

  kivo::proxy::wireguard::DeviceConfig& m_;
  const FormContext& ctx_;
  TrackedText secret_key_, addresses_, mtu_, workers_, reserved_;
  std::vector<std::shared_ptr<PeerEditors>> peers_;
};

}  // namespace corvane::outbound_handler_form
