#pragma once

// The connections and sessions of one core instance, so that closing the instance ends them all:
// without it the flows relaying at that moment would go on relaying through an instance that is
// gone, and their tasks would outlive whatever they still refer to. A transport's server keeps the
// connections it serves in one too, for the same end when its listener closes.
//
// Ownership: the instance owns its Tracker; sessions and dials reach it through their context
// (kTrackerKey), which the instance's base context carries. The tracker holds connections weakly:
// a connection still belongs to the task that serves it, and closing a tracked connection is
// posted to the executor that drives it, the only one allowed to touch it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/context/context.h"
#include "common/task/task.h"

namespace quarl::buf {
class Conn;
}  // namespace quarl::buf

namespace quarl::conntrack {

class Tracker : public std::enable_shared_from_this<Tracker> {
 public:
  // Sessions hold the tracker, and its base context names it.
  static std::shared_ptr<Tracker> New();
  Tracker();
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // The base of every context of the instance's sessions: it carries the tracker and is cancelled
  // by CloseAll.
  const Context& Base() const { return base_; }

  // Adds a connection driven on `ex`. Once the tracker is closed it closes the connection at once
  // (call it on `ex`, as its owner) and answers false.
  bool Track(const std::shared_ptr<buf::Conn>& conn, const task::Executor& ex);

  // A session of the instance, from the moment its task starts until the guard goes.
  class Session {
   public:
    Session() = default;
    explicit Session(std::shared_ptr<Tracker> t);
    Session(Session&& o) noexcept = default;
    Session& operator=(Session&& o) noexcept;
    ~Session();

   private:
    std::shared_ptr<Tracker> tracker_;
  };
  Session StartSession() { return Session(shared_from_this()); }

  // Cancels Base(), closes every tracked connection on its own executor, and waits until those
  // closes have run and every session has ended, or until `bound` has passed; true when all did.
  // A connection driven on the loop of the calling thread is closed before the call returns, as
  // its owner would; the closes posted to other loops are what it waits for. Later connections are
  // closed as they come (Track).
  bool CloseAll(std::chrono::milliseconds bound);

  // Tracked connections still alive, and sessions running.
  size_t Connections() const;
  int64_t Sessions() const { return sessions_.load(); }

 private:
  struct Entry {
    std::weak_ptr<buf::Conn> conn;
    task::Executor ex;
  };
  void SessionEnded();

  Context base_;
  context::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::vector<Entry> entries_;  // guarded by mu_
  size_t sweep_at_ = 64;        // entries_ size at which dead entries are dropped
  size_t closes_pending_ = 0;   // guarded by mu_
  std::atomic<int64_t> sessions_{0};
};

// How long a server's close waits for the closes of the connections it serves, each posted to the
// loop that drives it: a running loop takes one up at its next turn, and a loop that no longer
// runs closes them when it runs again or drops them with its tasks.
inline constexpr std::chrono::milliseconds kServedCloseBound{1000};

// The tracker of the instance a context belongs to, held weakly: a context kept by a late task
// does not keep the instance's tracker, nor the tracker's own base context the tracker.
struct TrackerRef {
  std::weak_ptr<Tracker> tracker;
};
inline const context::Key<const TrackerRef> kTrackerKey{"conntrack"};

// Tracks `conn` in the tracker `ctx` carries; without one it is left alone. False when the
// instance is closed (the connection has been closed then).
bool TrackIn(const Context& ctx, const std::shared_ptr<buf::Conn>& conn, const task::Executor& ex);

}  // namespace quarl::conntrack
