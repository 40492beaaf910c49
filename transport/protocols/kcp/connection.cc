#include "transport/protocols/kcp/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "common/clock/timer.h"
#include "common/pipe/pipe.h"
#include "common/pipe/wait.h"
#include "common/task/task.h"

namespace quarl::kcp {

namespace asio = boost::asio;

namespace {

// A wait without deadline looks at the state again after this long.
constexpr clock::Duration kWaitRecheck = std::chrono::seconds(16);
constexpr int64_t kPingInterval = 5000;
constexpr int64_t kTerminatingPingInterval = 1000;

int64_t Ticks(clock::TimePoint t) { return t.time_since_epoch().count(); }
clock::TimePoint FromTicks(int64_t n) { return clock::TimePoint(clock::Duration(n)); }

template <class S>
void SerializeInto(buf::Buffer& b, const S& s) {
  b.Clear();
  Serialize(s, b.Extend(s.ByteSize()));
}

}  // namespace

const Error& ErrClosedConnection() {
  static const Error e = errors::New("Connection closed.");
  return e;
}

const Error& ErrIOTimeout() {
  static const Error e = errors::New("Read/Write timeout");
  return e;
}

void Signal::Notify() {
  std::lock_guard lock(queue_.Mutex());
  if (!queue_.WakeOne()) pending_ = true;
}

asio::awaitable<bool> Signal::Wait(clock::TimePoint until) {
  auto ready = [this] {
    if (!pending_) return false;
    pending_ = false;
    return true;
  };
  co_return co_await pipe::WaitUntil(queue_, ready, until);
}

SimpleSegmentWriter::SimpleSegmentWriter(std::shared_ptr<PacketWriter> writer)
    : buffer_(buf::Buffer::New()), writer_(std::move(writer)) {}

template <class S>
Error SimpleSegmentWriter::WriteAny(const S& s) {
  std::lock_guard lock(mu_);
  SerializeInto(buffer_, s);
  return writer_->Write(buffer_.Bytes());
}

template <class S>
Error RetryableWriter::WriteAny(const S& s) {
  Error err = inner_.Write(s);
  if (!err) return {};
  buf::Buffer copy = buf::Buffer::New();
  SerializeInto(copy, s);
  task::Spawn(ex_, Retry(writer_, std::move(copy)), "mkcp segment retry");
  return err;
}

asio::awaitable<void> RetryableWriter::Retry(std::shared_ptr<PacketWriter> writer,
                                             buf::Buffer segment) {
  auto ex = co_await asio::this_coro::executor;
  clock::Timer timer(ex);
  for (int attempt = 1; attempt < kAttempts; ++attempt) {
    timer.expires_after(kPause);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (!writer->Write(segment.Bytes())) co_return;
  }
}

std::shared_ptr<Connection> Connection::NewConnection(asio::any_io_executor ex, ConnMetadata meta,
                                                      std::shared_ptr<PacketWriter> writer,
                                                      std::shared_ptr<buf::Closer> closer,
                                                      const KcpConfig& config) {
  std::shared_ptr<Connection> c(
      new Connection(std::move(ex), std::move(meta), std::move(writer), std::move(closer), config));
  // The keep-alive tick runs from the start.
  c->WakeUp(c->ping_updater_);
  return c;
}

Connection::Connection(asio::any_io_executor ex, ConnMetadata meta,
                       std::shared_ptr<PacketWriter> writer, std::shared_ptr<buf::Closer> closer,
                       const KcpConfig& config)
    : ex_(std::move(ex)),
      meta_(std::move(meta)),
      closer_(std::move(closer)),
      config_(config),
      since_(clock::Now()),
      mss_(uint32_t(int64_t(GetMTUValue(config)) - writer->Overhead() - kDataSegmentOverhead)),
      round_trip_(100, GetTTIValue(config)),
      output_(std::make_unique<RetryableWriter>(ex_, writer)),
      receiving_worker_(*this),
      sending_worker_(*this) {
  data_updater_.interval_ms = GetTTIValue(config);
  data_updater_.data = true;
  ping_updater_.interval_ms = kPingInterval;
}

Connection::~Connection() = default;

uint32_t Connection::Elapsed() const {
  return uint32_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock::Now() - since_).count());
}

