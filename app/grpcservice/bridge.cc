#include "app/grpcservice/bridge.h"

namespace quarl::grpcservice {

const errors::Kind InvalidArgument("invalid argument");

grpc::Status ToStatus(const Error& err) {
  if (!err) return grpc::Status::OK;
  if (InvalidArgument.Of(err)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, err.Message());
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

const Error& ErrSendFailed() {
  static const Error e = errors::New("failed to send message");
  return e;
}

const Error& ErrStreamClosed() {
  static const Error e = errors::New("stream closed");
  return e;
}

void CallCount::Add() {
  std::lock_guard lock(mu_);
  ++running_;
}

void CallCount::Done() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) cv_.notify_all();
}

bool CallCount::WaitIdle(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [this] { return running_ == 0; });
}

int64_t CallCount::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace quarl::grpcservice
