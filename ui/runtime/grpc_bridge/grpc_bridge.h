#pragma once

// gRPC calls as the loop sees them. A unary call is an awaitable of a `Task`: the answer (or the
// failure) comes back through `Loop::Post`, so the task resumes on the loop thread. A server stream
// becomes a `Subject` on the loop that its owner can cancel.
//
//   auto send = [stub](grpc::ClientContext* c, const Req* q, Resp* p, grpc_bridge::Done done) {
//     stub->async()->NotifyHandlerChange(c, q, p, std::move(done));
//   };
//   quarl::Result<Resp> r = co_await grpc_bridge::Unary<Resp>(send, Req{});
//
// Time-outs run on the loop's clock (a loop timer cancels the call), so tests move them with
// `FakeLoop::Advance` and a stalled server fails the call at the same moment in a test as in the
// program.

#include "common/errors/errors.h"
#include "ui/runtime/subject.h"
#include "ui/runtime/task.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_callback.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace corvane::grpc_bridge {

using Done = std::function<void(grpc::Status)>;

// How long a call waits for the core's answer, the connection included.
inline constexpr runtime::Duration kCallTimeout = std::chrono::seconds(3);

// The text of a failed status: "UNAVAILABLE: failed to connect" (the code's name, then the
// message when there is one).
std::string StatusText(const grpc::Status& status);
// The failure of a call: its text is `StatusText`, and it carries the status code (`CodeOf`).
quarl::Error StatusError(const grpc::Status& status);
// The status code a failure of a call carries; none for an error that came from elsewhere.
std::optional<grpc::StatusCode> CodeOf(const quarl::Error& error);

// gRPC 1.51 on Linux shares one completion queue among every channel and server of the callback
// API and tears it down when the last of them goes; one made again while the old queue's thread
// still drains aborts the process ("assertion failed: prior > 0"), which a stop and a start of the
// core in quick succession can do. This keeps one reference for the whole process. Any thread;
// the channels of this file call it, and so must a process that serves the callback API first.
void KeepCallbackQueue();

// A plain (no TLS) channel to the Unix-domain socket at `socket_path`: idle time-out 300 s, no
// keep-alive pings, the runtime's own user agent. Opening it connects nothing yet.
std::shared_ptr<grpc::Channel> OpenUnixChannel(const std::string& socket_path);

namespace detail {

template <class Resp>
struct UnaryState {
  grpc::ClientContext context;
  Resp response;
  grpc::Status status;
  bool timed_out = false;
  runtime::Timer deadline;
};

template <class Req, class Resp>
class UnaryAwaiter {
 public:
  static constexpr bool kResumesOnLoop = true;
  using Start = std::function<void(grpc::ClientContext*, const Req*, Resp*, Done)>;

  UnaryAwaiter(Start start, Req request, runtime::Duration timeout)
      : start_(std::move(start)),
        request_(std::make_shared<Req>(std::move(request))),
        timeout_(timeout) {}

  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    auto resume = runtime::detail::MakeResumption(h);
    runtime::Loop* loop = h.promise().loop;
    state_ = std::make_shared<UnaryState<Resp>>();
    std::weak_ptr<UnaryState<Resp>> weak = state_;
    state_->deadline = loop->After(timeout_, [weak] {
      if (auto s = weak.lock()) {
        s->timed_out = true;
        s->context.TryCancel();
      }
    });
    // The call's memory (context, request, response) is held by the completion, which gRPC runs
    // exactly once, so it outlives the call even when the task has gone. The completion reaches
    // the loop through its link: a loop that has gone by then drops it (and the task with it).
    auto state = state_;
    auto request = request_;
    std::shared_ptr<runtime::LoopLink> link = loop->Link();
    Done done = [link, resume, state, request](grpc::Status status) {
      link->Post([resume, state, status = std::move(status)]() mutable {
        state->status = std::move(status);
        state->deadline.Cancel();
        resume->Fire();
      });
    };
    start_(&state_->context, request_.get(), &state_->response, std::move(done));
  }
  quarl::Result<Resp> await_resume() {
    if (state_->timed_out && !state_->status.ok()) {
      return tl::unexpected(
          quarl::errors::New("DEADLINE_EXCEEDED: no answer from the core in time"));
    }
    if (!state_->status.ok()) return tl::unexpected(StatusError(state_->status));
    return std::move(state_->response);
  }

 private:
  Start start_;
  std::shared_ptr<Req> request_;
  runtime::Duration timeout_;
  std::shared_ptr<UnaryState<Resp>> state_;
};

}  // namespace detail

// `co_await Unary<Resp>(start, request)`: `start` begins the call on the stub's callback interface
// and hands it the completion.
template <class Resp, class Req, class StartFn>
detail::UnaryAwaiter<Req, Resp> Unary(StartFn start, Req request,
                                      runtime::Duration timeout = kCallTimeout) {
  return detail::UnaryAwaiter<Req, Resp>(std::move(start), std::move(request), timeout);
}

