#pragma once

// The client sessions kept for reuse towards one peer. A request takes a stream's place on a
// session with room for it; when none has room one session is dialled, and the requests that come
// meanwhile wait for that dial instead of dialling their own. Each session is watched: closed once
// it has carried no stream for the idle period, and, when asked, pinged every period and closed
// when an acknowledgement does not come in time.
//
// Ownership: the pool is shared (shared_ptr) by its owner and the leases of the requests on it; the
// watch and ping tasks of its sessions hold it weakly and end once it is gone. Thread-safe.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/buf/io.h"
#include "common/clock/clock.h"
#include "common/clock/timer.h"
#include "common/errors/errors.h"
#include "common/http2/http2.h"

namespace quarl::http2 {

class SessionPool : public std::enable_shared_from_this<SessionPool> {
  struct Entry;

 public:
  // Opens the connection of a new session (secured and "h2" negotiated, or h2c). No request's end
  // may cancel it: the session is shared.
  using DialFunc = std::function<boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>>()>;

  struct Options {
    // A session that has carried no stream for this long gets GOAWAY and is closed.
    clock::Duration idle{};
    std::string watch_task;  // the name of each session's idle watch
    // The ping period; zero or less: no pings. A ping not acknowledged within `ping_timeout`
    // closes its session.
    clock::Duration ping_every{};
    clock::Duration ping_timeout{};
    std::string ping_task;
    // Runs, outside the pool's lock, when the end of a session has left the pool without any
    // session or dial: once each time the pool empties.
    std::function<void(const std::shared_ptr<SessionPool>&)> on_empty;
  };

  // One stream's place on a session, given back by Release or at the latest by destruction.
  class Lease {
   public:
    Lease(std::shared_ptr<SessionPool> pool, std::shared_ptr<Entry> e);
    ~Lease() { Release(); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    const std::shared_ptr<Session>& session() const;
    // The first call gives the place back; later ones do nothing.
    void Release();

   private:
    const std::shared_ptr<SessionPool> pool_;
    const std::shared_ptr<Entry> e_;
    std::atomic<bool> released_{false};
  };

  static std::shared_ptr<SessionPool> Make(DialFunc dial, Options options);
  SessionPool(DialFunc dial, Options options);

  // A place on a session with room for one more stream, dialled when there is none. A new session
  // and its tasks run on the caller's executor.
  boost::asio::awaitable<Result<std::shared_ptr<Lease>>> Acquire();
  // The sessions open now.
  size_t Connections();
  // Closes every session (the pool stays usable).
  void CloseAll();

 private:
  struct Entry {
    std::shared_ptr<Session> session;
    int streams = 0;  // under the pool's lock
    clock::TimePoint idle_since;
    std::shared_ptr<clock::Timer> timer;
  };
  struct Dialing;

  void Release(const std::shared_ptr<Entry>& e);
  void StartTasks(std::shared_ptr<Entry> e);
  static boost::asio::awaitable<void> Watch(std::weak_ptr<SessionPool> weak,
                                            std::shared_ptr<Entry> e, clock::Duration idle);
  static boost::asio::awaitable<void> PingLoop(std::weak_ptr<SessionPool> weak,
                                               std::shared_ptr<Session> session,
                                               clock::Duration every, clock::Duration timeout);

  const DialFunc dial_;
  const Options options_;

  std::mutex mu_;
  std::vector<std::shared_ptr<Entry>> conns_;
  std::shared_ptr<Dialing> dialing_;
  bool told_empty_ = false;  // on_empty has run since the last session was added
};

}  // namespace quarl::http2
