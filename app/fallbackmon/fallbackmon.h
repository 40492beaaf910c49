#pragma once

// Learns which domains cannot be reached directly. A session that falls back from the handler
// tagged "direct" is remembered; when it ends having received data, its domain joins a named
// domain set in up to three places: the handler store, the running geo sets and a local rule file
// of "DOMAIN-SUFFIX," lines.
//
// Only domains that the one domain normalisation accepts are written, in their normalised form:
// the domain comes from the client or from sniffed traffic, and a line feed or any other byte
// outside letters, digits, "-" and "." would add lines of its own to the rule file.
//
// The writes (store, file, geo sets) are blocking work and run on the executor given at creation
// (the blocking pool by default), never in the session's task. Each posted write shares ownership
// of the monitor.

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "app/dispatcher/hooks.h"
#include "app/fallbackmon/db.h"
#include "common/errors/errors.h"
#include "common/session/session.h"

namespace quarl::geo {
class Geo;
}

namespace quarl::fallbackmon {

// Shared with the builder, which fills it before the client starts.
struct FallbackMonSetting {
  std::shared_ptr<Db> db;  // may be absent
  std::string domain_set_name;
  std::shared_ptr<geo::Geo> geo;  // may be absent
  std::string local_file;         // empty: no rule file
};

class FallbackMon final : public dispatcher::OnFallbackHook,
                          public dispatcher::SessionEndHook,
                          public std::enable_shared_from_this<FallbackMon> {
 public:
  // `blocking` runs the writes (the core's blocking pool); none: the pool of code on no core.
  explicit FallbackMon(std::shared_ptr<const FallbackMonSetting> setting,
                       boost::asio::any_io_executor blocking = {});
  ~FallbackMon() override;
  FallbackMon(const FallbackMon&) = delete;
  FallbackMon& operator=(const FallbackMon&) = delete;

  // Opens the rule file for appending (created 0644 when absent). A symbolic link in its place is
  // refused, as is any failure to open.
  Error Start();
  // Closes the rule file and returns the closing error.
  Error Close();

  void OnFallback(session::Info& info, const std::string& failed_tag,
                  const std::string& fallback_tag) override;
  void FlowSessionEnd(const Context& ctx, session::Info& info, const Error& err) override;
  // Only stream sessions fall back.
  void PacketConnSessionEnd(const Context&, session::Info&, const Error&) override {}

 private:
  void AddDomain(const std::string& domain);
  // Whether the line went out; false also when no file is open.
  bool WriteLine(const std::string& domain);

  std::shared_ptr<const FallbackMonSetting> setting_;
  boost::asio::any_io_executor blocking_;

  std::mutex mu_;  // guards sessions_
  // Sessions that fell back from "direct" and have not ended. Their end hook hands over the live
  // record, so only the identifier is kept.
  std::unordered_set<session::ID> sessions_;

  std::mutex file_mu_;  // guards fd_: a write never meets a closed (or reused) descriptor
  int fd_ = -1;
};

}  // namespace quarl::fallbackmon
