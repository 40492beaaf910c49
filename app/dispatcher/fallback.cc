#include "app/dispatcher/fallback.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>

#include "app/dispatcher/dispatcher.h"
#include "common/buf/rw.h"
#include "common/context/wait.h"
#include "common/log/log_context.h"
#include "common/task/task.h"

namespace quarl::dispatcher {

namespace asio = boost::asio;

const Error& ErrFallbackTimeout() {
  static const Error e = errors::New("fallback timeout");
  return e;
}

const Error& ErrCacheDone() {
  static const Error e = errors::New("done");
  return e;
}

const Error& ErrUnfallbackable() {
  static const Error e = errors::New("unfallbackable");
  return e;
}

CacheReaderWriter::CacheReaderWriter(std::shared_ptr<buf::DdlReaderWriter> rw, Context ctx,
                                     int32_t maximum_cache_size)
    : rw_(std::move(rw)), ctx_(std::move(ctx)), maximum_cache_size_(maximum_cache_size) {}

asio::awaitable<Error> CacheReaderWriter::LockRead() {
  auto [ec] = co_await read_queue_.AsyncWait(
      [this] {
        if (reading_) return false;
        reading_ = true;
        return true;
      },
      asio::as_tuple(asio::use_awaitable));
  // A wait woken by UnlockRead was handed the lock; a cancelled one was not.
  if (ec) co_return task::ErrCanceled();
  co_return Error();
}

void CacheReaderWriter::UnlockRead() {
  std::lock_guard lock(read_queue_.Mutex());
  // Hand the lock straight to the next waiter, if any: a woken wait does not test again.
  if (!read_queue_.WakeOne()) reading_ = false;
}

buf::MultiBuffer CacheReaderWriter::StopCachingLocked() {
  stop_caching_ = true;
  return TakeCacheLocked();
}

buf::MultiBuffer CacheReaderWriter::TakeCacheLocked() {
  buf::MultiBuffer out = std::move(mb_);
  mb_.Release();
  cached_ = 0;
  return out;
}

asio::awaitable<Result<buf::MultiBuffer>> CacheReaderWriter::ReadMultiBuffer() {
  {
    std::unique_lock lock(mu_);
    if (done_) co_return Err(ErrCacheDone());
    if (stop_caching_) {
      lock.unlock();
      co_return co_await rw_->ReadMultiBuffer();
    }
  }
  if (Error e = co_await LockRead()) co_return Err(e);
  bool done;
  {
    std::lock_guard lock(mu_);
    done = done_;
  }
  if (done) {
    // Done ended the attempt while this read waited for the lock; reading now would take the
    // client's data from the next attempt.
    UnlockRead();
    co_return Err(ErrCacheDone());
  }
  Result<buf::MultiBuffer> r = co_await rw_->ReadMultiBuffer();
  buf::MultiBuffer dropped;  // released outside the lock
  {
    std::lock_guard lock(mu_);
    if (!stop_caching_ && r) {
      int32_t n = r->Len();
      // The read Done waits for is kept whatever its size, so that Done hands out all of it.
      if (cached_ + n <= maximum_cache_size_ || done_) {
        for (const buf::Buffer& b : *r) {
          if (!b.IsEmpty()) mb_.PushBack(b.Clone());
        }
        cached_ += n;
      } else {
        dropped = StopCachingLocked();
      }
    }
  }
  UnlockRead();
  co_return r;
}

asio::awaitable<Error> CacheReaderWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  buf::MultiBuffer dropped;  // released outside the lock
  bool done;
  {
    std::lock_guard lock(mu_);
    done = done_;
    // The first answer commits the session to this outbound.
    if (!done && !stop_caching_) dropped = StopCachingLocked();
  }
  if (done) {
    mb.Release();
    co_return ErrCacheDone();
  }
  co_return co_await rw_->WriteMultiBuffer(std::move(mb));
}

asio::awaitable<Result<buf::MultiBuffer>> CacheReaderWriter::Done(Context ctx) {
  {
    std::lock_guard lock(mu_);
    done_ = true;
    if (stop_caching_) co_return Err(ErrUnfallbackable());
  }
  // A read blocked on the client side returns at once and leaves its data in the cache.
  if (Error e = rw_->SetReadDeadline(clock::Now() - std::chrono::milliseconds(100))) {
    buf::MultiBuffer dropped;
    {
      std::lock_guard lock(mu_);
      if (!stop_caching_) dropped = StopCachingLocked();
    }
    co_return Err(errors::Wrap("unable to clean read ddl, {}", e));
  }
  log::FromContext(ctx).Debug("set read deadline to -100ms");
  if (Error e = co_await LockRead()) co_return Err(e);
  buf::MultiBuffer out;
  {
    std::lock_guard lock(mu_);
    out = TakeCacheLocked();
  }
  UnlockRead();
  co_return out;
}

bool CacheReaderWriter::FallbackTimerFired(const context::CancelFunc& cancel) {
  std::lock_guard lock(mu_);
  if (stop_caching_ || done_) return false;
  log::FromContext(ctx_).Debug("fallback timeout");
  cancel(ErrFallbackTimeout());
  return true;
}

int32_t CacheReaderWriter::CachedBytes() const {
  std::lock_guard lock(mu_);
  return cached_;
}

