#pragma once

// Helpers for tests of stream code: run a coroutine to its end on a fresh io_context, and make
// buffers from text.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <string>
#include <string_view>

#include "common/buf/multi_buffer.h"

namespace quarl::buf::testing {

// Runs `make()` (returning an awaitable) on its own io_context until everything on it is done and
// returns the coroutine's value; an exception in the coroutine is thrown here.
template <class F>
auto Run(F make) {
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(ctx, make(), boost::asio::use_future);
  ctx.run();
  return fut.get();
}

inline Buffer BufferOf(std::string_view s) {
  Buffer b = Buffer::NewForMinWritable(int32_t(s.size()));
  b.Write(std::as_bytes(std::span(s.data(), s.size())));
  return b;
}

inline MultiBuffer MbOf(std::initializer_list<std::string_view> parts) {
  MultiBuffer mb;
  for (auto p : parts) mb.PushBack(BufferOf(p));
  return mb;
}

inline std::string StringOf(const Buffer& b) {
  auto s = b.Bytes();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

inline std::string StringOf(const MultiBuffer& mb) {
  std::string out;
  for (const Buffer& b : mb) out += StringOf(b);
  return out;
}

inline std::span<const std::byte> BytesOf(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

}  // namespace quarl::buf::testing
