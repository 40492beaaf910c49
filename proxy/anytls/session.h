#pragma once

// Sessions: authenticated connections to the server, each carrying streams as frames, and the
// pool of idle sessions a client keeps.
//
// A session lives on the executor of the flow that made it: its reading task and its writing task
// run there and are the only ones to touch the connection. Streams are used from the tasks of
// their flows, on any executor; they meet the session only through pipes (the session's outgoing
// frames, each stream's incoming data) and a lock over the stream table.
//
// The writing task counts its writes to the connection (the authentication was write 0) and
// shapes every write below the scheme's stop as the session's padding scheme says. A shaped write
// carries the queued frames up to and including the first data frame, so that write 1 holds the
// settings, the SYN and the stream request and write 2 the user's first data. The bytes are
// cut into pieces of the drawn sizes, a piece that the data does not fill is topped up with a
// waste frame, sizes left when the data has run out go out as waste frames, and at a check mark
// the write ends when no data is left.
//
// The pool hands out the idle session with the highest sequence number, or dials a new one; a
// stream that ends on a healthy session puts it back as idle. Every check interval it closes the
// sessions idle for longer than the idle timeout, except the newest `min_idle`. The pool belongs to
// its client: Close ends every session, idle or busy, and the check.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/buf/io.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/pipe/pipe.h"
#include "proxy/anytls/frame.h"
#include "proxy/anytls/padding.h"

namespace quarl::task {
class PeriodicTask;
}  // namespace quarl::task
namespace quarl::clock {
class Timer;
}  // namespace quarl::clock

namespace quarl::anytls {

// The `client=` value of the settings frame: this program's name and version.
inline constexpr std::string_view kClientVersion = "quarl/1.0.0";
// The protocol version the client speaks.
inline constexpr int kProtocolVersion = 2;
// Stream IDs of a session count up from here.
inline constexpr uint32_t kFirstStreamId = 1;
// How long a stream waits for the server's SYNACK on a session whose server announced version 2.
// Data flows meanwhile; without the answer in time the session is taken as stuck and closed.
inline constexpr clock::Duration kSynAckTimeout = std::chrono::seconds(15);
// Bytes a stream's incoming pipe, and the session's outgoing pipe, hold before their writers wait.
inline constexpr int32_t kStreamPipeLimit = 512 * 1024;
inline constexpr int32_t kSessionPipeLimit = 512 * 1024;

class SessionClient;
class Stream;

// The text of the settings frame.
std::string SettingsText(const PaddingScheme& scheme);

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Takes over the authenticated connection and starts its tasks on `ex`. `scheme` shapes the
  // writes; server updates go to `padding`. The pool, held weakly, hears of idle and closed ends.
  static std::shared_ptr<Session> New(std::shared_ptr<buf::Conn> conn,
                                      boost::asio::any_io_executor ex, uint64_t seq,
                                      std::shared_ptr<const PaddingScheme> scheme,
                                      std::shared_ptr<PaddingHolder> padding,
                                      std::weak_ptr<SessionClient> pool);
  ~Session();

  // A new stream; its SYN goes out in front of its first data. Fails once the session is closed.
  Result<std::shared_ptr<Stream>> OpenStream();
  // Ends the session: every stream fails with `err` (ErrClosedPipe() when none), the connection is
  // closed. A second call does nothing.
  void Close(Error err = {});
  bool IsClosed() const;
  uint64_t Seq() const noexcept { return seq_; }
  // The version the server announced (1 until it does).
  int PeerVersion() const noexcept { return peer_version_.load(std::memory_order_acquire); }
  // Streams open now.
  size_t StreamCount() const;

 private:
  friend class Stream;
  Session(std::shared_ptr<buf::Conn> conn, boost::asio::any_io_executor ex, uint64_t seq,
          std::shared_ptr<const PaddingScheme> scheme, std::shared_ptr<PaddingHolder> padding,
          std::weak_ptr<SessionClient> pool);

  static boost::asio::awaitable<void> ReadLoop(std::shared_ptr<Session> self);
  static boost::asio::awaitable<void> WriteLoop(std::shared_ptr<Session> self);
  static boost::asio::awaitable<void> WatchSynAck(std::weak_ptr<Session> session,
                                                  std::weak_ptr<Stream> stream,
                                                  std::shared_ptr<clock::Timer> timer);
  // Cancels a stream's SYNACK watch, on the session's executor where its timer lives.
  void StopWatch(Stream& s);
  boost::asio::awaitable<Error> HandleFrame(Frame f);
  boost::asio::awaitable<Error> WritePadded(buf::MultiBuffer mb, std::vector<int32_t> sizes);
  boost::asio::awaitable<Error> WritePlain(buf::MultiBuffer mb);
  // Queues frames for the writing task; the settings frame goes in front of the first.
  boost::asio::awaitable<Error> Send(buf::MultiBuffer frames);
  // Queues a control frame unless the outgoing pipe is full (a stuck connection).
  boost::asio::awaitable<bool> TrySend(buf::Buffer frame);
  // A stream's end: removes it and, when the session is healthy and idle, returns it to the pool.
  void StreamDone(uint32_t id);
  std::shared_ptr<Stream> Find(uint32_t id);

