// Feeds the upload queue packets in random orders and sizes, with repeats and gaps, read in random
// chunks: what comes out must be the upload in sequence, cut short only by the queue's own errors.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "transport/protocols/splithttp/upload_queue.h"

namespace {

namespace asio = boost::asio;
using quarl::splithttp::Packet;
using quarl::splithttp::UploadQueue;

constexpr size_t kSeqs = 64;

std::byte ByteOf(uint64_t seq, size_t i) { return static_cast<std::byte>(seq * 7 + i); }

// Runs what is ready until nothing is; waits still pending stay so.
void RunIdle(asio::io_context& io) {
  for (int i = 0; i < 100000; ++i) {
    io.restart();
    if (io.poll() == 0) return;
  }
  __builtin_trap();  // the queue and its users keep waking each other
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 + kSeqs) return 0;
  size_t capacity = 1 + data[0] % 8;
  size_t chunk = 1 + data[1] % 32;
  size_t lengths[kSeqs];
  for (size_t s = 0; s < kSeqs; ++s) lengths[s] = data[2 + s] % 40;
  std::vector<uint64_t> order;
  for (size_t i = 2 + kSeqs; i < size && order.size() < 512; ++i) order.push_back(data[i] % kSeqs);

  std::vector<std::byte> want;
  for (uint64_t s = 0; s < kSeqs; ++s) {
    for (size_t i = 0; i < lengths[s]; ++i) want.push_back(ByteOf(s, i));
  }

  asio::io_context io;
  UploadQueue q(capacity);
  std::vector<std::byte> got;
  bool read_done = false;
  std::string read_error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::byte> buf(chunk);
        while (true) {
          auto n = co_await q.Read(buf);
          if (!n) {
            read_error = n.error().Message();
            break;
          }
          if (*n == 0 || *n > buf.size()) __builtin_trap();
          got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
        }
        read_done = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (uint64_t s : order) {
          Packet p;
          p.seq = s;
          for (size_t i = 0; i < lengths[s]; ++i) p.payload.push_back(ByteOf(s, i));
          quarl::Error e = co_await q.Push(std::move(p));
          if (e) break;
        }
      },
      asio::detached);
  RunIdle(io);
  // Every push either went in or waits for room the reader will never make (it failed).
  q.Close();
  RunIdle(io);

  if (!read_done) __builtin_trap();
  if (read_error != "packet queue is too large" && read_error != quarl::errors::Eof().Message()) {
    __builtin_trap();
  }
  if (got.size() > want.size() || !std::equal(got.begin(), got.end(), want.begin())) {
    __builtin_trap();
  }
  return 0;
}
