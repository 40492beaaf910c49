// Chunk sealing and opening beside raw OpenSSL EVP on the same amount of data. The chunk figures
// include everything a stream pays per write or read: the pooled buffers, the size field, the
// nonce, the hand-over to the next writer, and on reading the pull from the BufferedReader (whose
// source lends its bytes, as a socket read would have filled them). Payload sizes: 1 KiB, one full
// chunk (8114 bytes: 8132 on the wire, the largest a writer builds with a 2-byte size field), and
// 16 KiB (two full chunks and a small one). "chunks" is how many chunks one write or read carries:
// 1, or 8 full chunks as on a busy connection, where the per-call costs are shared.

#include <benchmark/benchmark.h>
#include <gcrypt.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstring>
#include <vector>

#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/context/context.h"
#include "common/crypto/auth.h"

namespace quarl::crypto {
namespace {

enum CipherArg { kGcm = 0, kChacha = 1, kGcm256 = 2 };

std::shared_ptr<AEAD> MakeAead(int64_t which) {
  return which == kGcm ? *NewAesGcm(std::vector<std::byte>(16, std::byte{1}))
                       : *NewChacha20Poly1305(std::vector<std::byte>(32, std::byte{1}));
}

size_t KeySize(int64_t which) { return which == kGcm ? 16 : 32; }

// The same nonce every time: a benchmark replays one sealed stream, which a real peer never does.
BytesGenerator FixedNonce() {
  auto nonce = std::make_shared<std::vector<std::byte>>(12);
  return [nonce]() -> std::span<const std::byte> { return *nonce; };
}

// Runs `body` as one coroutine to its end: the benchmark loop itself runs inside it, so what is
// measured per iteration is the stream call, not the start of a coroutine from plain code.
template <class F>
void RunLoop(F body) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, body(), boost::asio::detached);
  io.run();
}

// The raw benchmarks take {cipher, bytes, ad}: a message of `bytes` with `ad` bytes of additional
// data (5, a TLS record's header, or none), sealed or opened again and again under one key.

// ---- raw EVP: one context, re-keyed never, a new nonce per message ----

void RawEvp(benchmark::State& state, bool seal) {
  const size_t n = size_t(state.range(1));
  const int ad_len = int(state.range(2));
  static constexpr const char* kNames[] = {"AES-128-GCM", "ChaCha20-Poly1305", "AES-256-GCM"};
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, kNames[state.range(0)], nullptr);
  std::vector<unsigned char> key(KeySize(state.range(0)), 1), nonce(12, 0), ad(size_t(ad_len), 3);
  std::vector<unsigned char> in(n + 16, 7), out(n + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex2(ctx, cipher, key.data(), nullptr, 1, nullptr);
  int len = 0;
  // A valid sealed message for the opening run.
  EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr);
  if (ad_len > 0) EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), ad_len);
  EVP_CipherUpdate(ctx, in.data(), &len, in.data(), int(n));
  EVP_CipherFinal_ex(ctx, in.data() + n, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, in.data() + n);
  for (auto _ : state) {
    EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), seal ? 1 : 0, nullptr);
    if (ad_len > 0) EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), ad_len);
    if (seal) {
      EVP_CipherUpdate(ctx, out.data(), &len, in.data(), int(n));
      EVP_CipherFinal_ex(ctx, out.data() + n, &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + n);
    } else {
      EVP_CipherUpdate(ctx, out.data(), &len, in.data(), int(n));
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, in.data() + n);
      if (EVP_CipherFinal_ex(ctx, out.data() + n, &len) != 1) state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_RawEvpSeal(benchmark::State& state) { RawEvp(state, true); }
void BM_RawEvpOpen(benchmark::State& state) { RawEvp(state, false); }

// ---- raw libgcrypt, beside BM_RawEvp at the same sizes: the figures that choose the library
// each AEAD runs on ----

