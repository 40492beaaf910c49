#pragma once

// The rows of the user interface's database file that the core maps: one node of
// `outbound_handlers`, one subscription of `subscriptions` and one domain of `geo_domains`. The
// user interface owns the file and its schema; these records name only the columns the core reads
// or writes, so every other column of those tables must be nullable or carry a default.
//
// Records are plain values: every read builds fresh ones owned by the caller, nothing is cached.
// A node's `Config` holds the node's stored HandlerConfig, which may carry passwords: it is never
// logged; logs name a node by its id. A subscription's `Link` may carry a token: logs show it
// through `RedactLink` (app/subscription).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace kivo::outbound {
class HandlerConfig;
}  // namespace kivo::outbound

namespace quarl::quarlsqlite {

// Test results older than these are not known any more (a difference of exactly the limit is
// still fresh; a time of 0, never tested, is stale; a time in the future is fresh).
inline constexpr int64_t kPingMaxAge = 600;
inline constexpr int64_t kSpeedMaxAge = 600;
inline constexpr int64_t kSupport6MaxAge = 86400;

// A row of `outbound_handlers`; each field is the column of the same name in lower snake case.
struct OutboundHandler {
  int64_t ID = 0;  // its decimal text is the handler's tag inside the core
  bool Selected = false;
  std::string CountryCode;
  int64_t Ok = 0;
  double Speed = 0;              // Mbit/s
  int64_t SpeedTestTime = 0;     // Unix seconds
  int64_t Ping = 0;              // ms
  int64_t PingTestTime = 0;      // Unix seconds
  std::optional<int64_t> SubId;  // none for a node the user added
  std::string Config;            // an encoded HandlerConfig; its tag is the display name
  std::string Sni;
  std::string ServerIp;
  int64_t Support6 = 0;  // 1: IPv6 works through the node
  int64_t Support6TestTime = 0;

  // `now` is Unix seconds.
  bool IsSpeedDataOld(int64_t now) const { return now - SpeedTestTime > kSpeedMaxAge; }
  bool IsPingDataOld(int64_t now) const { return now - PingTestTime > kPingMaxAge; }
  bool IsSupport6DataOld(int64_t now) const { return now - Support6TestTime > kSupport6MaxAge; }
  // The stored value, or 0 when its test is stale.
  double GetSpeed(int64_t now) const { return IsSpeedDataOld(now) ? 0 : Speed; }
  int64_t GetPing(int64_t now) const { return IsPingDataOld(now) ? 0 : Ping; }
  int64_t GetSupport6(int64_t now) const { return IsSupport6DataOld(now) ? 0 : Support6; }
  // The tag stored in the configuration (the node's display name): the outbound's or the chain's;
  // empty when the configuration does not decode or holds neither.
  std::string GetTag() const;
  // The decoded configuration with its outbound's or chain's tag set to the decimal id; none when
  // it does not decode. The row keeps its stored tag.
  std::unique_ptr<kivo::outbound::HandlerConfig> ToConfig() const;
};

// A row of `subscriptions`. The core writes only `LastUpdate`, `LastSuccessUpdate` and
// `Description`.
struct Subscription {
  int64_t ID = 0;  // the `SubId` of its nodes
  std::string Name;
  std::string Link;
  double RemainingData = 0;
  int64_t EndTime = 0;
  std::string Website;
  int64_t LastUpdate = 0;         // Unix milliseconds of the last attempt
  int64_t LastSuccessUpdate = 0;  // Unix milliseconds of the last success
  std::string Description;        // the provider's usage line
  std::string ShareLinkQueryExtra;
};

// A row of `geo_domains`; `ID` is assigned by SQLite.
struct GeoDomain {
  int64_t ID = 0;
  std::string GeoDomain;  // an encoded kivo.common.geo.Domain
  std::string DomainSetName;
};

// The columns `UpdateHandler` sets, by column name: integers for `ok`, `ping`, `support6` and the
// three test times (Unix seconds), a double for `speed`.
using ColumnValue = std::variant<int64_t, double>;
using ColumnValues = std::map<std::string, ColumnValue>;

}  // namespace quarl::quarlsqlite