  const std::shared_ptr<buf::Conn> conn_;
  const boost::asio::any_io_executor ex_;
  const uint64_t seq_;
  const std::shared_ptr<const PaddingScheme> scheme_;
  const std::shared_ptr<PaddingHolder> padding_;
  const std::weak_ptr<SessionClient> pool_;
  pipe::Pipe out_{kSessionPipeLimit, false};
  std::atomic<int> peer_version_{1};
  uint32_t packet_ = 1;  // the writing task's count of connection writes

  mutable std::mutex mu_;  // guards everything below
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
  uint32_t next_id_ = kFirstStreamId;
  buf::Buffer settings_;  // until the first frames take it along
  bool closed_ = false;
  Error err_;
};

// One stream of a session, as the relay's right side. Reading gives the server's data; writing
// sends data frames. The protocol has no half close: a FIN ends the whole stream at the server,
// which answers none. So the end of the user's data (CloseWrite) closes the stream both ways: the
// FIN goes out and reading drains what has come, then ends. Finish ends the stream for good.
class Stream final : public buf::ReaderWriter {
 public:
  Stream(std::shared_ptr<Session> session, uint32_t id) : session_(std::move(session)), id_(id) {}

  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  boost::asio::awaitable<Error> CloseWrite() override;
  // Ends the stream and hands the session back to the pool when it is healthy. Once only.
  boost::asio::awaitable<void> Finish();

  uint32_t Id() const noexcept { return id_; }
  const std::shared_ptr<Session>& GetSession() const noexcept { return session_; }

 private:
  friend class Session;
  // Sends the FIN once, unless the server ended the stream first; false when the session could not
  // take it.
  boost::asio::awaitable<bool> SendFin();

  const std::shared_ptr<Session> session_;
  const uint32_t id_;
  pipe::Pipe in_{kStreamPipeLimit, false};
  bool syn_sent_ = false;  // the writing side only
  std::atomic<bool> synack_{false};
  std::atomic<bool> remote_fin_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> fin_sent_{false};
  std::mutex watch_mu_;
  std::shared_ptr<clock::Timer> watch_;  // the SYNACK watch while it waits
};

struct PoolSettings {
  clock::Duration check_interval{};
  clock::Duration idle_timeout{};
  int64_t min_idle = 0;
  bool disable_reuse = false;
};

// The session client: the pool of a client's sessions.
class SessionClient : public std::enable_shared_from_this<SessionClient> {
 public:
  // `dial` makes an authenticated connection (the authentication written with the scheme current
  // at that time).
  using DialFunc =
      std::function<boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>>(Context ctx)>;

  SessionClient(DialFunc dial, std::shared_ptr<PaddingHolder> padding, PoolSettings settings);
  ~SessionClient();

  // A stream on the newest idle session, or on a new one; the dial's error when that fails. New
  // connections are dialled under the pool's own context, not the flow's: they outlive the flow,
  // and serve later flows. Closing the pool cancels that context.
  boost::asio::awaitable<Result<std::shared_ptr<Stream>>> CreateStream();
  // Closes every session and stops the check; later CreateStream calls fail.
  void Close();
  // The idle check (run by the periodic task; public for tests).
  void CheckIdle();

  const PoolSettings& Settings() const noexcept { return settings_; }
  size_t IdleCount() const;
  size_t SessionCount() const;
  // Sequence numbers of the idle sessions, newest first.
  std::vector<uint64_t> IdleSeqs() const;

 private:
  friend class Session;
  void ReturnIdle(const std::shared_ptr<Session>& s);
  void Forget(uint64_t seq);

  const DialFunc dial_;
  const std::shared_ptr<PaddingHolder> padding_;
  const PoolSettings settings_;
  Context ctx_;
  context::CancelFunc cancel_;

  mutable std::mutex mu_;  // guards everything below
  struct Idle {
    std::shared_ptr<Session> session;
    clock::TimePoint since;
  };
  std::map<uint64_t, Idle> idle_;
  std::map<uint64_t, std::weak_ptr<Session>> sessions_;
  uint64_t next_seq_ = 1;
  bool closed_ = false;
  std::unique_ptr<task::PeriodicTask> check_;
};

}  // namespace quarl::anytls