void RawGcrypt(benchmark::State& state, bool seal) {
  const size_t n = size_t(state.range(1));
  const size_t ad_len = size_t(state.range(2));
  if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
    state.SkipWithError("libgcrypt too old");
    return;
  }
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  gcry_cipher_hd_t h = nullptr;
  const bool chacha = state.range(0) == kChacha;
  std::vector<unsigned char> key(KeySize(state.range(0)), 1), nonce(12, 0), tag(16), ad(ad_len, 3);
  const int algo = chacha                      ? GCRY_CIPHER_CHACHA20
                   : state.range(0) == kGcm256 ? GCRY_CIPHER_AES256
                                               : GCRY_CIPHER_AES128;
  if (gcry_cipher_open(&h, algo, chacha ? GCRY_CIPHER_MODE_POLY1305 : GCRY_CIPHER_MODE_GCM, 0) !=
          0 ||
      gcry_cipher_setkey(h, key.data(), key.size()) != 0) {
    state.SkipWithError("libgcrypt refuses the cipher");
    return;
  }
  std::vector<unsigned char> in(n + 16, 7), out(n + 16);
  // A valid sealed message for the opening run.
  gcry_cipher_setiv(h, nonce.data(), nonce.size());
  if (ad_len > 0) gcry_cipher_authenticate(h, ad.data(), ad_len);
  gcry_cipher_encrypt(h, in.data(), n, nullptr, 0);
  gcry_cipher_gettag(h, in.data() + n, 16);
  for (auto _ : state) {
    gcry_cipher_reset(h);
    gcry_cipher_setiv(h, nonce.data(), nonce.size());
    if (ad_len > 0) gcry_cipher_authenticate(h, ad.data(), ad_len);
    if (seal) {
      gcry_cipher_encrypt(h, out.data(), n, in.data(), n);
      gcry_cipher_gettag(h, out.data() + n, 16);
    } else {
      gcry_cipher_decrypt(h, out.data(), n, in.data(), n);
      if (gcry_cipher_checktag(h, in.data() + n, 16) != 0) state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  gcry_cipher_close(h);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_RawGcryptSeal(benchmark::State& state) { RawGcrypt(state, true); }
void BM_RawGcryptOpen(benchmark::State& state) { RawGcrypt(state, false); }

// ---- AES-GCM through this library's AEAD on each backend: what a stream or a record layer pays
// per message, the library's per-call costs included ----

void AesGcmAead(benchmark::State& state, bool seal) {
  constexpr AesGcmBackend kBackends[] = {AesGcmBackend::kOpenssl, AesGcmBackend::kGcrypt,
                                         AesGcmBackend::kGcryptGhash};
  const auto backend = kBackends[state.range(0)];
  const size_t n = size_t(state.range(2));
  std::vector<std::byte> ad(size_t(state.range(3)), std::byte{3}), nonce(12);
  auto aead = NewAesGcmOn(backend, std::vector<std::byte>(size_t(state.range(1)), std::byte{1}));
  if (!aead) {
    state.SkipWithError(aead.error().Message().c_str());
    return;
  }
  std::vector<std::byte> in(n + 16, std::byte{7}), out(n + 16);
  (void)(*aead)->Seal(in, nonce, std::span(in).first(n), ad);
  for (auto _ : state) {
    if (seal) {
      if (!(*aead)->Seal(out, nonce, std::span(in).first(n), ad)) state.SkipWithError("seal");
    } else {
      if (!(*aead)->Open(out, nonce, in, ad)) state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_AesGcmSeal(benchmark::State& state) { AesGcmAead(state, true); }
void BM_AesGcmOpen(benchmark::State& state) { AesGcmAead(state, false); }

// ---- chunk streams ----

// Keeps the last write's chunks so that the reading run can replay them.
class KeepWriter : public buf::Writer {
 public:
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    if (keep) kept = std::move(mb);
    co_return Error();  // otherwise released here, as a socket writer would once sent
  }
  bool keep = false;
  buf::MultiBuffer kept;
};

buf::MultiBuffer Payload(size_t n) {
  // Pooled buffers as a reader hands them on; their bytes are whatever the pool held.
  buf::MultiBuffer mb;
  while (n > 0) {
    buf::Buffer b = buf::Buffer::New();
    const int32_t k = int32_t(std::min<size_t>(n, buf::kWritable));
    b.Extend(k);
    mb.PushBack(std::move(b));
    n -= size_t(k);
  }
  return mb;
}

void BM_ChunkSeal(benchmark::State& state) {
  const size_t n = size_t(state.range(1)) * size_t(state.range(2));
  auto auth = std::make_shared<AEADAuthenticator>(MakeAead(state.range(0)), FixedNonce());
  auto out = std::make_shared<KeepWriter>();
  AuthenticationWriter w(auth, std::make_shared<PlainChunkSizeParser>(), out,
                         TransferType::kStream);
  RunLoop([&]() -> boost::asio::awaitable<void> {
    for (auto _ : state) {
      if (Error e = co_await w.WriteMultiBuffer(Payload(n))) state.SkipWithError("write failed");
    }
  });
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

// Hands out the same wire again and again, as if a socket had just read it: the bytes are lent,
// not copied, since filling a buffer is the socket's cost, not the stream's. The last chunk ends
// with the lent buffer and is opened where it lies, so the last `tail` bytes (the largest chunk)
// are put back before each lending.
class ReplayReader : public buf::Reader {
 public:
  ReplayReader(std::vector<std::byte> wire, size_t tail)
      : wire_(wire), pristine_(std::move(wire)), tail_(std::min(tail, wire_.size())) {}
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    std::memcpy(wire_.data() + wire_.size() - tail_, pristine_.data() + wire_.size() - tail_,
                tail_);
    co_return buf::MultiBuffer(buf::Buffer::FromBytes(wire_));
  }

 private:
  std::vector<std::byte> wire_;
  std::vector<std::byte> pristine_;
  size_t tail_;
};

// The wire that one write of `n` payload bytes through `w` puts out; `keep` is w's writer.
std::vector<std::byte> WireOfOneWrite(AuthenticationWriter& w, KeepWriter& keep, size_t n) {
  RunLoop([&]() -> boost::asio::awaitable<void> { co_await w.WriteMultiBuffer(Payload(n)); });
  std::vector<std::byte> wire(size_t(keep.kept.Len()));
  keep.kept.Copy(wire);
  keep.kept.Release();
  return wire;
}

// Opens `n` payload bytes from `r` each iteration: one replayed write may take more than one
// read when it has more than 16 chunks.
void OpenEachIteration(benchmark::State& state, AuthenticationReader& r, size_t n) {
  RunLoop([&]() -> boost::asio::awaitable<void> {
    for (auto _ : state) {
      for (size_t have = 0; have < n;) {
        auto mb = co_await r.ReadMultiBuffer();
        if (!mb) {
          state.SkipWithError("read failed");
          co_return;
        }
        have += size_t(mb->Len());
      }
    }
  });
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_ChunkOpen(benchmark::State& state) {
  const size_t n = size_t(state.range(1)) * size_t(state.range(2));
  auto aead = MakeAead(state.range(0));
  auto sizes = std::make_shared<PlainChunkSizeParser>();
  auto keep = std::make_shared<KeepWriter>();
  keep->keep = true;
  AuthenticationWriter w(std::make_shared<AEADAuthenticator>(aead, FixedNonce()), sizes, keep,
                         TransferType::kStream);
  std::vector<std::byte> wire = WireOfOneWrite(w, *keep, n);

  auto reader = std::make_shared<buf::BufferedReader>(
      std::make_shared<ReplayReader>(wire, size_t(kMaxChunkSize)));
  AuthenticationReader r(std::make_shared<AEADAuthenticator>(aead, FixedNonce()), sizes, reader,
                         TransferType::kStream);
  OpenEachIteration(state, r, n);
}

// A busy stream whose format takes chunks of up to 0x3FFF payload bytes behind a sealed size
// field that shares the payload's nonce counter: one write brings 8 full pooled buffers, as one
// socket read does, and one read opens what such a write put on the wire.
constexpr int32_t kLargeChunk = 18 + 0x3FFF + 16;
constexpr size_t kLargeWrite = 8 * size_t(buf::kWritable);

void BM_LargeChunkSeal(benchmark::State& state) {
  auto auth = std::make_shared<AEADAuthenticator>(MakeAead(state.range(0)), FixedNonce());
  AuthenticationWriter w(auth, std::make_shared<AEADChunkSizeParser>(auth),
                         std::make_shared<KeepWriter>(), TransferType::kStream, nullptr,
                         kLargeChunk);
  RunLoop([&]() -> boost::asio::awaitable<void> {
    for (auto _ : state) {
      if (Error e = co_await w.WriteMultiBuffer(Payload(kLargeWrite))) {
        state.SkipWithError("write failed");
      }
    }
  });
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kLargeWrite));
}

void BM_LargeChunkOpen(benchmark::State& state) {
  auto aead = MakeAead(state.range(0));
  auto keep = std::make_shared<KeepWriter>();
  keep->keep = true;
  auto wauth = std::make_shared<AEADAuthenticator>(aead, FixedNonce());
  AuthenticationWriter w(wauth, std::make_shared<AEADChunkSizeParser>(wauth), keep,
                         TransferType::kStream, nullptr, kLargeChunk);
  std::vector<std::byte> wire = WireOfOneWrite(w, *keep, kLargeWrite);

  auto reader = std::make_shared<buf::BufferedReader>(
      std::make_shared<ReplayReader>(wire, size_t(kLargeChunk)));
  auto rauth = std::make_shared<AEADAuthenticator>(aead, FixedNonce());
  AuthenticationReader r(rauth, std::make_shared<AEADChunkSizeParser>(rauth), reader,
                         TransferType::kStream);
  OpenEachIteration(state, r, kLargeWrite);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t c : {kGcm, kChacha}) {
    for (int64_t n : {1024, 8114, 16384}) b->Args({c, n, 1});
  }
  b->ArgNames({"chacha", "bytes", "chunks"});
}

// The raw ciphers at the sizes of Sizes, without additional data.
void RawSizes(benchmark::internal::Benchmark* b) {
  for (int64_t c : {kGcm, kChacha}) {
    for (int64_t n : {1024, 8114, 16384}) b->Args({c, n, 0});
  }
  b->ArgNames({"cipher", "bytes", "ad"});
}

// ChaCha20-Poly1305 messages as streams send them: a sealed 2-byte length, 1 KiB, the payload of a
// full 8 KiB chunk (with and without padding room), and Shadowsocks' largest payload.
void ChachaSizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {2, 1024, 8051, 8114, 16383}) b->Args({kChacha, n, 0});
  b->ArgNames({"cipher", "bytes", "ad"});
}

