#pragma once

// What a subscription's description says about its traffic and expiry, as the subscription tiles
// and the home card show it. Providers write it in one of three layouts: a Chinese text
// ("剩余流量：12.5 GB 到期：2025年3月7日"), the usage header
// ("upload=…; download=…; total=…; expire=…", bytes and Unix seconds) and a panel line
// ("TOT:100GB ↑:1.5GB ↓:10.25GB Expires: 2025-12-31"). The first layout that applies decides.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::subscription {

// Milliseconds: the clock's own nanoseconds end in 2262, before the date of no expiry.
using TimePoint = std::chrono::sys_time<std::chrono::milliseconds>;

// 31 December 9999 at 00:00 local time: the expiry of a subscription that never expires.
TimePoint noExpirationDate();

struct SubscriptionData {
  std::optional<std::string> total;      // "100GB"
  std::optional<std::string> remaining;  // "88.25GB"; may be negative
  std::optional<TimePoint> expiry;
  // The usage header's expiry is a UTC instant and is shown as a UTC date; the dates written in
  // the text layouts are local midnights.
  bool expiryUtc = false;

  // Never fails: what cannot be read is absent, and a failure is logged with the values found
  // before it kept.
  static SubscriptionData parse(std::string_view description);
  bool operator==(const SubscriptionData&) const = default;
};

// 0 -> "0B", 1024 -> "1.00KB", 10 GiB -> "10.00GB"; every negative count stays in bytes.
std::string formatBytes(int64_t bytes);

// The local midnight of a calendar date; months and days outside their range roll over into the
// next month or year, as the providers' dates are taken.
TimePoint LocalMidnight(int64_t year, int64_t month, int64_t day);

}  // namespace corvane::subscription
