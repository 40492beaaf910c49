#pragma once

// The application's side of one QUIC connection: opening and accepting streams, reading and
// writing them with deadlines, on the loop the connection lives on.
//
// A Session is made by the driver that runs the connection (a Client, or a Server for each
// connection it accepts). Every call must come from that loop. After each step of the connection
// (a datagram read, a timer, a flush) the driver calls `OnStep`, which wakes only the waiters of
// the streams that moved; a write or read that changes what the connection owes the peer asks the
// driver to send through the kick it was given. Waits read the injectable clock, so tests move
// deadlines with clock::Advance.
//
// Ownership: the driver owns the connection and the Session's link to it; the application holds
// the Session and its Streams by shared_ptr. Once the connection ends (or its driver goes) the
// Session is detached: every wait ends and every call returns the connection's error.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/clock/clock.h"
#include "common/errors/errors.h"
#include "transport/quic/conn/connection.h"

namespace quarl::clock {
class Timer;
}

namespace quarl::quic::endpoint {

using streams::Dir;

// "quic: deadline exceeded": a read, write, open or accept outlived its deadline.
const Error& ErrDeadlineExceeded();
// "quic: connection closed": the connection ended without an error of its own (its driver went).
const Error& ErrConnectionGone();

class Stream;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::any_io_executor ex, conn::Connection& c, std::function<void()> kick);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream. Without `wait`, at the peer's limit it fails at once with
  // streams::ErrTooManyOpenStreams() (errors::Is); with `wait` it waits for the peer's
  // MAX_STREAMS until `deadline` (TimePoint{}: no deadline).
  boost::asio::awaitable<Result<std::shared_ptr<Stream>>> OpenStream(
      Dir d, bool wait, clock::TimePoint deadline = {});
  // The next stream the peer opened of that direction.
  boost::asio::awaitable<Result<std::shared_ptr<Stream>>> AcceptStream(
      Dir d, clock::TimePoint deadline = {});

  // Datagrams (RFC 9221), when the connection's options turn them on. SendDatagram queues one
  // without waiting: it goes out with the next packets, taking turns with stream data, and is
  // never sent again when lost; a full queue drops it silently. It fails with a
  // conn::DatagramTooLarge error (errors::As) that carries the largest payload that fits now,
  // with conn::ErrDatagramsOff() or conn::ErrPeerTakesNoDatagrams(), or with the connection's
  // error.
  Error SendDatagram(std::span<const uint8_t> payload);
  // The next datagram from the peer; ErrDeadlineExceeded past `deadline` (TimePoint{}: none);
  // the connection's error once it has ended and every datagram was taken.
  boost::asio::awaitable<Result<std::vector<uint8_t>>> ReceiveDatagram(
      clock::TimePoint deadline = {});
  // The largest payload SendDatagram takes now (0 when none can be sent).
  size_t MaxDatagramPayload() const;

  // Replaces the congestion controller of the running connection.
  void SetController(std::unique_ptr<congestion::Controller> controller);
  // Closes the connection with an application code.
  void Close(uint64_t code, std::string reason);
  // Null once detached.
  conn::Connection* Conn() { return conn_; }
  const boost::asio::any_io_executor& Executor() const { return ex_; }
  Error Failure() const;

  // Asks the driver to send what was queued on the connection's streams.
  void Kick();
  // Waits until the peer acknowledged enough of stream `id` that less than `limit` bytes of it
  // are held; ErrDeadlineExceeded past `deadline` (TimePoint{}: none).
  boost::asio::awaitable<Error> WaitSendBelow(uint64_t id, uint64_t limit,
                                              clock::TimePoint deadline = {});
  // Waits until less than `limit` bytes of stream `id` wait to be sent for the first time.
  boost::asio::awaitable<Error> WaitQueuedBelow(uint64_t id, uint64_t limit,
                                                clock::TimePoint deadline = {});
  // Waits for any news of stream `id` (data, credit, acknowledgement, reset, the end); false
  // when the deadline passed first.
  boost::asio::awaitable<bool> WaitStream(uint64_t id, clock::TimePoint deadline = {}) {
    return Wait(id, deadline);
  }

  // --- the driver's side ---
  void OnStep();
  void Detach(Error why);

 private:
  friend class Stream;
  struct Waiter;
  // Waits for a wake of `key` (a stream id or one of the queue keys) until `deadline`; false when
  // the deadline passed.
  boost::asio::awaitable<bool> Wait(uint64_t key, clock::TimePoint deadline);
  void Wake(uint64_t key);
  void WakeAll();
  std::shared_ptr<Stream> MakeStream(uint64_t id);

  boost::asio::any_io_executor ex_;
  conn::Connection* conn_;
  std::function<void()> kick_;
  Error detached_;
  std::multimap<uint64_t, Waiter*> waiters_;
  std::deque<uint64_t> accepted_[2];
  std::map<uint64_t, uint64_t> granted_;  // open ticket -> stream id
};

// One stream. A bidirectional stream reads and writes; a unidirectional one only one way.
class Stream {
 public:
  Stream(std::shared_ptr<Session> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  uint64_t Id() const { return id_; }

  // TimePoint{} clears a deadline; a deadline in the past fails waits at once.
  void SetReadDeadline(clock::TimePoint t) { read_deadline_ = t; }
  void SetWriteDeadline(clock::TimePoint t) { write_deadline_ = t; }

  // Up to out.size() bytes as they arrive; 0 once the peer finished the stream.
  // streams::ErrStreamReset() after the peer reset it (ResetCode gives its code).
  boost::asio::awaitable<Result<size_t>> Read(std::span<uint8_t> out);
  // Writes everything, waiting while the peer has not acknowledged what was written before.
  boost::asio::awaitable<Error> Write(std::span<const uint8_t> data);
  // FIN after what was written.
  Error CloseWrite();
  // Abandons the write side (RESET_STREAM) or asks the peer to stop (STOP_SENDING).
  Error Reset(uint64_t code);
  Error StopSending(uint64_t code);
  // STOP_SENDING(0) for the read side, then FIN.
  Error Close();
  std::optional<uint64_t> ResetCode() const { return reset_code_; }

  // Bytes a stream may queue unsent before Write waits. What was sent and is not acknowledged yet
  // is bounded by the peer's credit, not by this: bounding it here made one lost packet stall the
  // writer for the round trips of its repair, a ceiling far below the path on a lossy link.
  static constexpr uint64_t kMaxQueued = 1024 * 1024;

 private:
  std::shared_ptr<Session> s_;
  uint64_t id_;
  clock::TimePoint read_deadline_{};
  clock::TimePoint write_deadline_{};
  bool read_done_ = false;
  std::optional<uint64_t> reset_code_;
};

}  // namespace quarl::quic::endpoint