// AES-GCM messages as the protocols send them, with 128- and 256-bit keys: a sealed 2-byte
// length, 1 KiB, a full 8 KiB chunk, Shadowsocks' largest payload, and a full TLS 1.3 record
// (16384 bytes and the content type, behind its 5-byte header as additional data).
const std::pair<int64_t, int64_t> kGcmMessages[] = {
    {2, 0}, {1024, 0}, {8114, 0}, {16383, 0}, {16385, 5}};

void GcmSizes(benchmark::internal::Benchmark* b) {
  for (int64_t c : {kGcm, kGcm256}) {
    for (auto [n, ad] : kGcmMessages) b->Args({c, n, ad});
  }
  b->ArgNames({"cipher", "bytes", "ad"});
}

// {backend (0 OpenSSL, 1 libgcrypt, 2 libgcrypt's counter mode with our GHASH), key bytes, bytes,
// ad}.
void GcmAeadSizes(benchmark::internal::Benchmark* b) {
  for (int64_t key : {16, 32}) {
    for (auto [n, ad] : kGcmMessages) {
      for (int64_t backend : {0, 1, 2}) b->Args({backend, key, n, ad});
    }
  }
  b->ArgNames({"gcrypt", "key", "bytes", "ad"});
}

void StreamSizes(benchmark::internal::Benchmark* b) {
  Sizes(b);
  for (int64_t c : {kGcm, kChacha}) b->Args({c, 8114, 8});
}