bool Connection::ShouldTerminate(const Updater& u) const {
  const kcp::State s = State();
  if (u.data) return s == StateTerminating || s == StateTerminated;
  return s == StateTerminated;
}

bool Connection::ShouldContinue(const Updater& u) const {
  if (!u.data) return State() != StateTerminated;
  return !ShouldTerminate(u) &&
         (sending_worker_.UpdateNecessary() || receiving_worker_.UpdateNecessary());
}

void Connection::WakeUp(Updater& u) {
  if (u.running.exchange(true)) return;
  task::Spawn(ex_, RunUpdater(shared_from_this(), &u), u.data ? "mkcp data timer" : "mkcp ping");
}

asio::awaitable<void> Connection::RunUpdater(std::shared_ptr<Connection> self, Updater* u) {
  auto stopped = [u] { return u->stopped; };
  for (;;) {
    if (!self->ShouldTerminate(*u)) {
      clock::TimePoint next = clock::Now();
      while (self->ShouldContinue(*u)) {
        self->Flush();
        next += std::chrono::milliseconds(u->interval_ms.load());
        const clock::TimePoint now = clock::Now();
        // A run that fell behind takes the next tick from now rather than catching up.
        if (next < now) next = now;
        if (!co_await pipe::WaitUntil(u->stop_queue, stopped, next)) break;
        bool stop = false;
        {
          std::lock_guard lock(u->stop_queue.Mutex());
          stop = u->stopped;
        }
        if (stop) co_return;
      }
    }
    u->running.store(false);
    // A wake-up that came while this run was ending found the token taken: look once more.
    if (self->ShouldTerminate(*u) || !self->ShouldContinue(*u)) co_return;
    if (u->running.exchange(true)) co_return;
  }
}

void Connection::SetState(kcp::State s) {
  state_.store(s);
  state_begin_time_.store(Elapsed());
  switch (s) {
    case StateActive:
    case StateClosing:
      break;
    case StatePeerClosed:
      sending_worker_.CloseWrite();
      break;
    case StateTerminating:
    case StatePeerTerminating:
      sending_worker_.CloseWrite();
      ping_updater_.interval_ms = kTerminatingPingInterval;
      break;
    case StateTerminated: {
      sending_worker_.CloseWrite();
      ping_updater_.interval_ms = kTerminatingPingInterval;
      WakeUp(data_updater_);
      WakeUp(ping_updater_);
      auto self = shared_from_this();
      auto terminate = [self]() -> asio::awaitable<void> {
        self->Terminate();
        co_return;
      };
      task::Spawn(ex_, std::move(terminate), "mkcp terminate");
      break;
    }
  }
}

void Connection::Flush() {
  const uint32_t current = Elapsed();
  if (State() == StateTerminated) return;
  if (State() == StateActive && current - last_incoming_time_.load() >= 30000) Close();
  if (State() == StateClosing && sending_worker_.IsEmpty()) SetState(StateTerminating);
  if (State() == StateTerminating) {
    Ping(current, CommandTerminate);
    if (current - state_begin_time_.load() > 8000) SetState(StateTerminated);
    return;
  }
  if (State() == StatePeerTerminating && current - state_begin_time_.load() > 4000) {
    SetState(StateTerminating);
  }
  if (State() == StateClosing && current - state_begin_time_.load() > 15000) {
    SetState(StateTerminating);
  }
  receiving_worker_.Flush(current);
  sending_worker_.Flush(current);
  if (current - last_ping_time_.load() >= 3000) Ping(current, CommandPing);
}

