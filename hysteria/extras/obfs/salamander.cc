#include "hysteria/extras/obfs/salamander.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "common/rand/rand.h"

namespace quarl::obfs {

namespace asio = boost::asio;
using quic::endpoint::PacketConn;
using quic::endpoint::PeerAddress;

namespace {

// libgcrypt, initialised here unless something else in the process has done so already.
bool GcryptReady() {
  static const bool ready = [] {
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return true;
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

void Xor(const uint8_t* in, uint8_t* out, size_t n, const std::array<uint8_t, 32>& key) {
  // Whole key lengths eight bytes at a time; the compiler turns the word loop into vector code.
  uint64_t k[4];
  std::memcpy(k, key.data(), sizeof(k));
  size_t i = 0;
  for (; i + kBlake2b256Len <= n; i += kBlake2b256Len) {
    uint64_t w[4];
    std::memcpy(w, in + i, sizeof(w));
    for (int j = 0; j < 4; ++j) w[j] ^= k[j];
    std::memcpy(out + i, w, sizeof(w));
  }
  for (; i < n; ++i) out[i] = in[i] ^ key[i % kBlake2b256Len];
}

// One direction's buffer, lent to one caller at a time; a caller that finds it lent (two reads at
// once on one socket) takes a buffer of its own.
class Lender {
 public:
  explicit Lender(size_t size) : buf_(size) {}
  class Loan {
   public:
    explicit Loan(Lender& l) : lender_(l.busy_ ? nullptr : &l) {
      if (lender_) {
        lender_->busy_ = true;
      } else {
        own_.resize(l.buf_.size());
      }
    }
    ~Loan() {
      if (lender_) lender_->busy_ = false;
    }
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;
    std::span<uint8_t> Bytes() { return lender_ ? std::span(lender_->buf_) : std::span(own_); }

   private:
    Lender* lender_;
    std::vector<uint8_t> own_;
  };

 private:
  std::vector<uint8_t> buf_;
  bool busy_ = false;
};

// Like Lender, for the batches: sized by the first batch that needs more, then reused.
class BatchLender {
 public:
  class Loan {
   public:
    Loan(BatchLender& l, size_t size) : lender_(l.busy_ ? nullptr : &l) {
      std::vector<uint8_t>& v = lender_ ? lender_->buf_ : own_;
      if (v.size() < size) v.resize(size);
      if (lender_) lender_->busy_ = true;
      bytes_ = std::span(v).first(size);
    }
    ~Loan() {
      if (lender_) lender_->busy_ = false;
    }
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;
    std::span<uint8_t> Bytes() { return bytes_; }

   private:
    BatchLender* lender_;
    std::vector<uint8_t> own_;
    std::span<uint8_t> bytes_;
  };

 private:
  std::vector<uint8_t> buf_;
  bool busy_ = false;
};

// Datagrams one batch call moves through the wrapper; a longer batch goes in several.
constexpr size_t kMaxBatch = 64;

class SalamanderConn final : public PacketConn {
 public:
  SalamanderConn(std::shared_ptr<PacketConn> conn, std::unique_ptr<SalamanderObfuscator> obfs)
      : conn_(std::move(conn)),
        obfs_(std::move(obfs)),
        read_buf_(kMaxPlainDatagram + kSalamanderSaltLen),
        write_buf_(kMaxPlainDatagram + kSalamanderSaltLen) {}

  // What the socket has queued, in one call to it, each datagram deobfuscated into the caller's
  // buffers. A raw slot is one byte longer than the largest plain datagram the caller takes plus
  // the salt, so a datagram that fills it may have been cut: it is too large and dropped, as
  // ReadFrom drops it.
  asio::awaitable<Result<size_t>> ReadBatch(std::span<const quic::wire::MutableBytes> bufs,
                                            std::span<size_t> lens,
                                            std::span<PeerAddress> from) override {
    const size_t n = std::min(bufs.size(), kMaxBatch);
    size_t widest = 0;
    for (size_t i = 0; i < n; ++i) widest = std::max(widest, bufs[i].size());
    const size_t slot = std::min(widest, kMaxPlainDatagram) + kSalamanderSaltLen + 1;
    BatchLender::Loan loan(read_batch_, n * slot);
    std::array<quic::wire::MutableBytes, kMaxBatch> raw;
    std::array<size_t, kMaxBatch> raw_lens{};
    for (size_t i = 0; i < n; ++i)
      raw[i] = quic::wire::MutableBytes(loan.Bytes().data() + i * slot, slot);
    for (;;) {
      auto got = co_await conn_->ReadBatch(std::span(raw.data(), n), std::span(raw_lens.data(), n),
                                           from.first(n));
      if (!got) co_return got;
      size_t out = 0;
      for (size_t i = 0; i < *got; ++i) {
        if (raw_lens[i] >= slot) continue;
        size_t plain = obfs_->Deobfuscate(raw[i].first(raw_lens[i]), bufs[out]);
        if (plain == 0) continue;  // too short, or too large for this buffer
        lens[out] = plain;
        if (out != i) from[out] = from[i];
        ++out;
      }
      if (out > 0) co_return out;
    }
  }

  // The batch obfuscated into one buffer and handed to the socket in one call (in pieces of
  // kMaxBatch). A datagram too large to carry ends the batch with an error after those before it
  // are sent.
  asio::awaitable<Error> WriteBatch(std::span<const quic::wire::Bytes> datagrams,
                                    const PeerAddress& to) override {
    size_t done = 0;
    while (done < datagrams.size()) {
      size_t count = 0, bytes = 0;
      Error too_large;
      while (done + count < datagrams.size() && count < kMaxBatch) {
        const size_t len = datagrams[done + count].size();
        if (len > kMaxPlainDatagram) {
          too_large = errors::New(
              fmt::format("salamander: datagram of {} bytes is too large to send", len));
          break;
        }
        bytes += len + kSalamanderSaltLen;
        ++count;
      }
      if (count > 0) {
        BatchLender::Loan loan(write_batch_, bytes);
        std::array<quic::wire::Bytes, kMaxBatch> wire;
        size_t at = 0;
        for (size_t i = 0; i < count; ++i) {
          size_t m = obfs_->Obfuscate(datagrams[done + i], loan.Bytes().subspan(at));
          wire[i] = quic::wire::Bytes(loan.Bytes().data() + at, m);
          at += m;
        }
        Error err = co_await conn_->WriteBatch(std::span(wire.data(), count), to);
        if (err) co_return err;
        done += count;
      }
      if (too_large) co_return too_large;
    }
    co_return Error();
  }

  asio::awaitable<Result<size_t>> ReadFrom(quic::wire::MutableBytes buf,
                                           PeerAddress& from) override {
    Lender::Loan loan(read_buf_);
    auto raw = loan.Bytes();
    for (;;) {
      auto n = co_await conn_->ReadFrom(raw, from);
      if (!n || *n == 0) co_return n;
      size_t plain = obfs_->Deobfuscate(raw.first(*n), buf);
      if (plain > 0) co_return plain;
      // Too short, or too large for the caller: dropped, like any datagram QUIC cannot use.
    }
  }

  asio::awaitable<Error> WriteTo(quic::wire::Bytes data, const PeerAddress& to) override {
    if (data.size() > kMaxPlainDatagram) {
      co_return errors::New(
          fmt::format("salamander: datagram of {} bytes is too large to send", data.size()));
    }
    Lender::Loan loan(write_buf_);
    auto out = loan.Bytes();
    size_t n = obfs_->Obfuscate(data, out);
    co_return co_await conn_->WriteTo(out.first(n), to);
  }

  void Close() override { conn_->Close(); }
  PeerAddress LocalAddress() const override { return conn_->LocalAddress(); }

 private:
  std::shared_ptr<PacketConn> conn_;
  std::unique_ptr<SalamanderObfuscator> obfs_;
  Lender read_buf_;
  Lender write_buf_;
  BatchLender read_batch_;
  BatchLender write_batch_;
};

}  // namespace

Result<std::array<uint8_t, kBlake2b256Len>> Blake2b256(std::span<const uint8_t> data) {
  if (!GcryptReady()) return Err(errors::New("libgcrypt not available"));
  std::array<uint8_t, kBlake2b256Len> out;
  gcry_md_hash_buffer(GCRY_MD_BLAKE2B_256, out.data(), data.data(), data.size());
  return out;
}

Result<std::unique_ptr<SalamanderObfuscator>> SalamanderObfuscator::New(
    std::span<const uint8_t> psk) {
  if (psk.size() < kSalamanderMinPSKLen) {
    return Err(errors::New(fmt::format("PSK must be at least {} bytes", kSalamanderMinPSKLen)));
  }
  if (!GcryptReady()) return Err(errors::New("libgcrypt not available"));
  std::unique_ptr<SalamanderObfuscator> o(new SalamanderObfuscator());
  if (gcry_md_open(&o->md_, GCRY_MD_BLAKE2B_256, 0) != 0) {
    o->md_ = nullptr;
    return Err(errors::New("salamander: BLAKE2b-256 is not available"));
  }
  o->key_input_.assign(psk.begin(), psk.end());
  o->key_input_.resize(psk.size() + kSalamanderSaltLen);
  return o;
}

SalamanderObfuscator::~SalamanderObfuscator() {
  if (md_) gcry_md_close(md_);
}

void SalamanderObfuscator::Key(const uint8_t* salt, std::array<uint8_t, kBlake2b256Len>& key) {
  std::memcpy(key_input_.data() + key_input_.size() - kSalamanderSaltLen, salt, kSalamanderSaltLen);
  gcry_md_reset(md_);
  gcry_md_write(md_, key_input_.data(), key_input_.size());
  std::memcpy(key.data(), gcry_md_read(md_, GCRY_MD_BLAKE2B_256), kBlake2b256Len);
}

size_t SalamanderObfuscator::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (out.size() < in.size() + kSalamanderSaltLen) return 0;
  std::array<uint8_t, kBlake2b256Len> key;
  {
    std::lock_guard lock(mu_);
    // Salts need to differ, not to be secret: the thread's generator, seeded from the system's
    // random source, gives them.
    uint64_t salt = rand::Uint64();
    std::memcpy(out.data(), &salt, kSalamanderSaltLen);
    Key(out.data(), key);
  }
  Xor(in.data(), out.data() + kSalamanderSaltLen, in.size(), key);
  return in.size() + kSalamanderSaltLen;
}

size_t SalamanderObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (in.size() <= kSalamanderSaltLen || out.size() < in.size() - kSalamanderSaltLen) return 0;
  std::array<uint8_t, kBlake2b256Len> key;
  {
    std::lock_guard lock(mu_);
    Key(in.data(), key);
  }
  size_t n = in.size() - kSalamanderSaltLen;
  Xor(in.data() + kSalamanderSaltLen, out.data(), n, key);
  return n;
}

Result<std::shared_ptr<PacketConn>> WrapPacketConnSalamander(std::shared_ptr<PacketConn> conn,
                                                             std::span<const uint8_t> password) {
  auto obfs = SalamanderObfuscator::New(password);
  if (!obfs) return Err(obfs.error());
  return std::shared_ptr<PacketConn>(
      std::make_shared<SalamanderConn>(std::move(conn), std::move(*obfs)));
}

}  // namespace quarl::obfs
