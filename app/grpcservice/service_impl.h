#pragma once

// Templates of the service shared by its source files.

#include "app/grpcservice/service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarl::grpcservice {

template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> GrpcService::Blocking(Fn fn) {
  using T = std::invoke_result_t<Fn&>;
  auto body = [f = std::move(fn)]() mutable -> boost::asio::awaitable<T> {
    if constexpr (std::is_void_v<T>) {
      f();
      co_return;
    } else {
      co_return f();
    }
  };
  task::Executor pool = core_ != nullptr ? core_->Blocking() : task::BlockingOf(ex_);
  co_return co_await boost::asio::co_spawn(pool, std::move(body), boost::asio::use_awaitable);
}

template <class Fn>
grpc::ServerUnaryReactor* GrpcService::BlockingUnary(grpc::CallbackServerContext* ctx, Fn fn) {
  auto body = [this, fn = std::move(fn)](Context) mutable -> boost::asio::awaitable<Error> {
    co_return co_await Blocking(std::move(fn));
  };
  return bridge_.Unary(ctx, std::move(body));
}

template <class Fn>
grpc::ServerUnaryReactor* GrpcService::InlineUnary(grpc::CallbackServerContext* ctx, Fn fn) {
  auto body = [fn = std::move(fn)](Context) mutable -> boost::asio::awaitable<Error> {
    co_return fn();
  };
  return bridge_.Unary(ctx, std::move(body));
}

template <class Fn>
void GrpcService::Background(Fn fn, const char* name) {
  count_->Add();
  task::Spawn(
      ex_,
      [fn = std::move(fn), count = count_]() mutable -> boost::asio::awaitable<void> {
        try {
          co_await fn();
        } catch (...) {
          count->Done();
          throw;
        }
        count->Done();
      },
      name);
}

}  // namespace quarl::grpcservice
