#pragma once

// The transport part of a handler form: the chooser of transport and security layer, the sections
// of raw TCP (with its header disguises), mKCP, WebSocket, gRPC and HTTP Upgrade, and the two
// small editors of header maps and ranges.
//
// Each transport section starts from the stored message of its kind (or an empty one) and writes
// back into a copy of it only what the user changed, so a stored transport saved untouched comes
// back as it was, fields this form does not show included.

#include "kivo/transport/protocols/splithttp/splithttp.pb.h"
#include "kivo/transport/transport.pb.h"
#include "ui/widgets/outbound_handler_form/section.h"

#include <google/protobuf/map.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::outbound_handler_form {

class TransportProtocolSection : public Section {
 public:
  // Sets this section's case of `out` from what is on screen.
  virtual void WriteTo(kivo::transport::TransportConfig& out) = 0;
};

// The header-type texts of the TCP section ("" for none).
std::string TcpHeaderTypeOf(const kivo::transport::protocols::tcp::TcpConfig& tcp);

class TlsSection;
class RealitySection;

// The chooser: a transport drop-down, the chosen transport's section, a security drop-down and
// the TLS or REALITY section. It owns one TLS and one REALITY message for its life, so switching
// between them keeps what was typed in either.
class TransportChooser final : public Section {
 public:
  TransportChooser(const kivo::transport::TransportConfig* stored, bool server_mode,
                   const FormContext& ctx);
  ~TransportChooser() override;
  Items Build() override;
  // The transport to save; read only after the form validated.
  kivo::transport::TransportConfig transportConfig() const;

  // "tcp", "kcp", "websocket", "grpc", "httpupgrade", "splithttp", "http" or "" (none).
  const std::string& protocol() const { return protocol_; }
  // "tls", "reality" or "".
  const std::string& security() const { return security_; }
  void SetProtocol(const std::string& protocol);
  void SetSecurity(const std::string& security);

 private:
  void MakeSection();

  std::optional<kivo::transport::TransportConfig> stored_;
  bool server_mode_;
  const FormContext& ctx_;
  std::string protocol_;
  std::string security_;
  kivo::transport::security::tls::TlsConfig tls_;
  kivo::transport::security::reality::RealityConfig reality_;
  std::unique_ptr<TransportProtocolSection> section_;
  std::unique_ptr<TlsSection> tls_section_;
  std::unique_ptr<RealitySection> reality_section_;
};

// The section of one transport kind, given the stored transport (none for a new node; its case
// of this kind, when set, is where the section starts from). `prefix` names the controls.
std::unique_ptr<TransportProtocolSection> MakeTransportSection(
    const std::string& kind, const kivo::transport::TransportConfig* stored, const FormContext& ctx,
    bool server_mode = false);

// The name-to-value map editor: edits `map` in place, rows in the order entries were added.
class HeadersForm final : public Section {
 public:
  HeadersForm(std::string prefix, google::protobuf::Map<std::string, std::string>& map,
              const FormContext& ctx);
  Items Build() override;
  // For tests and the view: what the add button does.
  void Add();

 private:
  struct Row {
    std::string name;
    TrackedText name_text, value_text;
  };
  std::string prefix_;
  google::protobuf::Map<std::string, std::string>& map_;
  const FormContext& ctx_;
  std::vector<std::shared_ptr<Row>> rows_;
  TrackedText key_, value_;
};

// The from-to range editor: its validators write `from` and `to` of `range` in place.
class RangeConfigCollect final : public Section {
 public:
  RangeConfigCollect(std::string prefix, std::string title,
                     kivo::transport::protocols::splithttp::RangeConfig& range,
                     const FormContext& ctx);
  Items Build() override;

 private:
  const FormContext& ctx_;
  std::string prefix_, title_;
  kivo::transport::protocols::splithttp::RangeConfig& range_;
  TrackedText from_, to_;
};

}  // namespace corvane::outbound_handler_form
