#pragma once

// The editor of one node (`OutboundHandlerForm`): name, protocol, server address and ports, the
// port strategy, domain strategy, multiplexing, UDP over TCP, the protocol's section and the
// transport. Its result is an `OutboundHandlerConfig` that the owner wraps in a `HandlerConfig`.
//
// The form edits a copy of the stored message and writes back only what the user changed, so a
// stored node saved untouched comes back byte for byte, fields of newer releases included. Each
// protocol keeps its own message while the user switches between them; a section shown again
// starts from its message, not from what was typed and never validated.
//
// Owners validate (`Validate`) and read `outboundHandler` only after a successful validation,
// since the fields write their values while they are validated.

#include "kivo/outbound/outbound.pb.h"
#include "ui/common/validators.h"
#include "ui/widgets/outbound_handler_form/protocol_sections.h"
#include "ui/widgets/outbound_handler_form/section.h"
#include "ui/widgets/outbound_handler_form/transport_sections.h"

#include <map>
#include <memory>
#include <string>

namespace corvane::outbound_handler_form {

enum class PortSelectStrategyUi { random, one };

// The protocols the menu offers, in menu order (every label but dokodemo).
std::vector<common::ProxyProtocolLabel> MenuProtocols();
// "ProxyProtocolLabel.dokodemo".
std::string ProxyProtocolLabelToString(common::ProxyProtocolLabel label);
// A protocol's client message with the form's defaults; none for dokodemo.
std::unique_ptr<google::protobuf::Message> DefaultClientMessage(common::ProxyProtocolLabel label);
// More than one port: the sizes of the ranges of the trimmed text add up past 1.
bool HasMultiplePorts(const std::string& ports_text);

class OutboundHandlerForm {
 public:
  // A form for `config` (none for a new node). Fails with "unknown protocol: " and the type for a
  // stored protocol the form does not know or whose type names another message than the
  // protocol's client message, and with "Unexpected protocol: ProxyProtocolLabel.dokodemo".
  static quarl::Result<std::unique_ptr<OutboundHandlerForm>> Make(
      const kivo::outbound::OutboundHandlerConfig* config, const l10n::AppLocalizations& l10n,
      runtime::Loop& loop, CertificatePort* api = nullptr);
  ~OutboundHandlerForm();
  OutboundHandlerForm(const OutboundHandlerForm&) = delete;
  OutboundHandlerForm& operator=(const OutboundHandlerForm&) = delete;

  // The controls, for the view (drawn again after every `changed` call).
  Items Build();
  void SetOnChanged(std::function<void()> changed) { ctx_.changed = std::move(changed); }
  void SetSnack(std::function<void(const std::string&)> snack) { ctx_.snack = std::move(snack); }
  // Called with the whole name after each change of the name field.
  void SetOnNameChanged(std::function<void(const std::string&)> f) { on_name_ = std::move(f); }

  // Runs every rule; true when none failed.
  bool Validate();
  // The node to save; fails with "Unexpected protocol: " for a protocol without client message.
  quarl::Result<kivo::outbound::OutboundHandlerConfig> outboundHandler() const;

  common::ProxyProtocolLabel protocol() const { return protocol_; }
  void SetProtocol(common::ProxyProtocolLabel protocol);
  TransportChooser* transport() { return transport_.get(); }
  const FormContext& context() const { return ctx_; }

 private:
  OutboundHandlerForm(const kivo::outbound::OutboundHandlerConfig* config,
                      const l10n::AppLocalizations& l10n, runtime::Loop& loop,
                      CertificatePort* api);
  quarl::Error Load();
  void MakeSections();
  bool ShowsTransport() const;
  bool ShowsMux() const;

  FormContext ctx_;
  std::optional<kivo::outbound::OutboundHandlerConfig> stored_;
  std::optional<common::ProxyProtocolLabel> stored_protocol_;
  std::string stored_protocol_bytes_;
  common::ProxyProtocolLabel protocol_ = common::ProxyProtocolLabel::vmess;
  std::map<common::ProxyProtocolLabel, std::unique_ptr<google::protobuf::Message>> messages_;
  TrackedText name_, address_, ports_, interval_, min_interval_, max_interval_, max_concurrency_,
      max_connection_;
  bool mux_ = false, uot_ = false;
  PortSelectStrategyUi strategy_ = PortSelectStrategyUi::random;
  PortSelectStrategyUi stored_strategy_ = PortSelectStrategyUi::random;
  kivo::outbound::DomainStrategy domain_strategy_ = kivo::outbound::Speed;
  std::unique_ptr<Section> section_;
  std::unique_ptr<TransportChooser> transport_;
  std::function<void(const std::string&)> on_name_;
  bool multiple_ports_ = false;
};

}  // namespace corvane::outbound_handler_form
