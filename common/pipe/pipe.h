#pragma once

// Pipe: a bounded queue of MultiBuffers between a writer and a reader that usually run on
// different strands. Every operation is safe from any thread; a waiting reader or writer is woken
// on its own executor as soon as the other side acts, the pipe is closed or interrupted, or its
// deadline is changed or passes.
//
// A write is taken while the pipe holds no more than its limit, so the pipe holds at most the
// limit plus one write (a write is never split, and a write larger than the limit still goes
// through once the reader has emptied the pipe). With `discard_overflow` a write that finds the
// pipe over its limit is dropped instead of waiting. A read takes everything queued at once.
// A read or write whose coroutine is cancelled while it waits (per-operation cancellation, e.g.
// the loser of `||`) returns ErrCanceled() of wait.h and leaves the pipe as it was.

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "common/buf/multi_buffer.h"
#include "common/clock/clock.h"
#include "common/errors/errors.h"
#include "common/sync/wait_queue.h"

namespace quarl::pipe {

// What writes to a closed pipe, and reads and writes of a pipe interrupted without an error of its
// own, fail with (text "io: read/write on closed pipe").
const Error& ErrClosedPipe();
// What ReadMultiBufferTimeout fails with when its time-out passes (text "IO timeout"); it wraps
// buf::ErrTimeout(), so buf::IsTimeout finds it like every other time-out. A read or write
// deadline fails with buf::ErrTimeout() ("i/o timeout") itself.
const Error& ErrIOTimeout();

class Pipe {
 public:
  // A negative limit counts as 0: a write waits until the pipe is empty. With
  // `wake_reader_in_place`, a write that finds the reader waiting on a loop the writer runs on
  // resumes the reader inside the write, before the write returns, instead of posting it to run
  // after the writer's handler (one round of the loop later): for a reader that takes one datagram
  // at a time from a writer on its own thread. The reader then runs on the writer's stack up to
  // its next wait; a writer that holds a lock the reader may take must not use it.
  Pipe(int32_t limit, bool discard_overflow, bool wake_reader_in_place = false);
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe();

  // Everything queued; waits while the pipe is empty and open. Once closed: what is queued, then
  // errors::Eof(). Once interrupted: the interruption's error.
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer();
  // The same, waiting at most `timeout` (ErrIOTimeout() when nothing came).
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBufferTimeout(clock::Duration timeout);
  // Takes ownership of `mb`; its buffers are released when the write fails or is discarded.
  // ErrClosedPipe() after Close, the interruption's error after Interrupt, buf::ErrTimeout() at
  // the write deadline.
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb);
  // The same, waking a waiting reader in place or not as `wake_in_place` says (see the
  // constructor) rather than as the pipe was made to.
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb, bool wake_in_place);

  // Ends the writing: the reader drains what is queued and then reads the end of the stream.
  // Closing twice, or after an interruption, does nothing.
  Error Close();
  // Ends the pipe at once: queued data is released; pending and later reads and writes fail with
  // `err` (ErrClosedPipe() when none).
  void Interrupt(Error err = {});

  // A wait past the deadline fails with buf::ErrTimeout(); TimePoint{} clears it. Changing a
  // deadline applies to a wait already in progress.
  void SetReadDeadline(clock::TimePoint t);
  void SetWriteDeadline(clock::TimePoint t);

  // Bytes queued now.
  int64_t Len() const;
  bool IsClosed() const;

 private:
  enum class State : uint8_t { kOpen, kClosed, kErrored };

  // A read that gives up with ErrIOTimeout() at `timeout_at` (none: TimePoint{}).
  boost::asio::awaitable<Result<buf::MultiBuffer>> Read(clock::TimePoint timeout_at);

  mutable sync::WaitQueue queue_;  // its lock guards everything below
  buf::MultiBuffer data_;
  int64_t bytes_ = 0;  // may pass the limit by one write
  const int32_t limit_;
  const bool discard_;
  const bool wake_in_place_;
  State state_ = State::kOpen;
  Error err_;
  clock::TimePoint read_deadline_{};
  clock::TimePoint write_deadline_{};
};

}  // namespace quarl::pipe
