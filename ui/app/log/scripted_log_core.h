/*
 * Implements LogCore with answers taken from public fields that a test sets beforehand, and notes
 * the calls in other public fields for it to check. Opening the log stream hands the caller a
 * scripted stream and keeps its link, through which Push and End then drive the newest one. Name
 * lookups answer from a map, or wait on a completion the test finishes itself.
 */
#pragma once

// A stand-in for the engine, its user-log stream and the node names, scripted by tests of the
// log and its views. Status changes are delivered at once.

#include "ui/app/log/log_core.h"
#include "ui/runtime/completion.h"

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace corvane::log::testing {

using kivo::userlogger::UserLogMessage;
using Stream = grpc_bridge::ServerStream<UserLogMessage>;
template <class T>
using Task = runtime::Task<T>;

class ScriptedCore final : public LogCore {
 public:
  explicit ScriptedCore(runtime::Loop& loop) : loop_(loop) {}

  tm::TmStatus engineStatus() const override { return status_; }
  runtime::Subject<tm::TmStatusChange>& engineStatusStream() override { return statuses_; }
  Task<quarl::Result<UserLogStream>> userLogStream() override {
    ++opens;
    // Queued errors are used up one per open: with two queued, the first two opens fail and the
    // third succeeds. A failed open still counts in opens but adds no link.
    if (!open_failures.empty()) {
      quarl::Error e = open_failures.front();
      open_failures.pop_front();
      co_return quarl::Err(e);
    }
    auto [stream, link] = Stream::Scripted();
    links.push_back(link);
    co_return std::move(stream);
  }
  Task<quarl::Error> resetUserLogging(bool enable, bool app_id, bool session_end,
                                      bool realtime_usage) override {
    resets.push_back({enable, app_id, session_end, realtime_usage});
    co_return quarl::Error();
  }
  Task<std::string> getHandlerName(std::string tag) override {
    name_requests.push_back(tag);
    if (hold_names) {
      runtime::Completion<std::string> done(loop_);
      // A test answers the lookup by completing this entry. Clearing hold_names later does not
      // release lookups already waiting here.
      held.push_back(done);
      std::string name = co_await done.Wait();
      co_return name;
    }
    auto it = names.find(tag);
    co_return it == names.end() ? tag : it->second;
  }

  void Set(tm::TmStatus s) {
    // Stored before the change is announced, so a listener that asks engineStatus() during Add
    // already sees the new status.
    status_ = s;
    statuses_.Add(tm::TmStatusChange{s});
  }
  // Needs at least one successful open before it, as back() of an empty vector is undefined; the
  // same holds for End.
  void Push(const UserLogMessage& m) { Stream::Push(*links.back(), m); }
  void End(std::optional<quarl::Error> failure) { Stream::Finish(*links.back(), failure); }
  // Whether the newest stream is still read (not cancelled or dropped by the log).
  bool Reading() const { return !links.empty() && links.back()->stream != nullptr; }

  int opens = 0;
  std::deque<quarl::Error> open_failures;
  std::vector<std::shared_ptr<Stream::Link>> links;
  std::vector<std::array<bool, 4>> resets;
  std::map<std::string, std::string> names;
  std::vector<std::string> name_requests;
  bool hold_names = false;
  std::vector<runtime::Completion<std::string>> held;

 private:
  runtime::Loop& loop_;
  tm::TmStatus status_ = tm::TmStatus::disconnected;
  runtime::BehaviorSubject<tm::TmStatusChange> statuses_{tm::TmStatusChange{},
                                                         runtime::BehaviorOptions{true}};
};

}  // namespace corvane::log::testing
