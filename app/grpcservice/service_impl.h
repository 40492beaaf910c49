#pragma once

// Templates of the service shared by its source files.

#include "app/grpcservice/service.h"

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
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
  if (core_ != nullptr) {
    co_return co_await boost::asio::co_spawn(core_->Blocking(), std::move(body),
                                             boost::asio::use_awaitable);
  }
  co_return co_await boost::asio::co_spawn(task::BlockingPool(), std::move(body),
                                           boost::asio::use_awaitable);
}

template <class Fn>
boost::asio::awaitable<Error> GrpcService::OffCore(Fn fn) {
  using Done =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Error)>;
  auto done = std::make_shared<Done>(co_await boost::asio::this_coro::executor, 1);
  std::thread t([done, fn = std::move(fn)]() mutable {
    Error err = fn();
    done->try_send(boost::system::error_code(), std::move(err));
  });
  auto [ec, err] = co_await done->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  t.join();
  co_return ec ? errors::New(ec.message()) : err;
}

template <class Fn>
grpc::ServerUnaryReactor* GrpcService::OffCoreUnary(grpc::CallbackServerContext* ctx, Fn fn) {
  auto body = [this, fn = std::move(fn)](Context) mutable -> boost::asio::awaitable<Error> {
    co_return co_await OffCore(std::move(fn));
  };
  return bridge_.Unary(ctx, std::move(body));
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
