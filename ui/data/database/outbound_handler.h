#pragma once

// A node: one row of outbound_handlers, plus the values that live only while the window runs (the
// cached display protocol, the flags of running tests and of the multiple selection). The node
// pages read its derived values (name, addresses, server name, protocol, flag); `toConfig` gives
// the configuration handed to the core, `toCompanion` the values written back, and the JSON form is
// the node's row inside sync operations.
//
// The JSON form carries 64-bit integers exactly (node ids are random 64-bit values): they are
// written as JSON integers and read back without passing through a double.

#include "kivo/outbound/outbound.pb.h"
#include "ui/data/database/records.h"

#include <optional>
#include <string>

namespace corvane::database {

// The server name a node presents: a Hysteria 2 node's TLS server name (empty or not); else the
// transport's TLS, else its REALITY server name; else empty. Fails on a protocol whose type URL
// names no known setting, and on Hysteria 2 settings of another message.
quarl::Result<std::string> getSNI(const kivo::outbound::OutboundHandlerConfig& config);
// "WS", "GRPC", "HTTP", "KCP", "XHTTP", "HTTPUPGRADE"; none for raw TCP or no protocol.
std::optional<std::string> getTransportProtocol(const kivo::transport::TransportConfig& transport);
// The protocol's label, "/" and the transport label when there is one, then "/TLS" or
// "/Reality": "VMess/WS/TLS".
quarl::Result<std::string> getDisplayProtocol(const kivo::outbound::OutboundHandlerConfig& config);
// A chain's elements' display protocols joined by "→".
quarl::Result<std::string> getDisplayProtocol(const kivo::outbound::HandlerConfig& config);

class OutboundHandler {
 public:
  int64_t id = 0;
  bool selected = false;
  std::string countryCode;
  double speed = 0;
  int64_t ping = 0;
  int64_t ok = 0;  // 1 usable, -1 unusable, 0 not tested
  std::string serverIp;
  kivo::outbound::HandlerConfig config;
  bool speedTesting = false;
  bool usableTesting = false;
  bool selectedInMultipleSelect = false;
  int64_t speedTestTime = 0;  // Unix seconds
  int64_t pingTestTime = 0;
  int64_t support6 = 0;
  int64_t support6TestTime = 0;
  std::optional<DateTime> updatedAt;
  std::optional<int64_t> subId;

  static constexpr std::string_view kClassName = "OutboundHandler";
  static const Table& table() { return OutboundHandlersCompanion::table(); }

  // From a result row: every column but sni; the in-memory values start cleared.
  static quarl::Result<OutboundHandler> map(SQLite::Statement& row, std::string_view prefix = {});

  // The tag of the outbound, or of the chain.
  std::string name() const;
  // The outbound's address; a chain's first element's (empty for an empty chain). A WireGuard
  // outbound's is its first peer's endpoint up to the first ":" (an IPv6 one without brackets).
  std::string address() const;
  // "h:443,1000-1100", "h:8443", "h:" for an outbound, a WireGuard outbound's first peer's
  // endpoint as stored; a chain's addresses joined by "→".
  std::string displayAddress() const;
  quarl::Result<std::string> sni() const;
  // Computed once and kept; a copy made by copyWith computes it again.
  quarl::Result<std::string> displayProtocol() const;
  const std::optional<std::string>& cachedProtocol() const { return protocol_; }
  // The flag picture's asset path ("assets/icons/flags/us.svg.vec"); empty for the generic globe.
  std::string countryIconAsset() const;
  // A copy of the configuration tagged with the id's decimal text; `config` stays as it is.
  kivo::outbound::HandlerConfig toConfig() const;
  // id, selected, country_code, sni, speed, ping, ok, server_ip, config, sub_id and updated_at
  // present (none as NULL); the test times and support6 absent, keeping their stored values. A
  // configuration whose server name cannot be derived fails.
  quarl::Result<OutboundHandlersCompanion> toCompanion() const;

  // The values `copyWith` may replace; an unset one keeps the current value.
  struct Changes {
    std::optional<kivo::outbound::HandlerConfig> config;
    std::optional<std::string> countryCode;
    std::optional<int64_t> id;
    std::optional<int64_t> ok;
    std::optional<int64_t> ping;
    std::optional<bool> selectInMultipleSelect;
    std::optional<bool> selected;
    std::optional<double> speed;
    std::optional<bool> speedTesting;
    std::optional<int64_t> subId;
    std::optional<bool> usableTesting;
  };
  // Every other field is kept (server IP, test times, IPv6 result, updatedAt), so a copy written
  // back never blanks them; only the cached display protocol is dropped and computed again.
  OutboundHandler copyWith(const Changes& changes) const;

  nlohmann::ordered_json toJson() const;
  static quarl::Result<OutboundHandler> fromJson(const nlohmann::ordered_json& j);

 private:
  mutable std::optional<std::string> protocol_;
};

}  // namespace corvane::database
