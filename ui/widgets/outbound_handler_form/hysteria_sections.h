#pragma once

// The Hysteria 2 sections: the shared one (QUIC windows and timers, bandwidth, Salamander, TLS)
// that clients and servers both show, the client section around it (password, fast open, realm),
// and the default settings of new clients and servers.
//
// Windows are always written in bytes and bandwidth in Mbps, with the older unit fields cleared,
// but only for a field the user changed: a stored configuration saved untouched keeps its bytes,
// older units included.

#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "ui/common/hysteria_defaults.h"
#include "ui/widgets/outbound_handler_form/realm_config.h"
#include "ui/widgets/outbound_handler_form/section.h"

#include <memory>
#include <string>

namespace corvane::outbound_handler_form {

class TlsSection;

using common::getDefaultHysteriaConfig;
using common::getDefaultHysteriaServerConfig;
using common::getDefaultQuicConfig;
// The text of a bandwidth field: Mbps when set, else the older megabytes per second times 8, else
// empty.
std::string bandwidthMbpsText(uint32_t older_mbytes, uint32_t mbps);

// The shared section; edits the four messages in place.
class HysteriaSection final : public Section {
 public:
  HysteriaSection(std::string prefix, kivo::proxy::hysteria::QuicConfig& quic,
                  kivo::transport::security::tls::TlsConfig& tls,
                  kivo::proxy::hysteria::BandwidthConfig& bandwidth,
                  kivo::proxy::hysteria::ObfsConfig& obfs, bool server_mode,
                  const FormContext& ctx);
  ~HysteriaSection() override;
  Items Build() override;

 private:
  std::string prefix_;
  kivo::proxy::hysteria::QuicConfig& quic_;
  kivo::proxy::hysteria::BandwidthConfig& bw_;
  kivo::proxy::hysteria::ObfsConfig& obfs_;
  const FormContext& ctx_;
  TrackedText isw_, msw_, icw_, mcw_, idle_, keep_alive_, tx_, rx_, salamander_;
  bool tls_open_ = false;
  std::unique_ptr<TlsSection> tls_section_;
};

// Puts `edited` into `out` when it differs from what `out` holds, leaving out the sub-messages
// that `out` did not have and that are still empty: the sections make them to have something to
// edit, and an untouched configuration must not grow them.
void CommitHysteria(const google::protobuf::Message& edited, google::protobuf::Message& out);

// The client section of the handler form.
class HysteriaClient final : public Section {
 public:
  HysteriaClient(kivo::proxy::hysteria::Hysteria2ClientConfig& m, const FormContext& ctx);
  ~HysteriaClient() override;
  Items Build() override;

 private:
  kivo::proxy::hysteria::Hysteria2ClientConfig& m_;
  kivo::proxy::hysteria::Hysteria2ClientConfig edited_;
  const FormContext& ctx_;
  TrackedText auth_;
  bool realm_enabled_;
  std::unique_ptr<HysteriaSection> shared_;
  std::unique_ptr<HysteriaRealmConfig> realm_;
};

}  // namespace corvane::outbound_handler_form