// One server stream. Its values and its end arrive on the loop through `Values()`; a failed end
// first sets `Failure()` and calls the error listeners. Cancelling (or destroying the stream) ends
// it quietly: nothing is delivered after it, neither value nor error nor end.
template <class T>
class ServerStream {
 public:
  ServerStream() = default;
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;
  ~ServerStream() { Cancel(); }

  runtime::Subject<T>& Values() { return values_; }
  sigc::connection OnError(sigc::slot<void(const quarl::Error&)> on_error) {
    return error_.connect(std::move(on_error));
  }
  const std::optional<quarl::Error>& Failure() const { return failure_; }

  // Loop thread.
  void Cancel() {
    if (!link_) return;
    link_->Cancel();
    link_.reset();
  }
  bool Active() const { return link_ != nullptr && !values_.IsClosed(); }

  // Shared by the loop side and the reactor (a gRPC thread).
  struct Link {
    std::mutex mu;
    grpc::ClientContext* context = nullptr;  // guarded by mu; cleared when the call is done
    bool cancelled = false;                  // loop thread
    ServerStream* stream = nullptr;          // loop thread; cleared on cancel

    void Cancel() {
      cancelled = true;
      stream = nullptr;
      std::lock_guard lock(mu);
      if (context) context->TryCancel();
    }
  };

  template <class Req, class StartFn>
  static std::unique_ptr<ServerStream> Open(runtime::Loop& loop, StartFn start, Req request);

  // A stream that no call feeds, for stand-ins of the core: its maker keeps the link and pushes
  // values and the end through it on the loop thread, as the reactor would. Once the reader has
  // cancelled or dropped the stream, pushes are dropped.
  static std::pair<std::unique_ptr<ServerStream>, std::shared_ptr<Link>> Scripted() {
    auto stream = std::make_unique<ServerStream<T>>();
    stream->link_ = std::make_shared<Link>();
    stream->link_->stream = stream.get();
    return {std::move(stream), stream->link_};
  }
  static void Push(Link& link, T value) {
    if (link.stream) link.stream->values_.Add(std::move(value));
  }
  // Ends the stream; a failure first reaches the error listeners, as a failed call's does.
  static void Finish(Link& link, std::optional<quarl::Error> failure) {
    ServerStream* s = link.stream;
    if (!s) return;
    if (failure) {
      s->failure_ = *failure;
      s->error_.emit(*s->failure_);
    }
    if (link.stream) link.stream->values_.Close();
  }

 private:
  class Reactor final : public ::grpc::ClientReadReactor<T> {
   public:
    Reactor(runtime::Loop& loop, std::shared_ptr<Link> link)
        : loop_(loop.Link()), link_(std::move(link)) {
      std::lock_guard lock(link_->mu);
      link_->context = &context_;
    }
    grpc::ClientContext* Context() { return &context_; }
    void Begin() {
      this->StartRead(&message_);
      this->StartCall();
    }
    void OnReadDone(bool ok) override {
      if (!ok) return;  // the end follows in OnDone
      auto link = link_;
      loop_->Post([link, message = std::move(message_)]() mutable {
        if (link->stream) link->stream->values_.Add(std::move(message));
      });
      message_ = T();
      this->StartRead(&message_);
    }
    void OnDone(const grpc::Status& status) override {
      {
        std::lock_guard lock(link_->mu);
        link_->context = nullptr;
      }
      auto link = link_;
      loop_->Post([link, status] {
        ServerStream* s = link->stream;
        if (!s) return;
        if (!status.ok()) {
          s->failure_ = StatusError(status);
          s->error_.emit(*s->failure_);
        }
        // The listener of the error may have cancelled the stream.
        if (link->stream) link->stream->values_.Close();
      });
      delete this;
    }

   private:
    // The stream may end after its loop: what arrives then is dropped.
    std::shared_ptr<runtime::LoopLink> loop_;
    std::shared_ptr<Link> link_;
    grpc::ClientContext context_;
    T message_;
  };

  runtime::Subject<T> values_;
  sigc::signal<void(const quarl::Error&)> error_;
  std::optional<quarl::Error> failure_;
  std::shared_ptr<Link> link_;
};

// Opens a server stream: `start` begins it on the stub's callback interface, as
// `stub->async()->Communicate(context, request, reactor)`.
template <class T>
template <class Req, class StartFn>
std::unique_ptr<ServerStream<T>> ServerStream<T>::Open(runtime::Loop& loop, StartFn start,
                                                       Req request) {
  auto stream = std::make_unique<ServerStream<T>>();
  stream->link_ = std::make_shared<Link>();
  stream->link_->stream = stream.get();
  auto* reactor = new Reactor(loop, stream->link_);  // deletes itself when the call is done
  // gRPC copies the request into the call before `start` returns.
  start(reactor->Context(), &request, reactor);
  reactor->Begin();
  return stream;
}

}  // namespace corvane::grpc_bridge