BENCHMARK(BM_RawEvpSeal)->Apply(RawSizes);
BENCHMARK(BM_ChunkSeal)->Apply(StreamSizes);
BENCHMARK(BM_RawEvpOpen)->Apply(RawSizes);
BENCHMARK(BM_RawEvpSeal)->Apply(ChachaSizes);
BENCHMARK(BM_RawGcryptSeal)->Apply(ChachaSizes);
BENCHMARK(BM_RawEvpOpen)->Apply(ChachaSizes);
BENCHMARK(BM_RawGcryptOpen)->Apply(ChachaSizes);
BENCHMARK(BM_RawEvpSeal)->Apply(GcmSizes);
BENCHMARK(BM_RawGcryptSeal)->Apply(GcmSizes);
BENCHMARK(BM_RawEvpOpen)->Apply(GcmSizes);
BENCHMARK(BM_RawGcryptOpen)->Apply(GcmSizes);
BENCHMARK(BM_AesGcmSeal)->Apply(GcmAeadSizes);
BENCHMARK(BM_AesGcmOpen)->Apply(GcmAeadSizes);
BENCHMARK(BM_ChunkOpen)->Apply(StreamSizes);
BENCHMARK(BM_LargeChunkSeal)->Arg(kGcm)->Arg(kChacha)->ArgName("chacha");
BENCHMARK(BM_LargeChunkOpen)->Arg(kGcm)->Arg(kChacha)->ArgName("chacha");

}  // namespace
}  // namespace quarl::crypto
