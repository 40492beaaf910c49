#pragma once

// One mKCP stream between two UDP endpoints: the state machine of the close handshake, the two
// timers that drive flushing and keep-alive, and the stream operations over the sending and
// receiving workers. Every outgoing segment is one datagram through the packet writer.
//
// Tasks that enter a connection: the input path of its dialer or listener (`Input`), the two timer
// runs (each at most one at a time), the caller's reader and writer (one of each at a time), and
// the terminating task. State and the three times are atomic; the workers and the round-trip
// estimate have their own locks; no lock is held across a wait. Readers and writers wait on their
// signals (with the deadline, or a 16-s re-check), never in a loop of yields.
//
// Lifetime: the connection is shared; its timer runs hold it until it reaches StateTerminated, so
// a connection dropped without Close still ends through the idle rule. `Terminate` closes the
// `closer` (the dialled socket, or the listener's entry) and releases the workers' buffers.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>

#include "common/buf/io.h"
#include "common/sync/wait_queue.h"
#include "transport/protocols/kcp/host.h"
#include "transport/protocols/kcp/packet.h"
#include "transport/protocols/kcp/receiving.h"
#include "transport/protocols/kcp/sending.h"

namespace quarl::kcp {

enum State : int32_t {
  StateActive = 0,
  StateClosing = 1,
  StatePeerClosed = 2,
  StateTerminating = 3,
  StatePeerTerminating = 4,
  StateTerminated = 5,
};

struct ConnMetadata {
  net::Destination LocalAddr;
  net::Destination RemoteAddr;
  uint16_t Conversation = 0;
};

// "Connection closed." and "Read/Write timeout".
const Error& ErrClosedConnection();
const Error& ErrIOTimeout();

// A one-slot wake-up that a reader or writer waits on with a deadline.
class Signal {
 public:
  void Notify();
  // Takes a pending wake-up, else waits for one or for `until`; false when the wait itself was
  // cancelled from outside.
  boost::asio::awaitable<bool> Wait(clock::TimePoint until);

 private:
  sync::WaitQueue queue_;  // its lock guards pending_
  bool pending_ = false;
};

// Serializes each segment into one buffer kept for the connection and hands it to the packet
// writer as one datagram, under one lock that orders the datagrams.
class SimpleSegmentWriter final : public SegmentWriter {
 public:
  explicit SimpleSegmentWriter(std::shared_ptr<PacketWriter> writer);
  Error Write(const DataSegment& s) override { return WriteAny(s); }
  Error Write(const AckSegment& s) override { return WriteAny(s); }
  Error Write(const CmdOnlySegment& s) override { return WriteAny(s); }

  PacketWriter& Packets() { return *writer_; }

 private:
  template <class S>
  Error WriteAny(const S& s);

  std::mutex mu_;
  buf::Buffer buffer_;
  std::shared_ptr<PacketWriter> writer_;
};

// A segment whose datagram the socket refused is tried again up to 4 more times, 100 ms apart,
// by a task of its own, so the worker that sent it never waits under its lock.
class RetryableWriter final : public SegmentWriter {
 public:
  static constexpr int kAttempts = 5;
  static constexpr clock::Duration kPause = std::chrono::milliseconds(100);

  RetryableWriter(boost::asio::any_io_executor ex, std::shared_ptr<PacketWriter> writer)
      : ex_(std::move(ex)), writer_(writer), inner_(std::move(writer)) {}
  Error Write(const DataSegment& s) override { return WriteAny(s); }
  Error Write(const AckSegment& s) override { return WriteAny(s); }
  Error Write(const CmdOnlySegment& s) override { return WriteAny(s); }

