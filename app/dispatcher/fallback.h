#pragma once

// Rule fallback: when the outbound of a stream session fails before the server side answered, the
// next outbound a fallback names gets the session from its first byte. Each attempt hands its
// outbound a CacheReaderWriter in front of the client side, which keeps a copy of what the client
// sent until the first answer goes back to the client (or the copy outgrows its limit); the next
// attempt replays that copy.
//
// Ownership: the cache owns its copies until Done hands them out; from then on they belong to the
// caller, who passes them to the next attempt inside a SecondDdlReaderWriter (which releases what
// no reader took when it goes). The buffers a read returns belong to the reader, as always.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>

#include "common/buf/io.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/session/session.h"
#include "common/sync/wait_queue.h"
#include "i/handler.h"

namespace quarl::dispatcher {

class Dispatcher;

// "fallback timeout": the cause an attempt is cancelled with when no answer came in time.
const Error& ErrFallbackTimeout();
// "done": a read or write through the cache of an attempt that is over.
const Error& ErrCacheDone();
// "unfallbackable": the attempt cannot fall back (the client already got an answer, the client
// sent more than the cache holds, or the read deadline could not be moved).
const Error& ErrUnfallbackable();

// The most bytes of client data one attempt keeps for a replay.
inline constexpr int32_t kMaximumCacheSize = 16384;

class CacheReaderWriter final : public buf::DdlReaderWriter {
 public:
  // `rw` is the client side; `ctx` the attempt's context.
  CacheReaderWriter(std::shared_ptr<buf::DdlReaderWriter> rw, Context ctx,
                    int32_t maximum_cache_size = kMaximumCacheSize);

  // While caching, a copy of what is read stays in the cache; the read itself returns the buffers
  // as read. After Done: ErrCacheDone().
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  // The first write ends caching: the session is committed to this outbound. After Done:
  // ErrCacheDone() (and `mb` is released).
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  boost::asio::awaitable<Error> CloseWrite() override { return rw_->CloseWrite(); }
  Error SetReadDeadline(clock::TimePoint t) override { return rw_->SetReadDeadline(t); }

  // Ends the attempt: from now on reads and writes fail. Wakes a read blocked on the client side
  // (through its read deadline), waits for it to finish and hands out everything cached, including
  // what that read brought. Fails with ErrUnfallbackable() when caching had stopped, and with
  // "unable to clean read ddl, %w" when the deadline could not be set.
  boost::asio::awaitable<Result<buf::MultiBuffer>> Done(Context ctx);

  // The fallback timer fired: true (the attempt is to be cancelled) unless caching stopped or the
  // attempt is over. Cancels `cancel` under the cache's lock, so no answer slips in between.
  bool FallbackTimerFired(const context::CancelFunc& cancel);

  // For tests: the cached byte count and whether caching stopped.
  int32_t CachedBytes() const;
  bool Stopped() const;

 private:
  // The lock that spans a read from the client side while caching.
  boost::asio::awaitable<Error> LockRead();
  void UnlockRead();
  // With mu_ held: ends caching / takes the copies out; the caller releases them outside the lock.
  buf::MultiBuffer StopCachingLocked();
  buf::MultiBuffer TakeCacheLocked();

  const std::shared_ptr<buf::DdlReaderWriter> rw_;
  const Context ctx_;
  const int32_t maximum_cache_size_;

  mutable std::mutex mu_;  // the cache's lock: guards the four fields below
  buf::MultiBuffer mb_;
  int32_t cached_ = 0;
  bool stop_caching_ = false;
  bool done_ = false;

  sync::WaitQueue read_queue_;  // its lock guards reading_
  bool reading_ = false;
};

// One attempt with one outbound.
struct CacheHandleResult {
  bool fallbackable = false;
  buf::MultiBuffer cached;
  Error err;
};
boost::asio::awaitable<CacheHandleResult> CacheHandle(Dispatcher& d, Context ctx,
                                                      std::shared_ptr<session::Info> info,
                                                      std::shared_ptr<buf::DdlReaderWriter> rw,
                                                      i::OutboundPtr handler);

}  // namespace quarl::dispatcher
