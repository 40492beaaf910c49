#include "transport/protocols/grpc/client_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>

#include "common/clock/timer.h"
#include "common/context/wait.h"
#include "common/http2/upkeep.h"
#include "common/log/log.h"
#include "common/rand/rand.h"
#include "common/task/task.h"

namespace quarl::grpctransport {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

clock::Duration BackoffDelay(const Backoff& b, int retries, double r) {
  if (retries <= 0) return b.base;
  double d = std::chrono::duration<double>(b.base).count();
  const double max = std::chrono::duration<double>(b.max).count();
  for (int i = 0; i < retries && d < max; ++i) d *= b.multiplier;
  d = std::min(d, max);
  d *= 1 + b.jitter * (r * 2 - 1);
  if (d < 0) d = 0;
  return std::chrono::duration_cast<clock::Duration>(std::chrono::duration<double>(d));
}

Result<std::shared_ptr<ClientConn>> ClientConn::New(asio::any_io_executor ex, std::string target,
                                                    ClientConnOptions opts) {
  if (target.empty()) return Err(errors::New("grpc: empty target"));
  if (!opts.dialer) return Err(errors::New("grpc: no dialer"));
  std::shared_ptr<ClientConn> c(new ClientConn(ex, std::move(target), std::move(opts)));
  {
    std::lock_guard lock(c->queue_.Mutex());
    c->SetState(ConnectivityState::kConnecting);
  }
  task::Spawn(ex, Run(c), "grpc client conn");
  return c;
}

ClientConn::ClientConn(asio::any_io_executor ex, std::string target, ClientConnOptions opts)
    : ex_(std::move(ex)), target_(std::move(target)), opts_(std::move(opts)) {
  std::tie(ctx_, cancel_) = context::WithCancel(context::Background());
}

ClientConn::~ClientConn() { cancel_(); }

void ClientConn::SetState(ConnectivityState s) {
  state_ = s;
  ++generation_;
  queue_.WakeAll();
}

ConnectivityState ClientConn::GetState() const {
  std::lock_guard lock(queue_.Mutex());
  return state_;
}

int ClientConn::Connects() const {
  std::lock_guard lock(queue_.Mutex());
  return connects_;
}

void ClientConn::Close() {
  std::shared_ptr<http2::Session> session;
  {
    std::lock_guard lock(queue_.Mutex());
    if (state_ == ConnectivityState::kShutdown) return;
    SetState(ConnectivityState::kShutdown);
    session = std::move(session_);
  }
  cancel_(errors::New("grpc: the client connection is closing"));
  if (session) session->Close();
}

asio::awaitable<void> ClientConn::Run(std::shared_ptr<ClientConn> self) {
  int retries = 0;
  while (true) {
    {
      std::lock_guard lock(self->queue_.Mutex());
      if (self->state_ == ConnectivityState::kShutdown) co_return;
      self->SetState(ConnectivityState::kConnecting);
    }
    const clock::TimePoint start = clock::Now();
    const clock::Duration backoff = BackoffDelay(self->opts_.backoff, retries, rand::Float64());
    auto [attempt_ctx, cancel_attempt] = context::WithDeadline(
        self->ctx_, start + std::max(backoff, self->opts_.min_connect_timeout));
    auto conn = co_await self->opts_.dialer(attempt_ctx, self->target_);
    cancel_attempt();
    Result<std::shared_ptr<http2::Session>> session = Err(Error());
    if (conn) {
      http2::Settings settings;
      settings.head_timeout = clock::Duration::zero();
      if (self->opts_.initial_window > 0) settings.stream_window = self->opts_.initial_window;
      session = http2::Session::Client(*conn, self->ex_, settings);
      if (!session) (*conn)->Close();
    }
    if (conn && session) {
      retries = 0;
      {
        std::lock_guard lock(self->queue_.Mutex());
        if (self->state_ == ConnectivityState::kShutdown) {
          (*session)->Close();
          co_return;
        }
        self->session_ = *session;
        ++self->connects_;
        self->kick_ = false;
        self->SetState(ConnectivityState::kReady);
      }
      if (self->opts_.keepalive) {
        const Keepalive& k = *self->opts_.keepalive;
        clock::Duration time = k.time > clock::Duration::zero() ? k.time : kInfiniteKeepaliveTime;
        time = std::max(time, kMinKeepaliveTime);
        const clock::Duration timeout =
            k.timeout > clock::Duration::zero() ? k.timeout : kDefaultKeepaliveTimeout;
        task::Spawn(self->ex_,
                    PingLoop(self->ctx_, *session, time, timeout, k.permit_without_stream),
                    "grpc ping");
      }
      Error end = co_await (*session)->Wait();
      {
        std::lock_guard lock(self->queue_.Mutex());
        if (self->state_ == ConnectivityState::kShutdown) co_return;
        self->session_.reset();
        self->last_error_ = end;
        self->SetState(ConnectivityState::kIdle);
      }
      // Idle until a call needs the connection again.
      auto wanted = [s = self.get()] {
        return s->kick_ || s->state_ == ConnectivityState::kShutdown;
      };
      auto [ec] = co_await self->queue_.AsyncWait(wanted, asio::as_tuple(asio::use_awaitable));
      (void)ec;
      continue;
    }
    Error err = conn ? session.error() : conn.error();
    log::Debug("grpc connect failed", log::F("target", self->target_), log::Err(err));
    {
      std::lock_guard lock(self->queue_.Mutex());
      if (self->state_ == ConnectivityState::kShutdown) co_return;
      self->last_error_ = err;
      self->SetState(ConnectivityState::kTransientFailure);
    }
    const clock::Duration left = start + backoff - clock::Now();
    if (left > clock::Duration::zero()) {
      if (co_await context::Sleep(self->ctx_, left)) co_return;
    }
    ++retries;
  }
}

asio::awaitable<void> PingLoop(Context ctx, std::shared_ptr<http2::Session> session,
                               clock::Duration time, clock::Duration timeout,
                               bool permit_without_stream) {
  while (!session->Closed()) {
    if (co_await context::Sleep(ctx, time)) co_return;
    if (session->Closed()) co_return;
    if (!permit_without_stream && session->ActiveStreams() == 0) continue;
    auto ping =
        http2::PingWithin(session, timeout, "keepalive ping failed to receive ACK within timeout");
    if (co_await std::move(ping) == http2::PingResult::kTimedOut) co_return;
  }
}

asio::awaitable<Result<std::shared_ptr<Call>>> ClientConn::NewCall(Context ctx, std::string path) {
  // Wakes the wait below when the caller's context ends.
  std::weak_ptr<ClientConn> weak = weak_from_this();
  auto wake = context::AfterFunc(ctx, ex_, [weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->queue_.Mutex());
      s->queue_.WakeAll();
    }
  });
  std::shared_ptr<http2::Session> session;
  while (true) {
    uint64_t seen = 0;
    {
      std::lock_guard lock(queue_.Mutex());
      if (ctx.Done()) {
        wake.Stop();
        co_return Err(ctx.Err());
      }
      switch (state_) {
        case ConnectivityState::kShutdown:
          wake.Stop();
          co_return Err(StatusError(static_cast<int>(Code::kCanceled),
                                    "grpc: the client connection is closing"));
        case ConnectivityState::kTransientFailure:
          wake.Stop();
          co_return Err(
              errors::Join(StatusError(static_cast<int>(Code::kUnavailable),
                                       "connection error: desc = " + last_error_.Message()),
                           last_error_));
        case ConnectivityState::kReady:
          session = session_;
          break;
        case ConnectivityState::kIdle:
          kick_ = true;
          queue_.WakeAll();
          break;
        case ConnectivityState::kConnecting:
          break;
      }
      seen = generation_;
    }
    if (session) break;
    auto changed = [this, seen, &ctx] { return generation_ != seen || ctx.Done(); };
    auto [ec] = co_await queue_.AsyncWait(changed, asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  wake.Stop();
  CallHead head{"http", opts_.authority.empty() ? target_ : opts_.authority, std::move(path),
                opts_.user_agent};
  co_return co_await OpenClientCall(std::move(session), std::move(head), ex_);
}

}  // namespace quarl::grpctransport