bool CacheReaderWriter::Stopped() const {
  std::lock_guard lock(mu_);
  return stop_caching_;
}

namespace {

// A failure on the client's side (reading from it or writing to it) would fail the same way with
// any outbound.
bool ClientSideFailure(const Error& err) {
  return (errors::LeftToRightError.Of(err) && errors::ReadError.Of(err)) ||
         (errors::RightToLeftError.Of(err) && errors::WriteError.Of(err));
}

}  // namespace

asio::awaitable<CacheHandleResult> CacheHandle(Dispatcher& d, Context ctx,
                                               std::shared_ptr<session::Info> info,
                                               std::shared_ptr<buf::DdlReaderWriter> rw,
                                               i::OutboundPtr handler) {
  auto [attempt_ctx, cancel] = context::WithCancel(ctx);
  // On every way out the attempt's context ends (without a cause) and the timer stops.
  struct Exit {
    context::CancelFunc cancel;
    context::AfterFuncHandle timer;
    ~Exit() {
      timer.Stop();
      cancel();
    }
  } exit{cancel, {}};

  auto cache = std::make_shared<CacheReaderWriter>(rw, attempt_ctx);
  auto ex = co_await asio::this_coro::executor;
  if (d.fallback_timeout > clock::Duration::zero()) {
    // The timer is a deadline on a child of the attempt: ending the attempt ends it too, and the
    // function then sees no expired deadline.
    auto [timer_ctx, timer_cancel] =
        context::WithTimeout(attempt_ctx, d.fallback_timeout, ErrFallbackTimeout());
    exit.timer = context::AfterFunc(
        timer_ctx, ex,
        [timer_ctx = timer_ctx, timer_cancel = timer_cancel, cache, cancel = cancel] {
          if (errors::Is(timer_ctx.Cause(), ErrFallbackTimeout()))
            cache->FallbackTimerFired(cancel);
          timer_cancel();
        });
  }

  net::Destination dst = d.DestinationFor(attempt_ctx, *info, handler);
  Error err = co_await handler->HandleFlow(attempt_ctx, std::move(dst), cache);
  if (!err) co_return CacheHandleResult{};

  d.OnHandlerError(ex, attempt_ctx, *info, handler->Tag(), err);

  Result<buf::MultiBuffer> cached = co_await cache->Done(ctx);
  if (!cached) {
    log::FromContext(ctx).Debug("unfallbackable due to", log::Err(cached.error()));
    co_return CacheHandleResult{false, {}, err};
  }
  rw->SetReadDeadline(clock::TimePoint{});
  bool ended = attempt_ctx.Done() && !errors::Is(attempt_ctx.Cause(), ErrFallbackTimeout());
  if (ClientSideFailure(err) || ended) co_return CacheHandleResult{false, {}, err};
  co_return CacheHandleResult{true, std::move(*cached), err};
}

asio::awaitable<Error> Dispatcher::HandleWithFallbacks(Context& ctx, Context routed,
                                                       const std::shared_ptr<session::Info>& info,
                                                       i::StreamPtr rw, i::OutboundPtr handler,
                                                       std::vector<i::FallbackPtr> fallbacks,
                                                       Tracking& tracking) {
  size_t next = 0;
  size_t remaining = fallbacks.size();
  auto client = std::dynamic_pointer_cast<buf::DdlReaderWriter>(rw);
  // The cache needs a client side that takes a read deadline to wake a read blocked on it; a
  // session without one runs without fallbacks.
  if (!client) remaining = 0;
  for (;;) {
    if (remaining == 0) {
      net::Destination dst = DestinationFor(ctx, *info, handler);
      Error err = co_await handler->HandleFlow(ctx, std::move(dst), std::move(rw));
      if (err) OnHandlerError(co_await asio::this_coro::executor, ctx, *info, handler->Tag(), err);
      co_return err;
    }
    CacheHandleResult r = co_await CacheHandle(*this, ctx, info, client, handler);
    if (!r.err) co_return Error();
    if (!r.fallbackable) co_return r.err;
    log::FromContext(ctx).Debug(
        "cacheHandle err and fallbackable", log::Err(r.err), log::F("tag", handler->Tag()),
        log::F("cacheSize", r.cached.Len()),
        log::F("upCounter", info->session_up_counter.load(std::memory_order_relaxed)),
        log::F("downCounter", info->session_down_counter.load(std::memory_order_relaxed)));

    i::Fallback::Next found;
    while (remaining > 0 && next < fallbacks.size()) {
      const i::FallbackPtr& f = fallbacks[next++];
      --remaining;
      if (!f) continue;
      found = co_await f->GetHandler(ctx, *info, r.err);
      if (found.handler) break;
    }
    // The replay data goes with `r` when no fallback takes over.
    if (!found.handler) co_return r.err;

    for (const auto& o : on_fallbacks) o->OnFallback(*info, handler->Tag(), found.handler->Tag());
    Untrack(tracking);
    ctx = Track(routed, *info, found.handler, tracking);
    // The next outbound reads the replay first, then the client.
    client = std::make_shared<buf::SecondDdlReaderWriter>(std::move(client), std::move(r.cached));
    rw = client;
    if (found.last) remaining = 0;
    handler = std::move(found.handler);
  }
}

}  // namespace quarl::dispatcher
