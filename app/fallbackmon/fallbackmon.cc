/*
 * Turns sessions that fell back from "direct" into domain rules. OnFallback notes the session id;
 * FlowSessionEnd takes it out again and, when data came in and the domain normalises, posts
 * AddDomain to the blocking executor, which goes through the store, the rule file and the geo sets
 * in that order. mu_ guards the noted ids, file_mu_ the descriptor that Start opens and Close
 * gives up. The monitor must be owned by a shared_ptr, as shared_from_this keeps it alive for
 * posted writes.
 */
#include "app/fallbackmon/fallbackmon.h"

#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "app/geo/geo.h"
#include "common/log/log.h"
#include "common/strmatcher/strmatcher.h"
#include "common/task/task.h"
#include "kivo/common/geo/geo.pb.h"

namespace quarl::fallbackmon {

namespace asio = boost::asio;

FallbackMon::FallbackMon(std::shared_ptr<const FallbackMonSetting> setting,
                         asio::any_io_executor blocking)
    : setting_(std::move(setting)), blocking_(std::move(blocking)) {
  if (!blocking_) blocking_ = task::BlockingOf(blocking_);
}

FallbackMon::~FallbackMon() {
  // Needs no lock: posted writes hold a shared_ptr, so none is left when the destructor runs.
  if (fd_ >= 0) ::close(fd_);
}

Error FallbackMon::Start() {
  if (setting_->local_file.empty()) return {};
  std::lock_guard lock(file_mu_);
  if (fd_ >= 0) return {};
  // O_NOFOLLOW: a link planted in place of the rule file must not redirect our lines elsewhere.
  int fd = ::open(setting_->local_file.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    return errors::Wrap("failed to open {}: {}", setting_->local_file, std::strerror(e));
  }
  fd_ = fd;
  return {};
}

Error FallbackMon::Close() {
  std::lock_guard lock(file_mu_);
  if (fd_ < 0) return {};
  // The descriptor is given up before ::close, so a failed close is not repeated on a number that
  // may by then belong to something else.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    int e = errno;
    return errors::Wrap("failed to close {}: {}", setting_->local_file, std::strerror(e));
  }
  return {};
}

void FallbackMon::OnFallback(session::Info& info, const std::string& failed_tag,
                             const std::string&) {
  if (failed_tag != "direct") return;
  std::lock_guard lock(mu_);
  sessions_.insert(info.id);
}

void FallbackMon::FlowSessionEnd(const Context&, session::Info& info, const Error&) {
  {
    std::lock_guard lock(mu_);
    // Erased before the checks below, so a session that teaches nothing is forgotten too.
    if (sessions_.erase(info.id) == 0) return;
  }
  if (info.session_down_counter.load(std::memory_order_relaxed) == 0) return;
  std::string d = info.GetTargetDomain();
  if (d.empty()) return;
  Result<std::string> normal = strmatcher::ToDomain(d);
  if (!normal) {
    log::Warn("refused fallback domain", log::F("domain", d), log::Err(normal.error()));
    return;
  }
  asio::post(blocking_,
             [self = shared_from_this(), d = std::move(*normal)] { self->AddDomain(d); });
}

bool FallbackMon::WriteLine(const std::string& domain) {
  std::string line = "DOMAIN-SUFFIX," + domain + "\n";
  std::lock_guard lock(file_mu_);
  if (fd_ < 0) return false;
  // One write per line on a file opened for appending: lines from several sessions never mix.
  ssize_t n = ::write(fd_, line.data(), line.size());
  if (n != static_cast<ssize_t>(line.size())) {
    Error err = n < 0 ? errors::New(std::strerror(errno)) : errors::New("short write");
    log::Error("failed to write geo domain to fallback set", log::F("domain", domain),
               log::Err(err));
  }
  return true;
}

void FallbackMon::AddDomain(const std::string& d) {
  const FallbackMonSetting& s = *setting_;
  if (s.db) {
    if (Error err = s.db->AddGeoDomain(d, s.domain_set_name)) {
      log::Error("failed to add geo domain to fallback set", log::F("domain", d), log::Err(err));
    } else {
      log::Info("added geo domain to fallback set", log::F("domain", d));
    }
  }
  // file_mu_ is not held during the geo lookup; if Close comes in between, WriteLine looks at fd_
  // again and writes nothing.
  bool file_open;
  {
    std::lock_guard lock(file_mu_);
    file_open = fd_ >= 0;
  }
  if (file_open) {
    // The file already carries every domain the set matches: neither is written again.
    if (s.geo) {
      // A failed lookup counts as no match, so the line is still written.
      Result<bool> m = s.geo->MatchDomain(d, s.domain_set_name);
      if (m && *m) return;
    }
    WriteLine(d);
  }
  // Must follow the file step: with the rule added first, the match above would succeed and the
  // line would be skipped.
  if (s.geo) {
    kivo::common::geo::Domain rule;
    rule.set_type(kivo::common::geo::Domain::RootDomain);
    rule.set_value(d);
    if (Error err = s.geo->AddDomain(s.domain_set_name, rule)) {
      log::Error("failed to add geo domain to fallback set", log::F("domain", d), log::Err(err));
    }
  }
}

}  // namespace quarl::fallbackmon
