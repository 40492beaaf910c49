#pragma once

// The one place where gRPC's callback threads meet the core. A gRPC thread only makes a reactor
// and posts the call's body as a task onto the core's executor; the body runs there (or on the
// core's blocking pool, where it hands blocking work), and its end finishes the call. Stream
// writes are started from the core and their completions come back through a channel that
// resumes the writing task on its own executor. No gRPC thread ever waits on the core.
//
// Lifetime: gRPC owns each reactor until it calls OnDone; the body's task touches the reactor
// only until it has called Finish, which is the last thing it does with it. The bridge counts
// the bodies still running, so that the service's close can wait for the last one.

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/task/task.h"

#include <grpcpp/grpcpp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace quarl::grpcservice {

// An error that the call's status reports as INVALID_ARGUMENT (others report UNKNOWN).
extern const errors::Kind InvalidArgument;
// The status of an RPC that ended with `err` (OK for none).
grpc::Status ToStatus(const Error& err);
// "failed to send message": a stream write that the client did not take.
const Error& ErrSendFailed();
// "stream closed": a write on a stream whose call has ended.
const Error& ErrStreamClosed();

// The bodies in progress.
class CallCount {
 public:
  void Add();
  void Done();
  // Whether none is running; waits up to `bound` for that.
  bool WaitIdle(std::chrono::milliseconds bound);
  int64_t Running() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t running_ = 0;
};

// The send side of a server stream, shared by the call's body and whoever else sends on it.
// Sends are serialized: one message is on its way at a time.
template <class Msg>
class Stream {
 public:
  Stream(task::Executor ex, Context ctx, context::CancelFunc cancel)
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)), token_(ex, 1), written_(ex, 1) {
    token_.try_send(boost::system::error_code{});
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Cancelled when the client ends the call or goes away, or the server cancels it.
  const Context& Ctx() const { return ctx_; }

  boost::asio::awaitable<Error> Send(Msg msg) {
    co_await token_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (finished_ || call_ == nullptr) {
      token_.try_send(boost::system::error_code{});
      co_return ErrStreamClosed();
    }
    msg_ = std::move(msg);
    call_->StartWrite(&msg_);
    auto [ec, ok] =
        co_await written_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    token_.try_send(boost::system::error_code{});
    if (ec || !ok) co_return ErrSendFailed();
    co_return Error();
  }

  // Ends the call once the write in progress is over; later sends fail.
  boost::asio::awaitable<void> Finish(grpc::Status status) {
    co_await token_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    grpc::ServerWriteReactor<Msg>* call = call_;
    finished_ = true;
    call_ = nullptr;
    token_.try_send(boost::system::error_code{});
    if (call != nullptr) call->Finish(std::move(status));
    cancel_();
  }

  // From the reactor, on gRPC's threads.
  void Bind(grpc::ServerWriteReactor<Msg>* call) { call_ = call; }
  void WriteDone(bool ok) { written_.try_send(boost::system::error_code{}, ok); }
  void Cancel() { cancel_(); }

 private:
  using Token = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  using Written =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

  const Context ctx_;
  const context::CancelFunc cancel_;
  // Holding the one token is the right to write; both fields below are read and written only by
  // its holder.
  Token token_;
  bool finished_ = false;
  grpc::ServerWriteReactor<Msg>* call_ = nullptr;
  Msg msg_;
  Written written_;
};

template <class Msg>
using StreamPtr = std::shared_ptr<Stream<Msg>>;

class Bridge {
 public:
  // Every call's context derives from `base`: cancelling it ends them all.
  Bridge(task::Executor ex, std::shared_ptr<CallCount> count, Context base)
      : ex_(std::move(ex)), count_(std::move(count)), base_(std::move(base)) {}

  const task::Executor& Executor() const { return ex_; }

  // A unary call: `body(ctx)` (returning awaitable<Error>, writing the response itself) runs as a
  // task on the core's executor; its error is the call's status.
  template <class Body>
  grpc::ServerUnaryReactor* Unary(grpc::CallbackServerContext*, Body body) {
    auto [ctx, cancel] = context::WithCancel(base_);
    auto* call = new UnaryCall(cancel);
    count_->Add();
    task::Spawn(
        ex_,
        [call, body = std::move(body), ctx = ctx, cancel = cancel,
         count = count_]() mutable -> boost::asio::awaitable<void> {
          grpc::Status status;
          try {
            Error err = co_await body(ctx);
            status = ToStatus(err);
          } catch (const std::exception& e) {
            status = grpc::Status(grpc::StatusCode::INTERNAL, e.what());
          }
          call->Finish(std::move(status));
          cancel();
          count->Done();
        },
        "grpc call");
    return call;
  }

  // A server stream: `body(stream)` (returning awaitable<Error>) runs as a task on the core's
  // executor; when it returns the call ends with its error as the status.
  template <class Msg, class Body>
  grpc::ServerWriteReactor<Msg>* ServerStream(grpc::CallbackServerContext*, Body body) {
    auto [ctx, cancel] = context::WithCancel(base_);
    auto stream = std::make_shared<Stream<Msg>>(ex_, ctx, cancel);
    auto* call = new StreamCall<Msg>(stream);
    stream->Bind(call);
    count_->Add();
    task::Spawn(
        ex_,
        [stream, body = std::move(body), count = count_]() mutable -> boost::asio::awaitable<void> {
          grpc::Status status;
          try {
            Error err = co_await body(stream);
            status = ToStatus(err);
          } catch (const std::exception& e) {
            status = grpc::Status(grpc::StatusCode::INTERNAL, e.what());
          }
          co_await stream->Finish(std::move(status));
          count->Done();
        },
        "grpc stream");
    return call;
  }

 private:
  class UnaryCall final : public grpc::ServerUnaryReactor {
   public:
    explicit UnaryCall(context::CancelFunc cancel) : cancel_(std::move(cancel)) {}
    void OnCancel() override { cancel_(); }
    void OnDone() override { delete this; }

   private:
    const context::CancelFunc cancel_;
  };

  template <class Msg>
  class StreamCall final : public grpc::ServerWriteReactor<Msg> {
   public:
    explicit StreamCall(std::shared_ptr<Stream<Msg>> s) : s_(std::move(s)) {}
    void OnWriteDone(bool ok) override { s_->WriteDone(ok); }
    void OnCancel() override { s_->Cancel(); }
    void OnDone() override { delete this; }

   private:
    const std::shared_ptr<Stream<Msg>> s_;
  };

  const task::Executor ex_;
  const std::shared_ptr<CallCount> count_;
  const Context base_;
};

}  // namespace quarl::grpcservice
