// Batches of hostile datagrams (obfuscated ones and noise) through the Salamander wrapper's batch
// paths. A batch read over a socket that cuts each datagram to its slot, as the kernel does, hands
// back a subsequence of the datagrams, each deobfuscated whole with its sender, never more than its
// buffer holds, and every datagram that fits the smallest buffer among them. A batch write sends
// each datagram so that it deobfuscates as it was, up to the first one too large to carry, which
// fails the write.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "hysteria/extras/obfs/salamander.h"

namespace {

namespace asio = boost::asio;
namespace ep = quarl::quic::endpoint;
using Bytes = std::vector<uint8_t>;

class FakeSocket final : public ep::PacketConn {
 public:
  std::deque<Bytes> incoming;  // read as one batch, then an error
  std::vector<Bytes> sent;
  size_t batch_reads = 0;

  asio::awaitable<quarl::Result<size_t>> ReadFrom(quarl::quic::wire::MutableBytes,
                                                  ep::PeerAddress&) override {
    std::abort();  // the wrapper's batch read must use the socket's batch read
  }
  asio::awaitable<quarl::Result<size_t>> ReadBatch(
      std::span<const quarl::quic::wire::MutableBytes> bufs, std::span<size_t> lens,
      std::span<ep::PeerAddress> from) override {
    if (incoming.empty() || batch_reads++ > 0) co_return quarl::Err(quarl::errors::New("closed"));
    size_t n = 0;
    for (; n < bufs.size() && !incoming.empty(); ++n) {
      Bytes d = std::move(incoming.front());
      incoming.pop_front();
      lens[n] = std::min(d.size(), bufs[n].size());
      std::copy_n(d.begin(), lens[n], bufs[n].begin());
      from[n] = ep::PeerAddress(asio::ip::address_v4::loopback(), uint16_t(1000 + n));
    }
    co_return n;
  }
  asio::awaitable<quarl::Error> WriteTo(quarl::quic::wire::Bytes d,
                                        const ep::PeerAddress&) override {
    sent.emplace_back(d.begin(), d.end());
    co_return quarl::Error();
  }
  void Close() override {}
  ep::PeerAddress LocalAddress() const override { return {}; }
};

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  size_t Size() { return size_t(Byte()) << 8 | Byte(); }
};

asio::awaitable<void> Run(Input in) {
  const Bytes psk = {'f', 'u', 'z', 'z'};
  auto peer = std::move(*quarl::obfs::SalamanderObfuscator::New(psk));
  auto socket = std::make_shared<FakeSocket>();
  auto conn = std::move(*quarl::obfs::WrapPacketConnSalamander(socket, psk));

  // The read: up to 20 buffers of chosen sizes, up to 20 datagrams, each obfuscated (maybe with a
  // byte flipped) or raw bytes.
  const size_t nbufs = in.Byte() % 20 + 1;
  std::vector<Bytes> space(nbufs);
  std::vector<quarl::quic::wire::MutableBytes> bufs(nbufs);
  size_t smallest = SIZE_MAX;
  for (size_t i = 0; i < nbufs; ++i) {
    space[i].resize(in.Size() % 4000);
    bufs[i] = space[i];
    smallest = std::min(smallest, space[i].size());
  }
  // What each datagram deobfuscates to (Salamander cannot tell noise from a datagram: noise
  // comes out as noise, for QUIC to drop); those of 8 bytes or fewer carry nothing.
  std::vector<Bytes> plains;
  std::vector<bool> valid;
  for (size_t i = 0, count = in.Byte() % 21; i < count; ++i) {
    const uint8_t kind = in.Byte();
    Bytes d(in.Size() % 4100);
    for (auto& b : d) b = in.Byte();
    Bytes raw = d;
    if (kind & 1) {
      raw.resize(d.size() + 8);
      peer->Obfuscate(d, raw);
    }
    Bytes plain(raw.size() > 8 ? raw.size() - 8 : 0);
    valid.push_back(raw.size() > 8 && peer->Deobfuscate(raw, plain) == plain.size());
    plains.push_back(plain);
    socket->incoming.push_back(raw);
  }
  const size_t queued = socket->incoming.size();
  std::vector<size_t> lens(nbufs);
  std::vector<ep::PeerAddress> from(nbufs);
  auto got = co_await conn->ReadBatch(bufs, lens, from);
  if (got) {
    if (*got == 0 || *got > nbufs) std::abort();
    // Each result is the next valid datagram at or after the last one matched.
    size_t at = 0;
    for (size_t k = 0; k < *got; ++k) {
      if (lens[k] > space[k].size()) std::abort();
      bool matched = false;
      for (; at < std::min(queued, nbufs); ++at) {
        if (from[k].port() == 1000 + at) {
          if (!valid[at] || plains[at].size() != lens[k] ||
              std::memcmp(plains[at].data(), space[k].data(), lens[k]) != 0) {
            std::abort();
          }
          matched = true;
          ++at;
          break;
        }
        // Skipped: it must not have fitted the smallest buffer.
        if (valid[at] && plains[at].size() <= smallest) std::abort();
      }
      if (!matched) std::abort();
    }
    for (; at < std::min(queued, nbufs); ++at) {
      if (valid[at] && plains[at].size() <= smallest) std::abort();
    }
  } else {
    // Nothing usable came, in the one batch the socket had.
    for (size_t i = 0; i < std::min(queued, nbufs); ++i) {
      if (valid[i] && plains[i].size() <= smallest) std::abort();
    }
  }

  // The write: up to 80 datagrams, one possibly past the largest payload.
  std::vector<Bytes> out;
  size_t too_large = SIZE_MAX;
  for (size_t i = 0, count = in.Byte() % 81; i < count; ++i) {
    const uint8_t kind = in.Byte();
    size_t len = in.Size() % 3000;
    if (kind == 0xff && too_large == SIZE_MAX) {
      len = quarl::obfs::kMaxPlainDatagram + 1 + in.Byte();
      too_large = i;
    }
    out.emplace_back(len, kind);
  }
  std::vector<quarl::quic::wire::Bytes> views(out.begin(), out.end());
  quarl::Error err = co_await conn->WriteBatch(views, ep::PeerAddress());
  const size_t want_sent = std::min(too_large, out.size());
  if (bool(err) != (too_large != SIZE_MAX)) std::abort();
  if (socket->sent.size() != want_sent) std::abort();
  for (size_t i = 0; i < want_sent; ++i) {
    Bytes back(out[i].size());
    if (socket->sent[i].size() != out[i].size() + 8) std::abort();
    if (!out[i].empty() &&
        (peer->Deobfuscate(socket->sent[i], back) != out[i].size() || back != out[i])) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  asio::co_spawn(io, Run(Input{data, size}), asio::detached);
  io.run();
  return 0;
}
