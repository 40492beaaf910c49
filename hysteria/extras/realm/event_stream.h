#pragma once

// The rendezvous server's event stream: a subset of server-sent events, read line by line. Only
// events named "punch" reach the caller; comments, pings and other events are dropped. The reader
// holds no socket: the body's bytes are fed in as they arrive and decoded events taken out.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "hysteria/extras/realm/records.h"

namespace quarl::realm {

inline constexpr size_t kEventLineLimit = 1 << 20;

class EventStreamParser {
 public:
  // Feeds body bytes. After an error (a line over 1 MiB) the stream is over: later feeds are
  // ignored and the error is what Next gives once the events before it are taken.
  void Feed(std::string_view bytes);
  // The next decoded punch event (or its decoding error), in stream order; nullopt when none is
  // complete yet.
  std::optional<Result<PunchEvent>> Next();
  // The end of the body: an unfinished line or event is dropped, not delivered.
  bool Failed() const { return static_cast<bool>(failure_); }
  const Error& Failure() const { return failure_; }

 private:
  void Line(std::string_view line);

  std::string pending_;  // an unfinished line
  std::string name_;
  std::string data_;
  bool has_data_ = false;
  std::deque<Result<PunchEvent>> ready_;
  Error failure_;
  bool failure_delivered_ = false;
};

}  // namespace quarl::realm
