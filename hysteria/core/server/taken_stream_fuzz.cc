// The server's TCP request reader on a taken stream, as HTTP/3 hands the stream over: the frame
// type in an encoding of 1 to 8 bytes, some of the bytes after it read ahead (FIN possibly among
// them), the rest arriving in pieces of a chosen size, and then FIN or a reset. The request read
// through the taken stream is the one read from the same bytes in one piece, and what follows it
// reaches the relay whole: not a byte lost, repeated or taken from the frame type.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "common/testutil/stepped_reader.h"
#include "hysteria/core/hyprotocol/protocol.h"
#include "hysteria/core/server/taken_stream.h"

namespace {

namespace asio = boost::asio;
namespace hy = quarl::hyprotocol;
namespace hs = quarl::hysteria2::server;
using Bytes = std::vector<uint8_t>;

// The stream after the bytes read ahead: pieces of `step`, then FIN or a reset.
struct Stream {
  const uint8_t* p;
  size_t n;
  size_t step;
  std::optional<uint64_t> reset;
  std::optional<uint64_t> reset_code;
  size_t handed = 0;
  asio::awaitable<quarl::Result<size_t>> Read(std::span<uint8_t> out) {
    if (handed == n) {
      if (!reset) co_return size_t{0};
      reset_code = reset;
      co_return quarl::Err(quarl::quic::streams::ErrStreamReset());
    }
    size_t k = std::min({out.size(), step, n - handed});
    std::memcpy(out.data(), p + handed, k);
    handed += k;
    co_return k;
  }
  std::optional<uint64_t> ResetCode() const { return reset_code; }
  asio::awaitable<quarl::Error> Write(std::span<const uint8_t>) { co_return quarl::Error(); }
  quarl::Error CloseWrite() { return quarl::Error(); }
  quarl::Error Close() { return quarl::Error(); }
  void SetReadDeadline(quarl::clock::TimePoint) {}
  void SetWriteDeadline(quarl::clock::TimePoint) {}
};

// 0x401 in 2, 4 or 8 bytes (its shortest form is two).
Bytes FrameType(uint8_t form) {
  switch (form % 3) {
    case 0:
      return {0x44, 0x01};
    case 1:
      return {0x80, 0x00, 0x04, 0x01};
    default:
      return {0xc0, 0, 0, 0, 0, 0, 0x04, 0x01};
  }
}

// Reads everything left; whether the end was a clean one.
asio::awaitable<bool> Rest(quarl::buf::ByteReader& r, std::string& out) {
  for (;;) {
    std::array<std::byte, 257> buf;
    auto n = co_await r.Read(buf);
    if (!n) co_return quarl::errors::Is(n.error(), quarl::errors::Eof());
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

asio::awaitable<void> Run(const uint8_t* data, size_t size) {
  const uint8_t form = data[0], ahead_byte = data[1], step = data[2] % 32 + 1, end = data[3];
  data += 4;
  size -= 4;
  // The bytes after the frame type: `ahead` of them read ahead, the rest in the stream.
  const size_t ahead = std::min<size_t>(ahead_byte, size);
  const bool fin_in_head = (end & 3) == 0 && ahead == size;
  Bytes head = FrameType(form);
  head.insert(head.end(), data, data + ahead);
  auto s = std::make_shared<Stream>(Stream{data + ahead, size - ahead, step, std::nullopt, {}});
  if ((end & 3) == 2) s->reset = 0;
  if ((end & 3) == 3) s->reset = 0x101;
  const bool clean_end = (end & 3) != 3;
  hs::TakenStreamOf<Stream> taken(s, hs::AfterFrameType(std::move(head)), fin_in_head, {}, {});

  quarl::testutil::SteppedReader whole(data, size, size == 0 ? 1 : size);
  auto want = co_await hy::ReadTCPRequest(whole);
  auto got = co_await hy::ReadTCPRequest(taken);
  if (bool(want) != bool(got)) std::abort();
  if (!got) co_return;
  if (*got != *want) std::abort();
  std::string rest;
  const bool clean = co_await Rest(taken, rest);
  // Bytes the relay gets: exactly those after the request, then the end the stream had.
  const std::string want_rest(reinterpret_cast<const char*>(data) + whole.Pos(),
                              size - whole.Pos());
  if (rest != want_rest) std::abort();
  if (clean != (clean_end || fin_in_head)) std::abort();
  if (s->handed > s->n) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  asio::io_context io;
  asio::co_spawn(io, Run(data, size), asio::detached);
  io.run();
  return 0;
}
