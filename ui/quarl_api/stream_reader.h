#pragma once

// A server stream read one value at a time: a holder that must finish with each answer (write it,
// tell the core) before it takes the next awaits `Next` in a loop, where a `Subject` would hand it
// the next value in the middle of the last one. `QueuedStreamReader` keeps what arrives until it
// is asked for; it is also what tests hand out as the stream of a fake. Loop thread only.

#include "common/errors/errors.h"
#include "ui/runtime/completion.h"
#include "ui/runtime/grpc_bridge/grpc_bridge.h"
#include "ui/runtime/task.h"

#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace corvane::quarl_api {

template <class T>
class StreamReader {
 public:
  virtual ~StreamReader() = default;
  // The next value; none once the stream has ended well; its failure once it has failed (values
  // that came before the failure are read first).
  virtual runtime::Task<quarl::Result<std::optional<T>>> Next() = 0;
  // Ends the call now: a pending `Next` and every later one see the end of the stream (values
  // not read yet are dropped), so a listener waiting on it is resumed rather than left hanging.
  virtual void Cancel() = 0;
};

template <class T>
class QueuedStreamReader : public StreamReader<T> {
 public:
  explicit QueuedStreamReader(runtime::Loop& loop) : loop_(loop) {}

  // The producer's side; nothing counts after End or Fail.
  void Push(T value) {
    if (ended_) return;
    queue_.push_back(std::move(value));
    Wake();
  }
  void End() {
    if (ended_) return;
    ended_ = true;
    Wake();
  }
  void Fail(quarl::Error error) {
    if (ended_) return;
    failure_ = std::move(error);
    ended_ = true;
    Wake();
  }

  void Cancel() override {
    queue_.clear();
    failure_.reset();
    ended_ = true;
    Wake();
  }

  runtime::Task<quarl::Result<std::optional<T>>> Next() override {
    while (queue_.empty() && !ended_) {
      runtime::Completion<bool> arrived(loop_);
      waiter_ = arrived;
      co_await arrived.Wait();
    }
    if (!queue_.empty()) {
      T value = std::move(queue_.front());
      queue_.pop_front();
      co_return std::optional<T>(std::move(value));
    }
    if (failure_) co_return quarl::Err(*failure_);
    co_return std::optional<T>();
  }

 private:
  void Wake() {
    if (waiter_) {
      auto w = std::move(*waiter_);
      waiter_.reset();
      w.Complete(true);
    }
  }

  runtime::Loop& loop_;
  std::deque<T> queue_;
  bool ended_ = false;
  std::optional<quarl::Error> failure_;
  std::optional<runtime::Completion<bool>> waiter_;
};

// Reads a gRPC server stream; destroying the reader cancels the call.
template <class T>
class ServerStreamReader final : public QueuedStreamReader<T> {
 public:
  ServerStreamReader(runtime::Loop& loop, std::unique_ptr<grpc_bridge::ServerStream<T>> stream)
      : QueuedStreamReader<T>(loop), stream_(std::move(stream)) {
    values_ = stream_->Values().Listen([this](const T& v) { this->Push(v); });
    error_ = stream_->OnError([this](const quarl::Error& e) { this->Fail(e); });
    done_ = stream_->Values().OnDone([this] { this->End(); });
  }
  void Cancel() override {
    stream_->Cancel();
    QueuedStreamReader<T>::Cancel();
  }
  ~ServerStreamReader() override {
    values_.disconnect();
    error_.disconnect();
    done_.disconnect();
  }

 private:
  std::unique_ptr<grpc_bridge::ServerStream<T>> stream_;
  sigc::connection values_, error_, done_;
};

}  // namespace corvane::quarl_api
