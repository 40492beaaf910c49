// Hostile streams into the chunk readers: none may crash, read out of bounds, hang, keep a buffer
// or hand out data after reporting the end. The first byte picks the reader and its set-up, the
// second how the stream arrives (bytes per read, 0 for all at once); the rest is the stream.
//
// Most of what a real AEAD is given fails authentication at once, so besides AES-GCM the readers
// also run over an authenticator that accepts every message of at least its overhead: that lets
// the fuzzer reach the size, padding and large-chunk paths behind the tag check.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/buf/buffer.h"
#include "common/bytespool/bytespool.h"
#include "common/context/context.h"
#include "common/crypto/auth.h"
#include "common/crypto/chunk_stream.h"
#include "common/crypto/test_util.h"
#include "common/testutil/stepped_reader.h"

namespace {

using namespace quarl;
using namespace quarl::crypto;

// Accepts any message of at least 16 bytes; the last 16 stand for the tag.
class LaxAuthenticator : public Authenticator {
 public:
  int NonceSize() const override { return 12; }
  int Overhead() const override { return 16; }
  Result<std::span<std::byte>> Open(std::span<std::byte> dst,
                                    std::span<const std::byte> sealed) override {
    if (sealed.size() < 16) return Err(ErrOpen());
    const size_t n = sealed.size() - 16;
    if (dst.size() < n) std::abort();  // the reader must give room for the whole plaintext
    std::memmove(dst.data(), sealed.data(), n);
    return dst.first(n);
  }
  Result<std::span<std::byte>> Seal(std::span<std::byte>, std::span<const std::byte>) override {
    return Err(errors::New("not used"));
  }
};

std::shared_ptr<AEADAuthenticator> GcmAuth() {
  auto aead = NewAesGcm(std::vector<std::byte>(16, std::byte{0x42}));
  return std::make_shared<AEADAuthenticator>(*aead, GenerateInitialAEADNonce());
}

// Reads until an error. With `sticky_end`, data after the end marker is a finding.
template <class Read>
boost::asio::awaitable<void> Drain(Read read, bool sticky_end = false) {
  for (int i = 0; i < 100000; ++i) {
    Result<size_t> n = co_await read();
    if (!n) {
      if (n.error().Message().empty()) std::abort();
      if (sticky_end && n.error() == errors::Eof()) {
        // The end stays the end.
        Result<size_t> again = co_await read();
        if (again && *again > 0) std::abort();
      }
      co_return;
    }
  }
}

boost::asio::awaitable<void> Run(const uint8_t* data, size_t size) {
  const uint8_t mode = data[0];
  const size_t step = data[1] == 0 ? SIZE_MAX : data[1];
  auto src = std::make_shared<testutil::SteppedReader>(data + 2, size - 2, step);
  const auto transfer = (mode & 0x04) ? TransferType::kPacket : TransferType::kStream;
  std::shared_ptr<PaddingLengthGenerator> padding;
  if (mode & 0x08) padding = std::make_shared<testing::SteppedPadding>();

  if (mode & 0x20) {
    // The plain chunk stream, with or without a chunk limit.
    auto sizes = std::make_shared<PlainChunkSizeParser>();
    if (mode & 0x40) {
      ChunkStreamReaderIO r(sizes, src, mode & 0x80 ? 2 : 0);
      std::string p(size_t(mode & 0x10 ? 7 : 9000), '\0');
      co_await Drain([&] { return r.Read(std::as_writable_bytes(std::span(p))); });
    } else {
      auto r = NewChunkStreamReaderWithChunkCount(sizes, src, mode & 0x80 ? 2 : 0);
      co_await Drain([&]() -> boost::asio::awaitable<Result<size_t>> {
        auto mb = co_await r->ReadMultiBuffer();
        if (!mb) co_return Err(mb.error());
        co_return size_t(mb->Len());
      });
    }
    co_return;
  }

  std::shared_ptr<Authenticator> auth;
  std::shared_ptr<ChunkSizeDecoder> sizes;
  switch (mode & 0x03) {
    case 0:
      auth = std::make_shared<LaxAuthenticator>();
      sizes = std::make_shared<PlainChunkSizeParser>();
      break;
    case 1:
      auth = GcmAuth();
      sizes = std::make_shared<PlainChunkSizeParser>();
      break;
    case 2: {
      auto gcm = GcmAuth();
      auth = gcm;
      sizes = std::make_shared<AEADChunkSizeParser>(gcm);
      break;
    }
    case 3:
      auth = std::make_shared<LaxAuthenticator>();
      sizes = std::make_shared<AEADChunkSizeParser>(GcmAuth());
      break;
  }
  if (mode & 0x10) {
    auto r = NewAuthenticationReaderIO(auth, sizes, src, transfer, padding);
    std::string p(size_t(mode & 0x80 ? 5 : 10000), '\0');
    co_await Drain([&] { return r->Read(std::as_writable_bytes(std::span(p))); }, true);
  } else {
    auto r = NewAuthenticationReader(Context(), auth, sizes, src, transfer, padding);
    co_await Drain(
        [&]() -> boost::asio::awaitable<Result<size_t>> {
          auto mb = co_await r->ReadMultiBuffer();
          if (!mb) co_return Err(mb.error());
          if (mb->IsEmpty()) std::abort();  // a successful read brings data
          co_return size_t(mb->Len());
        },
        true);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int64_t live = buf::LiveCount();
  const int64_t pool_live = bytespool::GetStats().live;
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, Run(data, size), boost::asio::detached);
    io.run();
  }
  // Every buffer and byte-pool block taken for the stream went back.
  if (buf::LiveCount() != live || bytespool::GetStats().live != pool_live) std::abort();
  return 0;
}