void Connection::Ping(uint32_t current, Command cmd) {
  CmdOnlySegment s;
  s.Conv = meta_.Conversation;
  s.Cmd = cmd;
  s.ReceivingNext = receiving_worker_.NextNumber();
  s.SendingNext = sending_worker_.FirstUnacknowledged();
  s.PeerRTO = round_trip_.Timeout();
  if (State() == StateClosing) s.Option = SegmentOptionClose;
  (void)output_->Write(s);
  last_ping_time_.store(current);
}

void Connection::OnPeerClosed() {
  const kcp::State s = State();
  if (s == StateActive) {
    SetState(StatePeerClosed);
  } else if (s == StateClosing) {
    SetState(StateTerminating);
  }
}

void Connection::Input(std::vector<Segment> segments) {
  const uint32_t current = Elapsed();
  last_incoming_time_.store(current);
  for (Segment& seg : segments) {
    if (ConversationOf(seg) != meta_.Conversation) break;
    if (auto* data = std::get_if<DataSegment>(&seg)) {
      if (data->Option & SegmentOptionClose) OnPeerClosed();
      receiving_worker_.ProcessSegment(std::move(*data));
      if (receiving_worker_.IsDataAvailable()) data_input_.Notify();
      WakeUp(data_updater_);
    } else if (auto* ack = std::get_if<AckSegment>(&seg)) {
      if (ack->Option & SegmentOptionClose) OnPeerClosed();
      sending_worker_.ProcessSegment(current, *ack, round_trip_.Timeout());
      data_output_.Notify();
      WakeUp(data_updater_);
    } else {
      auto& cmd = std::get<CmdOnlySegment>(seg);
      if (cmd.Option & SegmentOptionClose) OnPeerClosed();
      if (cmd.Cmd == CommandTerminate) {
        switch (State()) {
          case StateActive:
          case StatePeerClosed:
            SetState(StatePeerTerminating);
            break;
          case StateClosing:
            SetState(StateTerminating);
            break;
          case StateTerminating:
            SetState(StateTerminated);
            break;
          default:
            break;
        }
      }
      if (cmd.Option == SegmentOptionClose || cmd.Cmd == CommandTerminate) {
        data_input_.Notify();
        data_output_.Notify();
      }
      sending_worker_.ProcessReceivingNext(cmd.ReceivingNext);
      receiving_worker_.ProcessSendingNext(cmd.SendingNext);
      round_trip_.UpdatePeerRTO(cmd.PeerRTO, current);
    }
  }
}

asio::awaitable<Error> Connection::WaitFor(Signal& s, const std::atomic<int64_t>& deadline) {
  const int64_t d = deadline.load();
  const clock::TimePoint now = clock::Now();
  if (d != 0 && now >= FromTicks(d)) co_return ErrIOTimeout();
  const clock::TimePoint until = d != 0 ? FromTicks(d) : now + kWaitRecheck;
  if (!co_await s.Wait(until)) co_return task::ErrCanceled();
  if (d != 0 && clock::Now() >= FromTicks(d)) co_return ErrIOTimeout();
  co_return Error();
}

asio::awaitable<Result<buf::MultiBuffer>> Connection::ReadMultiBuffer() {
  for (;;) {
    const kcp::State s = State();
    if (s == StateClosing || s == StateTerminating || s == StateTerminated) {
      co_return Err(errors::Eof());
    }
    buf::MultiBuffer mb = receiving_worker_.ReadMultiBuffer();
    if (!mb.IsEmpty()) {
      WakeUp(data_updater_);
      co_return mb;
    }
    mb.Release();
    if (s == StatePeerTerminating) co_return Err(errors::Eof());
    if (Error err = co_await WaitFor(data_input_, rd_)) co_return Err(err);
  }
}