 private:
  template <class S>
  Error WriteAny(const S& s);
  static boost::asio::awaitable<void> Retry(std::shared_ptr<PacketWriter> writer,
                                            buf::Buffer segment);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<PacketWriter> writer_;
  SimpleSegmentWriter inner_;
};

class Connection final : public buf::Conn,
                         public buf::Reader,
                         public buf::Writer,
                         public WorkerHost,
                         public std::enable_shared_from_this<Connection> {
 public:
  // Timers and tasks of the connection run on `ex`.
  static std::shared_ptr<Connection> NewConnection(boost::asio::any_io_executor ex,
                                                   ConnMetadata meta,
                                                   std::shared_ptr<PacketWriter> writer,
                                                   std::shared_ptr<buf::Closer> closer,
                                                   const KcpConfig& config);
  ~Connection() override;

  // The segments of one datagram, in order.
  void Input(std::vector<Segment> segments);
  // Releases everything (once); the state stays.
  void Terminate();
  // Ends the connection now, for a dial that fails above it: StateTerminated and Terminate at
  // once, so no socket and no timer outlive the call.
  void Abort();

  // Stream operations.
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override;
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override;
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  // Does nothing: the stream closes as a whole.
  boost::asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  Error Close() override;
  Error SetReadDeadline(clock::TimePoint t) override;
  Error SetWriteDeadline(clock::TimePoint t) override;
  // The ends' addresses and ports as a stream's (network TCP): the core tells a stream from a
  // datagram session by the network of a connection's address, and this is a stream, although
  // its datagrams travel over UDP.
  net::Destination LocalAddr() const override {
    return net::TCPDestination(meta_.LocalAddr.address, meta_.LocalAddr.port);
  }
  net::Destination RemoteAddr() const override {
    return net::TCPDestination(meta_.RemoteAddr.address, meta_.RemoteAddr.port);
  }
  buf::KernelSocket* Kernel() override { return nullptr; }

  // WorkerHost
  uint16_t Conversation() const override { return meta_.Conversation; }
  bool IsClosing() const override { return State() == StateClosing; }
  const KcpConfig& Config() const override { return config_; }
  RoundTripInfo& RoundTrip() override { return round_trip_; }
  SegmentWriter& Output() override { return *output_; }
  void Ping(uint32_t current, Command cmd) override;

  kcp::State State() const { return kcp::State(state_.load()); }
  void SetState(kcp::State s);
  // Milliseconds since the connection was made, on the injectable clock.
  uint32_t Elapsed() const;
  uint32_t Mss() const { return mss_; }
  SendingWorker& Sending() { return sending_worker_; }
  ReceivingWorker& Receiving() { return receiving_worker_; }
  // One tick of the timers.
  void Flush();

 private:
  struct Updater {
    std::atomic<int64_t> interval_ms;
    std::atomic<bool> running{false};
    bool data = false;           // the data timer, else the ping timer
    sync::WaitQueue stop_queue;  // its lock guards `stopped`: set by Abort, ends a waiting run
    bool stopped = false;
  };

  Connection(boost::asio::any_io_executor ex, ConnMetadata meta,
             std::shared_ptr<PacketWriter> writer, std::shared_ptr<buf::Closer> closer,
             const KcpConfig& config);
  void OnPeerClosed();
  void WakeUp(Updater& u);
  bool ShouldTerminate(const Updater& u) const;
  bool ShouldContinue(const Updater& u) const;
  static boost::asio::awaitable<void> RunUpdater(std::shared_ptr<Connection> self, Updater* u);
  // Waits for a wake-up of `s` or the deadline: "Read/Write timeout" once the deadline has passed.
  boost::asio::awaitable<Error> WaitFor(Signal& s, const std::atomic<int64_t>& deadline);
  // The write loop over a source of blocks: `next` fills a fresh buffer with at most mss bytes
  // and returns false at the end of the data.
  template <class Next>
  boost::asio::awaitable<Error> WriteLoop(Next next);

  const boost::asio::any_io_executor ex_;
  const ConnMetadata meta_;
  const std::shared_ptr<buf::Closer> closer_;
  const KcpConfig config_;
  const clock::TimePoint since_;
  std::atomic<int64_t> rd_{0};  // deadlines as clock ticks; 0: none
  std::atomic<int64_t> wd_{0};
  Signal data_input_;
  Signal data_output_;
  std::atomic<int32_t> state_{StateActive};
  std::atomic<uint32_t> state_begin_time_{0};
  std::atomic<uint32_t> last_incoming_time_{0};
  std::atomic<uint32_t> last_ping_time_{0};
  std::atomic<bool> terminated_{false};
  uint32_t mss_;
  RoundTripInfo round_trip_;
  std::unique_ptr<SegmentWriter> output_;
  ReceivingWorker receiving_worker_;
  SendingWorker sending_worker_;
  Updater data_updater_;
  Updater ping_updater_;
};

}  // namespace quarl::kcp
