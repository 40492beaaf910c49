#pragma once

// The entries of the live connection log and the filter the user applies to them. Entries are
// immutable values: an update replaces an entry by a changed copy.

#include "kivo/userlogger/userlogger.pb.h"
#include "ui/common/circular_buffer.h"
#include "ui/tm/quarl_status.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace corvane::log {

using WallTime = std::chrono::system_clock::time_point;

// The last piece of `text` split at "/": the executable's name of a path.
std::string getAppName(const std::string& text);

// What an update may change in a session; an unset field keeps its value.
struct SessionChanges {
  std::optional<uint64_t> up;
  std::optional<uint64_t> down;
  std::optional<std::string> error;
  std::optional<std::string> resolver;
  std::optional<std::string> fallbackTag;
  std::optional<std::string> fallbackHandlerName;
  std::optional<bool> ended;
};

// One connection of the core.
struct SessionInfo {
  WallTime time;
  std::string tag;
  std::optional<std::string> handlerName;
  std::optional<std::string> fallbackTag;
  std::optional<std::string> fallbackHandlerName;
  std::string dst;
  std::string appId;
  std::optional<std::string> icon;  // image bytes; nothing fills them yet
  std::string error;
  std::string sniffDomain;
  std::string resolver;
  std::string ipToDomain;
  std::optional<uint64_t> up;
  std::optional<uint64_t> down;
  uint32_t sid = 0;
  std::string selectorTag;
  std::string matchedRule;
  std::string inboundTag;
  std::string network;
  std::string sniffProtocol;
  std::string source;
  bool ended = false;
  // The entry's own key for the list's rows; copies keep it.
  uint64_t serial = 0;

  static SessionInfo FromRoute(const kivo::userlogger::RouteMessage& m,
                               std::optional<std::string> handler_name);

  // `dst` when it is a domain name, else the sniffed domain when there is one, else `dst`.
  std::string displayDst() const;
  std::string appName() const { return getAppName(appId); }
  bool abnormal() const { return !error.empty(); }
  bool direct() const { return tag == "direct"; }
  SessionInfo copyWith(const SessionChanges& c) const;

  // A session is one entry whatever its counts say: the list's anchoring finds it again by this.
  friend bool operator==(const SessionInfo& a, const SessionInfo& b) { return a.sid == b.sid; }
};

// A connection the core refused. (The schema has a message of its own by the name RejectMessage.)
struct RejectEntry {
  WallTime time;
  std::string dst;
  std::string domain;
  std::string appId;
  std::string reason;
  std::optional<std::string> icon;
  // Identity: refusals carry no identifier of their own.
  uint64_t serial = 0;

  static RejectEntry FromReject(const kivo::userlogger::RejectMessage& m, uint64_t serial);
  std::string displayDst() const { return domain.empty() ? dst : domain; }
  std::string appName() const { return getAppName(appId); }
  friend bool operator==(const RejectEntry& a, const RejectEntry& b) {
    return a.serial == b.serial;
  }
};

// A change of the core's status between the sessions.
struct StatusEntry {
  tm::QuarlStatusLog log;
  uint64_t serial = 0;
  friend bool operator==(const StatusEntry& a, const StatusEntry& b) {
    return a.serial == b.serial;
  }
};

using QuarlLog = std::variant<SessionInfo, RejectEntry, StatusEntry>;
// The key that stays with an entry through its updates (unique within a run).
inline uint64_t KeyOf(const QuarlLog& entry) {
  return std::visit([](const auto& e) { return e.serial; }, entry);
}
using LogRing = common::CircularBuffer<QuarlLog>;
inline constexpr size_t kLogCapacity = 1000;

// What the route chip of a row shows, and in which colours.
enum class ChipKind {
  kDirect,    // "Direct", the pink family
  kProxy,     // "Proxy" (the built-in proxy selector), the green family
  kSelector,  // another selector's tag, the green family
  kHandler,   // a handler's name, the primary container colour
  kReject,    // "Reject", the error container colour
  kStatus,    // "V", the secondary container colour
};
struct RouteChip {
  ChipKind kind = ChipKind::kHandler;
  // The selector's tag or the handler's name (its tag while none is known); empty otherwise.
  std::string text;
  friend bool operator==(const RouteChip&, const RouteChip&) = default;
};
// The first rule that applies: a fallback's handler; a proxied session's selector while handler
// names are off; "Direct"; the handler.
RouteChip ChipOf(const SessionInfo& s, bool show_handler);
RouteChip ChipOf(const QuarlLog& entry, bool show_handler);
// Errors of the QUIC rules are expected refusals: drawn in the default colour, and they offer no
// quick additions.
bool IsQuicRefusal(const std::string& error);

struct LogFilter {
  bool isDirectSelected = true;
  bool isProxySelected = true;
  std::string substring;
  bool errorOnly = false;
  bool showReject = true;

  bool isDefault() const { return *this == LogFilter{}; }
  bool show(const QuarlLog& entry) const;
  friend bool operator==(const LogFilter&, const LogFilter&) = default;
};

}  // namespace corvane::log