asio::awaitable<Result<size_t>> Connection::Read(std::span<std::byte> dst) {
  for (;;) {
    const kcp::State s = State();
    if (s == StateClosing || s == StateTerminating || s == StateTerminated) {
      co_return Err(errors::Eof());
    }
    const size_t n = receiving_worker_.Read(dst);
    if (n > 0) {
      WakeUp(data_updater_);
      co_return n;
    }
    if (Error err = co_await WaitFor(data_input_, rd_)) co_return Err(err);
  }
}

template <class Next>
asio::awaitable<Error> Connection::WriteLoop(Next next) {
  bool wake = false;
  buf::Buffer block;
  Error result;
  for (;;) {
    if (State() != StateActive) {
      result = pipe::ErrClosedPipe();
      break;
    }
    if (block.IsNull()) {
      block = buf::Buffer::New();
      if (!next(block)) break;
    }
    if (sending_worker_.Push(block)) {
      block = buf::Buffer();
      wake = true;
      continue;
    }
    if (wake) {
      wake = false;
      WakeUp(data_updater_);
    }
    if (Error err = co_await WaitFor(data_output_, wd_)) {
      result = err;
      break;
    }
  }
  block.Release();
  if (wake) WakeUp(data_updater_);
  co_return result;
}

asio::awaitable<Result<size_t>> Connection::Write(std::span<const std::byte> src) {
  size_t off = 0;
  const size_t mss = mss_;
  auto next = [&off, src, mss](buf::Buffer& b) {
    if (off >= src.size()) return false;
    const size_t n = std::min(mss, src.size() - off);
    b.Write(src.subspan(off, n));
    off += n;
    return true;
  };
  if (Error err = co_await WriteLoop(next)) co_return Err(err);
  co_return src.size();
}

asio::awaitable<Error> Connection::WriteMultiBuffer(buf::MultiBuffer mb) {
  const int32_t mss = int32_t(mss_);
  auto next = [&mb, mss](buf::Buffer& b) {
    while (mb.Size() > 0 && mb.Front().IsEmpty()) mb.PopFront().Release();
    if (mb.Size() == 0) return false;
    // Filled from the front of the buffers, up to the segment size.
    while (b.Len() < mss && mb.Size() > 0) {
      buf::Buffer& f = mb.Front();
      const int32_t n = std::min(mss - b.Len(), f.Len());
      b.Write(f.Bytes().first(size_t(n)));
      f.Advance(n);
      if (f.IsEmpty()) mb.PopFront().Release();
    }
    return true;
  };
  Error err = co_await WriteLoop(next);
  mb.Release();
  co_return err;
}

Error Connection::Close() {
  data_input_.Notify();
  data_output_.Notify();
  switch (State()) {
    case StateActive:
      SetState(StateClosing);
      return {};
    case StatePeerClosed:
      SetState(StateTerminating);
      return {};
    case StatePeerTerminating:
      SetState(StateTerminated);
      return {};
    default:
      return ErrClosedConnection();
  }
}

Error Connection::SetReadDeadline(clock::TimePoint t) {
  if (State() != StateActive) return ErrClosedConnection();
  rd_.store(t == clock::TimePoint{} ? 0 : Ticks(t));
  data_input_.Notify();
  return {};
}

Error Connection::SetWriteDeadline(clock::TimePoint t) {
  if (State() != StateActive) return ErrClosedConnection();
  wd_.store(t == clock::TimePoint{} ? 0 : Ticks(t));
  data_output_.Notify();
  return {};
}

void Connection::Terminate() {
  if (terminated_.exchange(true)) return;
  data_input_.Notify();
  data_output_.Notify();
  if (closer_) closer_->Close();
  sending_worker_.Release();
  receiving_worker_.Release();
}

void Connection::Abort() {
  state_.store(StateTerminated);
  state_begin_time_.store(Elapsed());
  for (Updater* u : {&data_updater_, &ping_updater_}) {
    std::lock_guard lock(u->stop_queue.Mutex());
    u->stopped = true;
    u->stop_queue.WakeAll();
  }
  Terminate();
}

}  // namespace quarl::kcp
