/*
 * Moves buffers from writers to readers through one queue guarded by a single mutex. Reads and
 * writes follow the same loop: inspect the state under the lock, finish if possible, otherwise
 * release the lock, check the deadlines and wait, then start over. Readers and writers share one
 * wait queue and a change wakes all of it, so each wait carries its own condition and the loop
 * looks at the state again.
 */
#include "common/pipe/pipe.h"

#include "common/task/task.h"

#include <algorithm>

#include "common/buf/io.h"
#include "common/log/log.h"
#include "common/pipe/wait.h"

namespace quarl::pipe {

namespace asio = boost::asio;
using buf::MultiBuffer;

const Error& ErrClosedPipe() {
  static const Error e = errors::New("io: read/write on closed pipe");
  return e;
}

const Error& ErrIOTimeout() {
  // Its own text, and buf::ErrTimeout() as its cause: every time-out is found by that one sentinel.
  static const Error e = errors::detail::MakeWrapped("IO timeout", {buf::ErrTimeout()});
  return e;
}

// One sentinel for every wait cancelled from outside, whichever primitive it waited on.
const Error& ErrCanceled() { return task::ErrCanceled(); }

Pipe::Pipe(int32_t limit, bool discard_overflow, bool wake_reader_in_place)
    : limit_(std::max<int32_t>(limit, 0)),
      discard_(discard_overflow),
      wake_in_place_(wake_reader_in_place) {}

Pipe::~Pipe() = default;

asio::awaitable<Result<MultiBuffer>> Pipe::ReadMultiBuffer() { return Read(clock::TimePoint{}); }

asio::awaitable<Result<MultiBuffer>> Pipe::ReadMultiBufferTimeout(clock::Duration timeout) {
  // A time-out of zero or less still takes what is queued, but does not wait.
  return Read(clock::Now() + std::max(timeout, clock::Duration::zero()));
}

asio::awaitable<Result<MultiBuffer>> Pipe::Read(clock::TimePoint timeout_at) {
  for (;;) {
    clock::TimePoint deadline;
    Result<MultiBuffer> out = Err(Error());
    bool done = false;
    {
      std::lock_guard lock(queue_.Mutex());
      // The order sets the outcome: an interruption beats queued data, and queued data beats the
      // close, so a closed pipe is drained before it reports the end.
      if (state_ == State::kErrored) {
        out = Err(err_);
        done = true;
      } else if (!data_.IsEmpty()) {
        out = std::move(data_);
        data_ = MultiBuffer();
        bytes_ = 0;
        queue_.WakeAll();  // writers waiting for room
        done = true;
      } else if (state_ == State::kClosed) {
        out = Err(errors::Eof());
        done = true;
      }
      deadline = read_deadline_;
    }
    if (done) co_return out;

    const clock::TimePoint now = clock::Now();
    // Time is checked only after the queue, so a read whose deadline has passed still gets data
    // that is already there.
    if (deadline != clock::TimePoint{} && now >= deadline) co_return Err(buf::ErrTimeout());
    if (timeout_at != clock::TimePoint{} && now >= timeout_at) co_return Err(ErrIOTimeout());
    // Picks the earlier of the two limits, where TimePoint{} means unset: with a deadline in 60 s
    // and a time-out in 1 s, wake_at is the time-out.
    clock::TimePoint wake_at = deadline;
    if (timeout_at != clock::TimePoint{} &&
        (wake_at == clock::TimePoint{} || timeout_at < wake_at)) {
      wake_at = timeout_at;
    }
    // A changed deadline also ends the wait, since wake_at was computed from the old one.
    auto readable = [this, deadline] {
      return !data_.IsEmpty() || state_ != State::kOpen || read_deadline_ != deadline;
    };
    bool ok = co_await WaitUntil(queue_, readable, wake_at);
    if (!ok) co_return Err(ErrCanceled());
  }
}

asio::awaitable<Error> Pipe::WriteMultiBuffer(MultiBuffer mb) {
  return WriteMultiBuffer(std::move(mb), wake_in_place_);
}

asio::awaitable<Error> Pipe::WriteMultiBuffer(MultiBuffer mb, bool wake_in_place) {
  if (mb.IsEmpty()) co_return Error();
  // Taken now, because the buffers are moved out of `mb` before the count is added.
  const int32_t n = mb.Len();
  for (;;) {
    clock::TimePoint deadline;
    sync::WaitQueue::Woken woken;
    bool written = false;
    {
      std::lock_guard lock(queue_.Mutex());
      if (state_ == State::kErrored) co_return err_;
      if (state_ == State::kClosed) co_return ErrClosedPipe();
      // The size of the new write plays no part. With a limit of 100 and 80 bytes queued, a write
      // of 50 is taken and makes 130; the next one finds 130 > 100 and must wait or be dropped.
      if (bytes_ <= limit_) {
        for (auto& b : mb) {
          if (!b.IsEmpty()) data_.PushBack(std::move(b));
        }
        bytes_ += n;
        written = true;
        if (wake_in_place) {
          woken = queue_.TakeAll();  // the reader, resumed below once the lock is released
        } else {
          queue_.WakeAll();  // the reader
        }
      } else {
        deadline = write_deadline_;
      }
    }
    if (written) {
      // Runs outside the lock: the resumed reader locks the same mutex in Read, on this very
      // thread.
      woken.CompleteNow();
      co_return Error();
    }
    if (discard_) {
      mb.Release();
      log::Warn("discard overflow");
      co_return Error();
    }
    if (deadline != clock::TimePoint{} && clock::Now() >= deadline) co_return buf::ErrTimeout();
    auto writable = [this, deadline] {
      return bytes_ <= limit_ || state_ != State::kOpen || write_deadline_ != deadline;
    };
    bool ok = co_await WaitUntil(queue_, writable, deadline);
    if (!ok) co_return ErrCanceled();
  }
}

Error Pipe::Close() {
  std::lock_guard lock(queue_.Mutex());
  // Only an open pipe changes state, so an interruption's error survives a later Close.
  if (state_ != State::kOpen) return Error();
  state_ = State::kClosed;
  queue_.WakeAll();
  return Error();
}

void Pipe::Interrupt(Error err) {
  // Declared outside the locked block, so the buffers are released after the mutex is.
  MultiBuffer dropped;
  {
    std::lock_guard lock(queue_.Mutex());
    // The first interruption's error stays. A closed pipe can still be interrupted, which drops
    // what its reader had yet to drain.
    if (state_ == State::kErrored) return;
    state_ = State::kErrored;
    err_ = err ? std::move(err) : ErrClosedPipe();
    dropped = std::move(data_);
    data_ = MultiBuffer();
    bytes_ = 0;
    queue_.WakeAll();
  }
}

void Pipe::SetReadDeadline(clock::TimePoint t) {
  std::lock_guard lock(queue_.Mutex());
  read_deadline_ = t;
  queue_.WakeAll();
}

void Pipe::SetWriteDeadline(clock::TimePoint t) {
  std::lock_guard lock(queue_.Mutex());
  write_deadline_ = t;
  queue_.WakeAll();
}

int64_t Pipe::Len() const {
  std::lock_guard lock(queue_.Mutex());
  return bytes_;
}

bool Pipe::IsClosed() const {
  std::lock_guard lock(queue_.Mutex());
  return state_ != State::kOpen;
}

}  // namespace quarl::pipe
