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
using LogRing = common::CircularBuffer<QuarlLog>;
inline constexpr size_t kLogCapacity = 1000;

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
