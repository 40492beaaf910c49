#pragma once

// The editors of a server's inbounds: `InboundForm` for a normal inbound (`ProxyInboundConfig`:
// one stream setting shared by its protocols) and `MultiInboundForm` for a multi inbound
// (`MultiProxyInboundConfig`: several transports and security layers on one listener, picked by
// match conditions). Both edit a copy of the given message; `formData` validates and gives the
// edited inbound, or none while a field is invalid.
//
// The result starts from the given message, so what the forms do not show (fields of newer
// releases, a multi inbound's socket settings) is kept, and an untouched inbound comes back as it
// was. The user editor works on a copy of the first user; a renamed user replaces its former
// entry instead of appearing twice.

#include "kivo/inbound/inbound.pb.h"
#include "ui/widgets/outbound_handler_form/section.h"
#include "ui/widgets/outbound_handler_form/server_sections.h"
#include "ui/widgets/outbound_handler_form/transport_sections.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::outbound_handler_form {

// Whether `tag` is one of `taken`: a caller refuses such a name, with the snack-bar text
// "Duplicate inbound tag name" (hfDuplicateInboundTag).
bool IsDuplicateInboundTag(const std::vector<std::string>& taken, const std::string& tag);

// The protocol entries of an inbound and the section of the selected one.
class ProxyProtocols final : public Section {
 public:
  // Fails with "unsupported protocol: " and the type URL for an HTTP or WireGuard entry, with
  // "unknown protocol: " for a type the program does not know, and when the settings do not decode.
  static quarl::Result<std::unique_ptr<ProxyProtocols>> Make(
      std::string prefix, const std::vector<const google::protobuf::Any*>& protocols,
      std::function<bool()> validate, const FormContext& ctx);
  Items Build() override;
  // The entries' settings, packed, in entry order.
  std::vector<google::protobuf::Any> formData() const;

  // Validates the form first; stays on the current entry when that fails.
  bool Select(common::ProxyProtocolLabel label);
  void Add(common::ProxyProtocolLabel label);
  void Remove(common::ProxyProtocolLabel label);
  common::ProxyProtocolLabel selected() const { return entries_[selected_].label; }
  size_t size() const { return entries_.size(); }

 private:
  ProxyProtocols(std::string prefix, std::function<bool()> validate, const FormContext& ctx)
      : prefix_(std::move(prefix)), validate_(std::move(validate)), ctx_(ctx) {}
  void MakeSection();
  struct Entry {
    common::ProxyProtocolLabel label;
    std::unique_ptr<google::protobuf::Message> message;
    std::string stored_bytes;  // what was loaded; an untouched entry keeps its packed form
    const google::protobuf::Any* stored = nullptr;
  };
  std::string prefix_;
  std::function<bool()> validate_;
  const FormContext& ctx_;
  std::vector<Entry> entries_;
  size_t selected_ = 0;
  std::unique_ptr<Section> section_;
};

class InboundForm {
 public:
  static quarl::Result<std::unique_ptr<InboundForm>> Make(
      const kivo::inbound::ProxyInboundConfig& config, const FormContext& ctx);
  Items Build();
  // Validates; the edited inbound, or none.
  std::optional<kivo::inbound::ProxyInboundConfig> formData();
  ProxyProtocols& protocols() { return *protocols_; }
  TransportChooser& transport() { return *transport_; }

 private:
  InboundForm(const kivo::inbound::ProxyInboundConfig& config, const FormContext& ctx);
  kivo::inbound::ProxyInboundConfig config_;
  const FormContext& ctx_;
  kivo::user::UserConfig user_;
  std::string first_user_id_;
  TrackedText name_, address_, ports_;
  std::unique_ptr<UserEditor> user_editor_;
  std::unique_ptr<ProxyProtocols> protocols_;
  std::unique_ptr<TransportChooser> transport_;
};

// The transport entries of a multi inbound: conditions and the transport's settings.
class MultiTransportProtocols final : public Section {
 public:
  MultiTransportProtocols(
      std::string prefix,
      google::protobuf::RepeatedPtrField<kivo::inbound::MultiProxyInboundConfig::Protocol>& list,
      const FormContext& ctx);
  ~MultiTransportProtocols() override;
  Items Build() override;
  // Puts what the displayed editor holds into the selected entry.
  void Commit();
  // "websocket", "grpc", "http" or "httpupgrade".
  void Add(const std::string& kind);
  void Select(int index);
  void Remove(int index);
  std::optional<int> selected() const { return selected_; }

 private:
  void MakeEditor();
  std::string prefix_;
  google::protobuf::RepeatedPtrField<kivo::inbound::MultiProxyInboundConfig::Protocol>& list_;
  const FormContext& ctx_;
  std::optional<int> selected_;
  std::string kind_;  // of the displayed editor
  std::unique_ptr<TransportProtocolSection> editor_;
  TrackedText sni_, alpn_, path_;
};

// The security entries of a multi inbound: conditions and the TLS or REALITY settings.
class MultiSecurityProtocols final : public Section {
 public:
  MultiSecurityProtocols(
      std::string prefix,
      google::protobuf::RepeatedPtrField<kivo::inbound::MultiProxyInboundConfig::Security>& list,
      std::function<bool()> validate, const FormContext& ctx);
  ~MultiSecurityProtocols() override;
  Items Build() override;
  // "tls" or "reality".
  void Add(const std::string& kind);
  // Validates the form first; stays, with "Form contains invalid fields, please correct them
  // first", when that fails.
  void Select(int index);
  void Remove(int index);
  std::optional<int> selected() const { return selected_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  void MakeEditor();
  std::string prefix_;
  google::protobuf::RepeatedPtrField<kivo::inbound::MultiProxyInboundConfig::Security>& list_;
  std::function<bool()> validate_;
  const FormContext& ctx_;
  std::optional<int> selected_;
  std::optional<std::string> error_;
  std::unique_ptr<Section> editor_;
  TrackedText domains_, regex_;
};

class MultiInboundForm {
 public:
  static quarl::Result<std::unique_ptr<MultiInboundForm>> Make(
      const kivo::inbound::MultiProxyInboundConfig& config, const FormContext& ctx);
  Items Build();
  std::optional<kivo::inbound::MultiProxyInboundConfig> formData();
  ProxyProtocols& protocols() { return *protocols_; }
  MultiTransportProtocols& transports() { return *transports_; }
  MultiSecurityProtocols& securities() { return *securities_; }

 private:
  MultiInboundForm(const kivo::inbound::MultiProxyInboundConfig& config, const FormContext& ctx);
  kivo::inbound::MultiProxyInboundConfig config_;
  const FormContext& ctx_;
  kivo::user::UserConfig user_;
  std::string first_user_id_;
  TrackedText name_, address_, ports_;
  bool open_protocols_ = false, open_transports_ = false, open_security_ = false;
  std::unique_ptr<UserEditor> user_editor_;
  std::unique_ptr<ProxyProtocols> protocols_;
  std::unique_ptr<MultiTransportProtocols> transports_;
  std::unique_ptr<MultiSecurityProtocols> securities_;
};

}  // namespace corvane::outbound_handler_form
