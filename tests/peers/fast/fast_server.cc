// A Trojan and VLESS server for tests and benchmarks only, with the Vision forms of both: the
// same wire behaviour as tests/peers/trojan_server.py and tests/peers/vless_server.py for the TCP
// connect command, in C++ with OpenSSL's libssl for the handshake and libgcrypt for the TLS 1.3
// records, so that a benchmark measures the client and not the server. One thread per connection
// and one more for its uplink; blocking sockets, read in batches once a stream is only relayed.
//
//   fast_server --protocol trojan --cert server.pem --key server.key --password PW [...]
//   fast_server --protocol vless --cert server.pem --key server.key --uuid UUID [...]
//               [--listen HOST:PORT] [--tls-max 1.2|1.3] [--ciphersuites LIST]
//
// The outer TLS is read through buffers of our own (OpenSSL's memory buffers during the handshake
// and with TLS 1.2), so the bytes beneath it stay in our hands: after a direct-copy switch, what
// TLS had decrypted and what it had not yet processed come first, each once, and then the socket
// itself (moved by splice towards a raw peer).
//
// Trojan: the request header (hex SHA-224 key, CR LF, command 01, SOCKS address, CR LF or 00 00
// for Vision). With Vision both directions are frames (flags, content length, padding length,
// content, zero padding) until each side's last frame; the target's first chunk decides the
// flags 0x20 and 0x10 from its ServerHello, and with TLS 1.3 the chunk holding the first complete
// application-data record is cut behind it: the part before goes as the last frame with direct
// copy, the rest raw beneath TLS.
// VLESS: the request header with its addons, the response header, and with the flow
// "xtls-rprx-vision" the padded blocks with their commands, the TLS filter and the direct
// switch each way.
// Commands other than TCP connect (UDP, XUDP, Mux) are refused with a log line: the Python
// servers serve those.
//
// Once listening it prints "listening PORT" on standard output; each connection's outcome is one
// line on standard error, "trojan_server: {...}" or "vless_server: {...}", a Python literal with
// the fields of the Python servers' records.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gcrypt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/peers/fast/batched_reads.h"

namespace {

using fast_peer::AwaitBatch;
using fast_peer::BatchReads;
using fast_peer::RecvBatch;
using fast_peer::UnbatchReads;

// Socket reads: one size for every bulk read, below the C library's mmap threshold.
constexpr size_t kReadSize = 65536;
// Reads of a stream that is only relayed: what has arrived, in as few calls as it takes.
constexpr size_t kBulkRead = 4 * kReadSize;
// TLS 1.3 records: the largest plaintext, and the largest protected body a peer may send.
constexpr size_t kMaxRecordPlain = 16384;
constexpr size_t kMaxRecordBody = kMaxRecordPlain + 256;
// While Vision frames or pads, the target is read in pieces of one client buffer at most.
constexpr size_t kFrameRead = 8192;
constexpr int kMaxFramedWrites = 10;
constexpr uint8_t kLast = 0x80, kTls = 0x40, kTls12 = 0x20, kTls13 = 0x10, kDirect = 0x08;
constexpr uint8_t kClientFlags = kLast | kTls | kDirect;
constexpr std::string_view kSupportedVersionsTls13{"\x00\x2b\x00\x02\x03\x04", 6};
constexpr std::string_view kVisionFlow = "xtls-rprx-vision";
// VLESS Vision block commands.
constexpr int kContinue = 0, kEnd = 1, kCommandDirect = 2;
// A padded block fits one client buffer: 16 + 5 + content + padding <= 8132.
constexpr int kMaxBlockContent = 8111;

// A refusal of the client's input: logged as "refused: ..." and the connection closed.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The stream ended or failed: logged as "ended: ...".
struct Ended : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string Format(const char* fmt, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

std::string Hex(std::string_view b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

uint16_t Be16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) << 8 | static_cast<uint8_t>(b[at + 1]));
}

uint32_t RandBelow(uint32_t n) {
  uint32_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  return r % n;
}

std::string SslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "TLS failure" : out;
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t m = ::send(fd, p, n, MSG_NOSIGNAL);
    if (m < 0 && errno == EINTR) continue;
    if (m <= 0) return false;
    p += m;
    n -= static_cast<size_t>(m);
  }
  return true;
}

ssize_t Recv(int fd, char* p, size_t n) {
  for (;;) {
    ssize_t m = ::recv(fd, p, n, 0);
    if (m < 0 && errno == EINTR) continue;
    return m;
  }
}

// Moves everything `from` sends to `to` until `from` ends: through a pipe by splice (the bytes
// stay in the kernel), or by read and write where splice does not apply. Adds to `count`.
// Returns false on a failure of either socket.
bool Pump(int from, int to, uint64_t& count) {
  BatchReads(from);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) == 0) {
    ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    bool ok = true, spliced = false;
    for (;;) {
      AwaitBatch(from);
      ssize_t n = ::splice(from, nullptr, p[1], nullptr, 1 << 20, SPLICE_F_MOVE);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && !spliced && (errno == EINVAL || errno == ENOSYS)) break;  // read and write
      if (n <= 0) {
        ok = n == 0;
        ::close(p[0]);
        ::close(p[1]);
        return ok;
      }
      spliced = true;
      while (n > 0) {
        ssize_t m = ::splice(p[0], nullptr, to, nullptr, static_cast<size_t>(n), SPLICE_F_MOVE);
        if (m < 0 && errno == EINTR) continue;
        if (m <= 0) {
          ::close(p[0]);
          ::close(p[1]);
          return false;
        }
        n -= m;
        count += static_cast<uint64_t>(m);
      }
    }
    ::close(p[0]);
    ::close(p[1]);
  }
  std::vector<char> buf(kBulkRead);
  for (;;) {
    ssize_t n = RecvBatch(from, buf.data(), buf.size());
    if (n == 0) return true;
    if (n < 0) return false;
    if (!SendAll(to, buf.data(), static_cast<size_t>(n))) return false;
    count += static_cast<uint64_t>(n);
  }
}

// ---------------------------------------------------------------- TLS 1.3 records

// A byte buffer that grows without clearing what it adds: sealed records are written over it.
class OutBuffer {
 public:
  char* Grow(size_t n) {
    if (size_ + n > cap_) {
      size_t cap = std::max(cap_ * 2, size_ + n);
      auto p = std::make_unique_for_overwrite<char[]>(cap);
      if (size_) std::memcpy(p.get(), p_.get(), size_);
      p_ = std::move(p);
      cap_ = cap;
    }
    char* at = p_.get() + size_;
    size_ += n;
    return at;
  }
  void Append(std::string_view b) {
    if (!b.empty()) std::memcpy(Grow(b.size()), b.data(), b.size());
  }
  void Clear() { size_ = 0; }
  const char* data() const { return p_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<char[]> p_;
  size_t size_ = 0, cap_ = 0;
};

// HKDF-Expand-Label with an empty context, for at most one hash length of output.
std::string ExpandLabel(const EVP_MD* md, std::string_view secret, std::string_view label,
                        size_t n) {
  std::string full = "tls13 " + std::string(label);
  std::string info;
  info += static_cast<char>(n >> 8);
  info += static_cast<char>(n & 0xFF);
  info += static_cast<char>(full.size());
  info += full;
  info += '\0';    // the context, empty
  info += '\x01';  // HKDF's first block counter
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(md, secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(info.data()), info.size(), out, &len) ||
      len < n)
    throw Ended("HKDF failed");
  return std::string(reinterpret_cast<char*>(out), n);
}

// The protection of one direction's TLS 1.3 records from its traffic secret: the AEAD of the
// suite (libgcrypt, whose AES-GCM and ChaCha20-Poly1305 are the quicker here), keyed once, a
// nonce per record from the static IV and the record's sequence number.
class RecordCipher {
 public:
  RecordCipher(uint16_t suite, std::string secret) : secret_(std::move(secret)) {
    int algo = GCRY_CIPHER_AES128, mode = GCRY_CIPHER_MODE_GCM;
    md_ = EVP_sha256();
    key_size_ = 16;
    if (suite == 0x1302) {
      algo = GCRY_CIPHER_AES256;
      md_ = EVP_sha384();
      key_size_ = 32;
    } else if (suite == 0x1303) {
      algo = GCRY_CIPHER_CHACHA20;
      mode = GCRY_CIPHER_MODE_POLY1305;
      key_size_ = 32;
    }
    if (gcry_cipher_open(&h_, algo, mode, 0) != 0) throw Ended("no cipher for the TLS suite");
    try {
      Key();
    } catch (...) {
      gcry_cipher_close(h_);
      throw;
    }
  }
  ~RecordCipher() { gcry_cipher_close(h_); }
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  static bool Supports(uint16_t suite) { return suite >= 0x1301 && suite <= 0x1303; }

  // The next secret of the direction (a key update).
  void Update() {
    secret_ = ExpandLabel(md_, secret_, "traffic upd", secret_.size());
    Key();
  }

  // Appends one record of `type` holding `n` bytes of `p` (at most kMaxRecordPlain).
  void Seal(uint8_t type, const char* p, size_t n, OutBuffer& out) {
    size_t body = n + 1 + kTag;
    char* rec = out.Grow(5 + body);
    rec[0] = 0x17;
    rec[1] = rec[2] = 0x03;
    rec[3] = static_cast<char>(body >> 8);
    rec[4] = static_cast<char>(body & 0xFF);
    Begin(rec);
    char t = static_cast<char>(type);
    if ((n && gcry_cipher_encrypt(h_, rec + 5, n, p, n) != 0) ||
        gcry_cipher_encrypt(h_, rec + 5 + n, 1, &t, 1) != 0 ||
        gcry_cipher_gettag(h_, rec + 5 + n + 1, kTag) != 0)
      throw Ended("sealing a record failed");
  }

  // Opens the body of a record (`len` bytes behind the 5 of `head`) into `out`, which has room
  // for len - 16 bytes and may be the body itself. Returns the content type and length.
  std::pair<uint8_t, size_t> Open(const char* head, const char* body, size_t len, char* out) {
    if (len < kTag + 1) throw Ended("a record too short to be protected");
    size_t n = len - kTag;
    Begin(head);
    if (gcry_cipher_decrypt(h_, out, n, body, n) != 0 ||
        gcry_cipher_checktag(h_, body + n, kTag) != 0)
      throw Ended("a record does not open (bad record MAC)");
    while (n > 0 && out[n - 1] == 0) --n;  // the padding behind the content type
    if (n == 0) throw Ended("a record without a content type");
    return {static_cast<uint8_t>(out[n - 1]), n - 1};
  }

 private:
  static constexpr size_t kTag = 16;

  void Key() {
    std::string key = ExpandLabel(md_, secret_, "key", key_size_);
    std::string iv = ExpandLabel(md_, secret_, "iv", sizeof iv_);
    std::memcpy(iv_, iv.data(), sizeof iv_);
    if (gcry_cipher_setkey(h_, key.data(), key.size()) != 0) throw Ended("keying a record failed");
    seq_ = 0;
  }
  // The record's nonce and its header as the associated data.
  void Begin(const char* head) {
    unsigned char nonce[12];
    std::memcpy(nonce, iv_, sizeof nonce);
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<unsigned char>(seq_ >> (8 * i));
    ++seq_;
    if (gcry_cipher_setiv(h_, nonce, sizeof nonce) != 0 ||
        gcry_cipher_authenticate(h_, head, 5) != 0)
      throw Ended("a record's nonce failed");
  }

  const EVP_MD* md_;
  size_t key_size_;
  std::string secret_;
  gcry_cipher_hd_t h_ = nullptr;
  unsigned char iv_[12];
  uint64_t seq_ = 0;
};

// ---------------------------------------------------------------- outer TLS

// Server TLS over a connected socket. OpenSSL makes the handshake over memory buffers. With
// TLS 1.3 the records after it are this class's own (RecordCipher, keyed from the traffic
// secrets OpenSSL logs): the socket is read straight into one buffer, records open from there
// into the reader's buffer and are sealed straight into the one buffer a write sends, and the two
// directions share no state, so one thread reads while another writes without a lock. Otherwise
// (TLS 1.2) OpenSSL keeps the records: the SSL object is guarded by `ssl_mu_`, and the socket
// writes keep the order in which TLS produced the bytes (`send_mu_` is taken before `ssl_mu_` is
// let go); sends happen outside `ssl_mu_`, so a writer blocked on a full socket never stops the
// reader. Either way the bytes beneath TLS stay in our hands for a direct-copy switch.
class Tls {
 public:
  Tls(SSL_CTX* ctx, int fd) : fd_(fd), ssl_(SSL_new(ctx)) {
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_app_data(ssl_, this);
    SSL_set_accept_state(ssl_);
  }
  ~Tls() { SSL_free(ssl_); }
  Tls(const Tls&) = delete;
  Tls& operator=(const Tls&) = delete;

  // For SSL_CTX_set_keylog_callback: keeps the application traffic secrets of the connection.
  static void KeyLog(const SSL* ssl, const char* line) {
    auto* self = static_cast<Tls*>(SSL_get_app_data(ssl));
    std::string_view l(line);
    size_t a = l.find(' '), b = a == l.npos ? a : l.find(' ', a + 1);
    if (!self || b == l.npos) return;
    std::string_view label = l.substr(0, a), hex = l.substr(b + 1);
    std::string secret;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      secret += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    if (label == "CLIENT_TRAFFIC_SECRET_0") self->client_secret_ = secret;
    if (label == "SERVER_TRAFFIC_SECRET_0") self->server_secret_ = secret;
  }

  void Handshake() {
    std::vector<char> buf(kReadSize);
    for (;;) {
      int r = SSL_do_handshake(ssl_);
      std::string out = TakeOutput();
      if (!out.empty() && !SendAll(fd_, out.data(), out.size()))
        throw Ended("the client left during the TLS handshake");
      if (r == 1) break;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) throw Ended(SslErrors());
      ssize_t n = Recv(fd_, buf.data(), buf.size());
      if (n <= 0) throw Ended("the client left during the TLS handshake");
      BIO_write(rbio_, buf.data(), static_cast<int>(n));
    }
    TakeOverRecords();
  }

  std::string Version() const { return SSL_get_version(ssl_); }

  // One TLS record's plaintext (or, with `many`, every record that has arrived, up to `cap`),
  // or after SwitchRead the next raw bytes. 0 at the end of the stream.
  size_t Read(char* p, size_t cap, bool many = false) {
    if (many && !batched_) {  // only relayed from here
      BatchReads(fd_);
      batched_ = true;
    }
    if (raw_read_) {
      if (!backlog_.empty()) {
        size_t n = std::min(cap, backlog_.size());
        std::memcpy(p, backlog_.data(), n);
        backlog_.erase(0, n);
        return n;
      }
      ssize_t n = SocketRead(p, cap);
      if (n < 0) throw Ended(std::strerror(errno));
      return static_cast<size_t>(n);
    }
    if (rd_) return ReadRecords(p, cap, many);
    size_t got = 0;
    for (;;) {
      std::unique_lock lock(ssl_mu_);
      int r = SSL_read(ssl_, p + got, static_cast<int>(cap - got));
      if (r > 0) {
        got += static_cast<size_t>(r);
        FlushLocked(lock);
        if (!many || got == cap) return got;
        continue;
      }
      int err = SSL_get_error(ssl_, r);
      FlushLocked(lock);
      if (err == SSL_ERROR_ZERO_RETURN) return got;
      if (err != SSL_ERROR_WANT_READ) {
        if (got) return got;
        throw Ended(SslErrors());
      }
      if (got) return got;  // what has arrived; the socket is read on the next call
      lock = std::unique_lock<std::mutex>();
      ssize_t n = SocketRead(in_.data(), in_.size());
      if (n == 0) return 0;  // the socket ended without close_notify: the end all the same
      if (n < 0) throw Ended(std::strerror(errno));
      std::lock_guard again(ssl_mu_);
      BIO_write(rbio_, in_.data(), static_cast<int>(n));
    }
  }

  // The client writes raw from here: what TLS decrypted and what it holds undecrypted come first.
  void SwitchRead() {
    if (rd_) {
      backlog_.append(rin_.data() + pend_at_, pend_len_);
      backlog_.append(rin_.data() + rhead_, rtail_ - rhead_);
      pend_len_ = 0;
      rhead_ = rtail_ = 0;
      raw_read_ = true;
      return;
    }
    std::lock_guard lock(ssl_mu_);
    char buf[16384];
    while (SSL_pending(ssl_) > 0) {
      int r = SSL_read(ssl_, buf, sizeof buf);
      if (r <= 0) break;
      backlog_.append(buf, static_cast<size_t>(r));
    }
    size_t pending = BIO_ctrl_pending(rbio_);
    if (pending) {
      size_t at = backlog_.size();
      backlog_.resize(at + pending);
      BIO_read(rbio_, backlog_.data() + at, static_cast<int>(pending));
    }
    raw_read_ = true;
  }
  // Bytes handed over at SwitchRead that a reader has not taken yet (taken by this call).
  std::string TakeBacklog() { return std::exchange(backlog_, {}); }

  // Writes through TLS, or raw once SwitchWrite has been called.
  void Write(std::string_view b) { WriteThenRaw(b, {}); }
  // `tls` through TLS and then `raw` beneath it, in one socket write; later writes go raw.
  void WriteThenRaw(std::string_view tls, std::string_view raw) {
    if (raw_write_) {
      std::lock_guard send(send_mu_);
      if (!SendAll(fd_, tls.data(), tls.size())) throw Ended(std::strerror(errno));
      return;
    }
    if (wr_) {
      std::lock_guard send(send_mu_);
      out_.Clear();
      SealLocked(tls);
      out_.Append(raw);
      if (!SendAll(fd_, out_.data(), out_.size())) throw Ended(std::strerror(errno));
      if (!raw.empty()) raw_write_ = true;
      return;
    }
    std::unique_lock lock(ssl_mu_);
    while (!tls.empty()) {
      size_t n = std::min<size_t>(tls.size(), 1 << 20);
      if (SSL_write(ssl_, tls.data(), static_cast<int>(n)) <= 0) throw Ended(SslErrors());
      tls.remove_prefix(n);
    }
    std::string out = TakeOutput();
    out.append(raw);
    std::lock_guard send(send_mu_);
    lock.unlock();
    if (!SendAll(fd_, out.data(), out.size())) throw Ended(std::strerror(errno));
    if (!raw.empty()) raw_write_ = true;
  }
  void SwitchWrite() { raw_write_ = true; }
  bool raw_write() const { return raw_write_; }
  bool raw_read() const { return raw_read_; }

  // The end of the server's direction: close_notify inside TLS (nothing once raw), then the
  // socket's write side.
  void CloseWrite() {
    if (!raw_write_ && wr_) {
      std::lock_guard send(send_mu_);
      out_.Clear();
      SealLocked({});
      wr_->Seal(kAlert, "\x01\x00", 2, out_);  // warning, close_notify
      SendAll(fd_, out_.data(), out_.size());
    } else if (!raw_write_) {
      std::unique_lock lock(ssl_mu_);
      SSL_shutdown(ssl_);
      std::string out = TakeOutput();
      std::lock_guard send(send_mu_);
      lock.unlock();
      SendAll(fd_, out.data(), out.size());
    }
    ::shutdown(fd_, SHUT_WR);
  }

  int fd() const { return fd_; }

 private:
  static constexpr uint8_t kAlert = 21, kHandshake = 22, kAppData = 23, kKeyUpdate = 24;

  // With TLS 1.3 and its secrets at hand, the records from here are ours; what the client sent
  // behind its Finished is still in the memory buffer, unread by OpenSSL (no read-ahead).
  void TakeOverRecords() {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
    uint16_t suite = cipher ? static_cast<uint16_t>(SSL_CIPHER_get_protocol_id(cipher)) : 0;
    if (SSL_version(ssl_) != TLS1_3_VERSION || !RecordCipher::Supports(suite) ||
        client_secret_.empty() || server_secret_.empty() || SSL_has_pending(ssl_) ||
        BIO_ctrl_pending(wbio_) != 0)
      return;
    rd_.emplace(suite, client_secret_);
    wr_.emplace(suite, server_secret_);
    rin_.resize(kBulkRead + 5 + kMaxRecordBody);
    size_t pending = BIO_ctrl_pending(rbio_);
    if (pending > rin_.size()) rin_.resize(pending);
    if (pending) BIO_read(rbio_, rin_.data(), static_cast<int>(pending));
    rtail_ = pending;
  }

  // Seals `b` in records, behind the key update the client asked for when it asked for one.
  void SealLocked(std::string_view b) {
    if (update_asked_.exchange(false)) {
      wr_->Seal(kHandshake, "\x18\x00\x00\x01\x00", 5, out_);  // key update, none asked back
      wr_->Update();
    }
    while (!b.empty()) {
      size_t n = std::min(b.size(), kMaxRecordPlain);
      wr_->Seal(kAppData, b.data(), n, out_);
      b.remove_prefix(n);
    }
  }

  size_t ReadRecords(char* p, size_t cap, bool many) {
    size_t got = 0;
    for (;;) {
      if (pend_len_) {  // the rest of a record opened in place
        size_t n = std::min(cap - got, pend_len_);
        std::memcpy(p + got, rin_.data() + pend_at_, n);
        pend_at_ += n;
        pend_len_ -= n;
        got += n;
        if (!many || got == cap) return got;
        continue;
      }
      if (closed_) return got;
      size_t have = rtail_ - rhead_;
      size_t len = have >= 5 ? Be16({rin_.data() + rhead_, 5}, 3) : 0;
      if (have >= 5 && len > kMaxRecordBody) throw Ended("a record longer than TLS allows");
      if (have >= 5 && have >= 5 + len) {
        char* head = rin_.data() + rhead_;
        if (head[0] != kAppData) throw Ended(Format("an unprotected record of type %d", head[0]));
        char* body = head + 5;
        // Straight into the reader's buffer when the whole body fits there.
        bool direct = cap - got >= len;
        auto [type, n] = rd_->Open(head, body, len, direct ? p + got : body);
        rhead_ += 5 + len;
        if (type == kAppData) {
          if (direct) {
            got += n;
          } else {
            pend_at_ = static_cast<size_t>(body - rin_.data());
            pend_len_ = n;
          }
          if (!many && got) return got;
          continue;
        }
        std::string_view content(direct ? p + got : body, n);
        if (type == kAlert) {
          if (content.size() == 2 && content[1] == 0) {  // close_notify: the end of the stream
            closed_ = true;
            return got;
          }
          throw Ended(
              Format("TLS alert %d", content.size() == 2 ? static_cast<uint8_t>(content[1]) : -1));
        }
        if (type == kHandshake && content.size() == 5 && content[0] == kKeyUpdate) {
          rd_->Update();
          if (content[4] == 1) update_asked_ = true;
          continue;
        }
        throw Ended(Format("an unexpected record of type %d after the handshake", type));
      }
      if (got) return got;  // what has arrived; the socket is read on the next call
      if (rhead_ == rtail_) {
        rhead_ = rtail_ = 0;
      } else if (rin_.size() - rtail_ < 5 + kMaxRecordBody) {
        std::memmove(rin_.data(), rin_.data() + rhead_, have);
        rhead_ = 0;
        rtail_ = have;
      }
      ssize_t n = SocketRead(rin_.data() + rtail_, rin_.size() - rtail_);
      if (n == 0) return 0;  // the socket ended without close_notify: the end all the same
      if (n < 0) throw Ended(std::strerror(errno));
      rtail_ += static_cast<size_t>(n);
    }
  }

  ssize_t SocketRead(char* p, size_t n) {
    return batched_ ? RecvBatch(fd_, p, n) : Recv(fd_, p, n);
  }

  std::string TakeOutput() {
    std::string out(BIO_ctrl_pending(wbio_), '\0');
    if (!out.empty()) BIO_read(wbio_, out.data(), static_cast<int>(out.size()));
    return out;
  }
  // What reading made TLS write (alerts, key updates) goes out in order with the writer's bytes.
  void FlushLocked(std::unique_lock<std::mutex>& lock) {
    if (BIO_ctrl_pending(wbio_) == 0) return;
    std::string out = TakeOutput();
    std::lock_guard send(send_mu_);
    lock.unlock();
    SendAll(fd_, out.data(), out.size());
  }

  int fd_;
  SSL* ssl_;
  BIO* rbio_;
  BIO* wbio_;
  std::mutex ssl_mu_, send_mu_;
  std::vector<char> in_ = std::vector<char>(kReadSize);
  std::string backlog_;
  std::atomic<bool> raw_read_{false}, raw_write_{false};
  bool batched_ = false;  // the reader's socket batches (BatchReads)
  // Our own TLS 1.3 records (TakeOverRecords). The reader's: the cipher, the socket's bytes in
  // rin_[rhead_, rtail_), and a record's plaintext opened in place not yet handed out.
  std::string client_secret_, server_secret_;
  std::optional<RecordCipher> rd_, wr_;
  std::vector<char> rin_;
  size_t rhead_ = 0, rtail_ = 0, pend_at_ = 0, pend_len_ = 0;
  bool closed_ = false;
  // The writer's: its cipher, the buffer a write sends, the key update the reader saw asked for.
  OutBuffer out_;
  std::atomic<bool> update_asked_{false};
};

// Exact reads over a source of chunks (a TLS connection's records).
class ChunkReader {
 public:
  explicit ChunkReader(std::function<size_t(char*, size_t)> source) : source_(std::move(source)) {}

  // Exactly n bytes; Ended when the source ends first (`at_boundary` tells whether nothing of
  // them had come).
  std::string ReadExactly(size_t n, bool* at_boundary = nullptr) {
    while (buf_.size() - pos_ < n) {
      if (!Fill()) {
        if (at_boundary) *at_boundary = buf_.size() == pos_;
        throw Ended(Format("the stream ended %zu bytes short of %zu", n - (buf_.size() - pos_), n));
      }
    }
    std::string out = buf_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  uint8_t Byte() { return static_cast<uint8_t>(ReadExactly(1)[0]); }
  std::string Take() {
    std::string out = buf_.substr(pos_);
    buf_.clear();
    pos_ = 0;
    return out;
  }
  size_t buffered() const { return buf_.size() - pos_; }

 private:
  bool Fill() {
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    size_t at = buf_.size();
    buf_.resize(at + kReadSize);
    size_t n = source_(buf_.data() + at, kReadSize);
    buf_.resize(at + n);
    return n > 0;
  }

  std::function<size_t(char*, size_t)> source_;
  std::string buf_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------- records

// One connection's outcome, printed as a Python literal in the Python servers' field order.
class Record {
 public:
  void Set(const std::string& key, std::string literal) {
    std::lock_guard lock(mu_);
    for (auto& [k, v] : fields_)
      if (k == key) {
        v = std::move(literal);
        return;
      }
    fields_.emplace_back(key, std::move(literal));
  }
  static std::string Str(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\\' || c == '\'') out += '\\';
      if (static_cast<unsigned char>(c) < 0x20) {
        out += Format("\\x%02x", static_cast<unsigned char>(c));
        continue;
      }
      out += c;
    }
    return out + "'";
  }
  static std::string Bool(bool b) { return b ? "True" : "False"; }
  static std::string Int(uint64_t n) { return std::to_string(n); }
  static std::string List(const std::vector<int>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
    return out + "]";
  }
  std::string Literal() {
    std::lock_guard lock(mu_);
    std::string out = "{";
    for (size_t i = 0; i < fields_.size(); ++i)
      out += (i ? ", " : "") + Str(fields_[i].first) + ": " + fields_[i].second;
    return out + "}";
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

std::mutex log_mu;
void Log(const char* prefix, Record& rec) {
  std::string line = std::string(prefix) + ": " + rec.Literal() + "\n";
  std::lock_guard lock(log_mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// ---------------------------------------------------------------- target and relay

int ConnectTarget(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int e = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); e != 0)
    throw Ended(Format("cannot resolve %s: %s", host.c_str(), gai_strerror(e)));
  int fd = -1;
  int err = 0;
  for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  if (fd < 0)
    throw Ended(Format("cannot connect to %s:%u: %s", host.c_str(), port, std::strerror(err)));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Runs `up` on a thread of its own and `down` here until both end. The first failure shuts both
// sockets down, which ends the other direction too; it is then rethrown.
void Both(int client, int target, const std::function<void()>& up,
          const std::function<void()>& down) {
  std::exception_ptr up_error, down_error;
  std::thread t([&] {
    try {
      up();
    } catch (...) {
      up_error = std::current_exception();
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(target, SHUT_RDWR);
    }
  });
  try {
    down();
  } catch (...) {
    down_error = std::current_exception();
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(target, SHUT_RDWR);
  }
  t.join();
  if (up_error) std::rethrow_exception(up_error);
  if (down_error) std::rethrow_exception(down_error);
}

void SendTarget(int target, std::string_view b) {
  if (!SendAll(target, b.data(), b.size())) throw Ended("the target stopped reading");
}

// ---------------------------------------------------------------- Trojan

std::string KeyOf(std::string_view password) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(password.data(), password.size(), md, &n, EVP_sha224(), nullptr);
  return Hex({reinterpret_cast<char*>(md), n});
}

size_t PaddingLength(size_t n) { return n >= 900 ? 0 : 900 - n + RandBelow(500); }

std::string EncodeFrame(uint8_t flags, std::string_view content) {
  size_t p = PaddingLength(content.size());
  if (content.size() > 0xFFFF) throw std::length_error("frame too large");
  std::string out;
  out.reserve(5 + content.size() + p);
  out += static_cast<char>(flags);
  out += static_cast<char>(content.size() >> 8);
  out += static_cast<char>(content.size() & 0xFF);
  out += static_cast<char>(p >> 8);
  out += static_cast<char>(p & 0xFF);
  out.append(content);
  out.append(p, '\0');
  return out;
}

// The flags of the target's first chunk and the length of its ServerHello record (0 without).
std::pair<uint8_t, size_t> ServerHelloFlags(std::string_view chunk) {
  if (chunk.size() < 79 || chunk.substr(0, 3) != std::string_view("\x16\x03\x03", 3) ||
      chunk[5] != 2)
    return {0, 0};
  size_t record = Be16(chunk, 3) + 5u;
  uint8_t flags = kTls12;
  if (chunk.substr(0, record).find(kSupportedVersionsTls13) != std::string_view::npos)
    flags |= kTls13;
  return {flags, record};
}

// Follows the TLS record boundaries of the target's stream across chunks.
class RecordTracker {
 public:
  // The end of the first application-data record that ends inside `chunk` (its header may have
  // begun in the chunk before); the tracker is advanced over the whole chunk.
  std::optional<size_t> FirstAppDataEnd(std::string_view chunk) {
    std::optional<size_t> found;
    size_t pos = 0;
    while (pos < chunk.size()) {
      if (remaining_) {
        size_t step = std::min(remaining_, chunk.size() - pos);
        remaining_ -= step;
        pos += step;
        continue;
      }
      size_t need = 5 - header_.size();
      size_t take = std::min(need, chunk.size() - pos);
      header_.append(chunk.substr(pos, take));
      pos += take;
      if (header_.size() < 5) break;
      size_t body = Be16(header_, 3);
      if (!found && header_.compare(0, 3, "\x17\x03\x03", 3) == 0 && pos + body <= chunk.size())
        found = pos + body;
      header_.clear();
      remaining_ = body;
    }
    return found;
  }

 private:
  std::string header_;
  size_t remaining_ = 0;
};

struct Settings {
  std::string protocol;
  std::set<std::string> keys;   // Trojan
  std::set<std::string> users;  // VLESS, 16 bytes each
};

// The SOCKS form: type 01 IPv4, 03 domain, 04 IPv6, then the port.
std::pair<std::string, uint16_t> ReadSocksAddress(ChunkReader& cr) {
  uint8_t atype = cr.Byte();
  std::string host;
  char text[INET6_ADDRSTRLEN];
  if (atype == 1) {
    std::string a = cr.ReadExactly(4);
    host = ::inet_ntop(AF_INET, a.data(), text, sizeof text);
  } else if (atype == 4) {
    std::string a = cr.ReadExactly(16);
    host = ::inet_ntop(AF_INET6, a.data(), text, sizeof text);
  } else if (atype == 3) {
    uint8_t n = cr.Byte();
    if (n == 0) throw Refused("empty domain");
    host = cr.ReadExactly(n);
  } else {
    throw Refused(Format("unknown address type %d", atype));
  }
  std::string port = cr.ReadExactly(2);
  return {host, Be16(port, 0)};
}

struct TrojanStats {
  std::vector<int> up_flags, down_flags;
  int up_frames = 0, down_frames = 0;
  std::optional<bool> up_first_content_last;
  bool up_direct = false, down_direct = false;
  uint64_t up_bytes = 0, down_bytes = 0, down_raw_bytes = 0;
};

void PutTrojan(Record& rec, const TrojanStats& s) {
  rec.Set("up_frames", Record::Int(s.up_frames));
  rec.Set("up_flags", Record::List(s.up_flags));
  rec.Set("up_first_content_last",
          s.up_first_content_last ? Record::Bool(*s.up_first_content_last) : "None");
  rec.Set("up_direct", Record::Bool(s.up_direct));
  rec.Set("down_frames", Record::Int(s.down_frames));
  rec.Set("down_flags", Record::List(s.down_flags));
  rec.Set("down_direct", Record::Bool(s.down_direct));
  rec.Set("up_bytes", Record::Int(s.up_bytes));
  rec.Set("down_bytes", Record::Int(s.down_bytes));
  rec.Set("down_raw_bytes", Record::Int(s.down_raw_bytes));
}

// The client's payload to the target: out of its frames with Vision, then unframed (raw after
// its last frame with direct copy).
void TrojanUp(ChunkReader& cr, Tls& tls, int target, bool vision, TrojanStats& s) {
  if (vision) {
    uint8_t flags = 0;
    for (;;) {
      bool boundary = false;
      std::string head;
      try {
        head = cr.ReadExactly(5, &boundary);
      } catch (const Ended&) {
        if (!boundary) throw;
        ::shutdown(target, SHUT_WR);  // the client ended between frames, before its last one
        return;
      }
      flags = static_cast<uint8_t>(head[0]);
      size_t clen = Be16(head, 1), plen = Be16(head, 3);
      s.up_frames++;
      s.up_flags.push_back(flags);
      if (flags & ~kClientFlags) throw Refused(Format("client frame flags %02x", flags));
      if ((flags & kDirect) && !(flags & kLast)) throw Refused("direct copy without the last flag");
      if (!(flags & kLast) && s.up_frames >= kMaxFramedWrites)
        throw Refused(Format("frame %d is not the last", s.up_frames));
      std::string content = clen ? cr.ReadExactly(clen) : std::string();
      if (plen) {
        std::string padding = cr.ReadExactly(plen);
        if (std::count(padding.begin(), padding.end(), '\0') != static_cast<long>(plen))
          throw Refused("padding that is not zero");
      }
      if (clen && !s.up_first_content_last) s.up_first_content_last = (flags & kLast) != 0;
      if (!content.empty()) {
        s.up_bytes += content.size();
        SendTarget(target, content);
      }
      if (flags & kLast) break;
    }
    if (flags & kDirect) {
      // Bytes behind the last frame in the record that carried it come before the raw ones.
      std::string held = cr.Take();
      tls.SwitchRead();
      s.up_direct = true;
      held += tls.TakeBacklog();
      s.up_bytes += held.size();
      SendTarget(target, held);
      if (!Pump(tls.fd(), target, s.up_bytes)) throw Ended("the raw uplink failed");
      ::shutdown(target, SHUT_WR);
      return;
    }
  }
  if (std::string held = cr.Take(); !held.empty()) {
    s.up_bytes += held.size();
    SendTarget(target, held);
  }
  std::vector<char> buf(4 * kReadSize);
  for (;;) {
    size_t n = tls.Read(buf.data(), buf.size(), true);
    if (n == 0) break;
    s.up_bytes += n;
    SendTarget(target, {buf.data(), n});
  }
  ::shutdown(target, SHUT_WR);
}

void TrojanPlainDown(Tls& tls, int target, TrojanStats& s) {
  std::vector<char> buf(kBulkRead);
  BatchReads(target);
  for (;;) {
    ssize_t n = RecvBatch(target, buf.data(), buf.size());
    if (n < 0) throw Ended("the target failed");
    if (n == 0) break;
    s.down_bytes += static_cast<uint64_t>(n);
    tls.Write({buf.data(), static_cast<size_t>(n)});
  }
  tls.CloseWrite();
}

// The target's answer in frames: the flags from its ServerHello, and with TLS 1.3 the switch to
// raw behind the first complete application-data record.
void TrojanVisionDown(Tls& tls, int target, TrojanStats& s) {
  uint8_t flags = 0;
  RecordTracker tracker;
  bool tls13 = false, first = true;
  std::vector<char> buf(kReadSize);
  for (;;) {
    ssize_t n = Recv(target, buf.data(), kFrameRead);
    if (n < 0) throw Ended("the target failed");
    if (n == 0) break;
    std::string data(buf.data(), static_cast<size_t>(n));
    s.down_bytes += data.size();
    std::optional<size_t> cut;
    bool last;
    if (first) {
      first = false;
      size_t record;
      std::tie(flags, record) = ServerHelloFlags(data);
      if (flags && data.size() < record) {
        // The ServerHello goes on in the next chunk: decide with all of it.
        ssize_t m = Recv(target, buf.data(), std::min(record - data.size(), buf.size()));
        if (m > 0) {
          data.append(buf.data(), static_cast<size_t>(m));
          s.down_bytes += static_cast<uint64_t>(m);
        }
        std::tie(flags, record) = ServerHelloFlags(data);
      }
      tracker.FirstAppDataEnd(data);
      tls13 = flags == (kTls12 | kTls13);
      // Not TLS 1.3: nothing to copy directly, the first frame with content ends it.
      last = !tls13;
    } else {
      std::optional<size_t> end = tracker.FirstAppDataEnd(data);
      if (tls13) cut = end;
      last = cut.has_value();
    }
    if (s.down_frames + 1 >= kMaxFramedWrites) last = true;
    bool direct = last && tls13;
    uint8_t frame_flags = flags | (last ? kLast : 0) | (direct ? kDirect : 0);
    std::string_view content = data, rest;
    if (cut) {
      content = std::string_view(data).substr(0, *cut);
      rest = std::string_view(data).substr(*cut);
    }
    s.down_frames++;
    s.down_flags.push_back(frame_flags);
    std::string frame = EncodeFrame(frame_flags, content);
    if (!last) {
      tls.Write(frame);
      continue;
    }
    if (direct) {
      s.down_direct = true;
      s.down_raw_bytes += rest.size();
      tls.WriteThenRaw(frame, rest);
      tls.SwitchWrite();
      uint64_t moved = 0;
      bool ok = Pump(target, tls.fd(), moved);
      s.down_bytes += moved;
      s.down_raw_bytes += moved;
      if (!ok) throw Ended("the raw downlink failed");
      tls.CloseWrite();
      return;
    }
    tls.Write(frame);
    if (!rest.empty()) tls.Write(rest);
    TrojanPlainDown(tls, target, s);
    return;
  }
  tls.CloseWrite();
}

void ServeTrojan(const Settings& settings, Tls& tls, Record& rec) {
  TrojanStats s;
  rec.Set("target", "None");
  rec.Set("vision", Record::Bool(false));
  rec.Set("header_with_frame", "None");
  PutTrojan(rec, s);
  rec.Set("error", "None");
  tls.Handshake();
  rec.Set("tls", Record::Str(tls.Version()));
  ChunkReader cr([&tls](char* p, size_t n) { return tls.Read(p, n); });
  std::string key = cr.ReadExactly(56);
  if (!settings.keys.count(key)) throw Refused("unknown password key");
  if (cr.ReadExactly(2) != "\r\n") throw Refused("no CR LF behind the key");
  uint8_t command = cr.Byte();
  if (command != 1)
    throw Refused(Format("unsupported command %d%s", command,
                         command == 3 ? " (UDP is served by trojan_server.py)" : ""));
  auto [host, port] = ReadSocksAddress(cr);
  rec.Set("target", Record::Str(host + ":" + std::to_string(port)));
  std::string terminator = cr.ReadExactly(2);
  bool vision = false;
  if (terminator == std::string("\0\0", 2)) {
    vision = true;
    rec.Set("vision", Record::Bool(true));
    // The header and the first frame leave the client in one write, so the record that ended the
    // header holds at least the first frame's header.
    rec.Set("header_with_frame", Record::Bool(cr.buffered() >= 5));
  } else if (terminator != "\r\n") {
    throw Refused("bad terminator " + Hex(terminator));
  }
  Fd target(ConnectTarget(host, port));
  try {
    Both(
        tls.fd(), target.fd, [&] { TrojanUp(cr, tls, target.fd, vision, s); },
        [&] {
          if (vision)
            TrojanVisionDown(tls, target.fd, s);
          else
            TrojanPlainDown(tls, target.fd, s);
        });
  } catch (...) {
    PutTrojan(rec, s);
    throw;
  }
  PutTrojan(rec, s);
}

// ---------------------------------------------------------------- VLESS

// Shared by the two directions of one connection; guarded by `mu`.
struct TrafficState {
  std::mutex mu;
  std::string user_id;
  int packets_to_filter = 8;
  bool enable_xtls = false, tls12_or_above = false, is_tls = false;
  int cipher = 0;
  long remaining_server_hello = -1;
  // reading side
  bool within_padding = true, reader_direct = false;
  long remaining_command = -1, remaining_content = -1, remaining_padding = -1;
  int current_command = 0;
  // writing side
  bool is_padding = true, writer_direct = false;
};

std::string XtlsPadding(std::string_view content, int command, std::string& uuid_holder,
                        bool long_padding) {
  long c = static_cast<long>(content.size());
  long p = long_padding && c < 900 ? static_cast<long>(RandBelow(500)) + 900 - c
                                   : static_cast<long>(RandBelow(256));
  p = std::max(0L, std::min(p, kMaxBlockContent - c));
  std::string out = std::exchange(uuid_holder, {});
  out += static_cast<char>(command);
  out += static_cast<char>(c >> 8);
  out += static_cast<char>(c & 0xFF);
  out += static_cast<char>(p >> 8);
  out += static_cast<char>(p & 0xFF);
  out.append(content);
  out.append(static_cast<size_t>(p), '\0');
  return out;
}

std::string XtlsUnpadding(std::string_view buf, TrafficState& st) {
  if (st.remaining_command == -1 && st.remaining_content == -1 && st.remaining_padding == -1) {
    if (buf.size() < 21 || buf.substr(0, 16) != st.user_id) return std::string(buf);
    buf.remove_prefix(16);
    st.remaining_command = 5;
  }
  std::string out;
  size_t i = 0, n = buf.size();
  while (i < n) {
    if (st.remaining_command > 0) {
      int b = static_cast<uint8_t>(buf[i++]);
      switch (st.remaining_command) {
        case 5:
          st.current_command = b;
          break;
        case 4:
          st.remaining_content = b << 8;
          break;
        case 3:
          st.remaining_content |= b;
          break;
        case 2:
          st.remaining_padding = b << 8;
          break;
        case 1:
          st.remaining_padding |= b;
          break;
      }
      st.remaining_command--;
    } else if (st.remaining_content > 0) {
      size_t k = std::min(static_cast<size_t>(st.remaining_content), n - i);
      out.append(buf.substr(i, k));
      i += k;
      st.remaining_content -= static_cast<long>(k);
    } else {
      size_t k = std::min(static_cast<size_t>(std::max(st.remaining_padding, 0L)), n - i);
      i += k;
      st.remaining_padding -= static_cast<long>(k);
    }
    if (st.remaining_command <= 0 && st.remaining_content <= 0 && st.remaining_padding <= 0) {
      if (st.current_command == kContinue) {
        st.remaining_command = 5;
      } else {
        st.remaining_command = st.remaining_content = st.remaining_padding = -1;
        out.append(buf.substr(i));
        break;
      }
    }
  }
  return out;
}

void XtlsFilterTls(const std::vector<std::string>& bufs, TrafficState& st) {
  for (const std::string& b : bufs) {
    st.packets_to_filter--;
    if (b.size() >= 6) {
      if (b.compare(0, 3, "\x16\x03\x03", 3) == 0 && b[5] == 2) {
        st.remaining_server_hello = Be16(b, 3) + 5;
        st.tls12_or_above = st.is_tls = true;
        if (b.size() >= 79 && st.remaining_server_hello >= 79) {
          size_t sid = static_cast<uint8_t>(b[43]);
          if (b.size() >= 46 + sid) st.cipher = Be16(b, 44 + sid);
        }
      } else if (b.compare(0, 2, "\x16\x03", 2) == 0 && b[5] == 1) {
        st.is_tls = true;
      }
    }
    if (st.remaining_server_hello > 0) {
      size_t end = std::min(b.size(), static_cast<size_t>(st.remaining_server_hello));
      bool found = std::string_view(b).substr(0, end).find(kSupportedVersionsTls13) !=
                   std::string_view::npos;
      st.remaining_server_hello -= static_cast<long>(b.size());
      if (found) {
        if (st.cipher >= 0x1301 && st.cipher <= 0x1304) st.enable_xtls = true;
        st.packets_to_filter = 0;
        return;
      }
      if (st.remaining_server_hello <= 0) {
        st.packets_to_filter = 0;
        return;
      }
    }
  }
}

// Splits buffers too large for one padded block, until every piece fits.
std::vector<std::string> Reshape(std::vector<std::string> bufs) {
  for (;;) {
    bool big = std::any_of(bufs.begin(), bufs.end(),
                           [](const std::string& b) { return b.size() >= kMaxBlockContent; });
    if (!big) return bufs;
    std::vector<std::string> out;
    for (std::string& b : bufs) {
      if (b.size() < kMaxBlockContent) {
        out.push_back(std::move(b));
        continue;
      }
      size_t i = b.rfind(std::string_view("\x17\x03\x03", 3));
      if (i == std::string::npos || i < 21 || i > kMaxBlockContent) i = 4066;
      out.push_back(b.substr(0, i));
      out.push_back(b.substr(i));
    }
    bufs = std::move(out);
  }
}

// The blocks to send for one write (or the buffers themselves once padding has ended).
std::vector<std::string> VisionPad(std::vector<std::string> bufs, TrafficState& st,
                                   std::string& uuid_holder) {
  if (st.packets_to_filter > 0) XtlsFilterTls(bufs, st);
  if (!st.is_padding) return bufs;
  bufs = Reshape(std::move(bufs));
  bool long_padding = st.is_tls, stopped = false;
  std::vector<std::string> out;
  for (size_t idx = 0; idx < bufs.size(); ++idx) {
    const std::string& b = bufs[idx];
    bool last = idx == bufs.size() - 1;
    if (stopped) {
      out.push_back(b);
      continue;
    }
    if (st.is_tls && b.size() >= 6 && b.compare(0, 3, "\x17\x03\x03", 3) == 0) {
      if (st.enable_xtls) st.writer_direct = true;
      int cmd = kContinue;
      if (last) cmd = st.enable_xtls ? kCommandDirect : kEnd;
      out.push_back(XtlsPadding(b, cmd, uuid_holder, long_padding));
      st.is_padding = false;
      long_padding = false;
      continue;
    }
    if (!st.tls12_or_above && st.packets_to_filter <= 1) {
      st.is_padding = false;
      out.push_back(XtlsPadding(b, kEnd, uuid_holder, long_padding));
      stopped = true;
      continue;
    }
    int cmd = kContinue;
    if (last && !st.is_padding) cmd = st.enable_xtls ? kCommandDirect : kEnd;
    out.push_back(XtlsPadding(b, cmd, uuid_holder, long_padding));
  }
  return out;
}

std::string VisionUnpad(std::string data, TrafficState& st) {
  if (data.empty()) return data;
  if (st.within_padding || st.packets_to_filter > 0) {
    data = XtlsUnpadding(data, st);
    if (st.remaining_content > 0 || st.remaining_padding > 0 || st.current_command == kContinue) {
      st.within_padding = true;
    } else if (st.current_command == kEnd) {
      st.within_padding = false;
    } else if (st.current_command == kCommandDirect) {
      st.within_padding = false;
      st.reader_direct = true;
    }
  }
  if (st.packets_to_filter > 0 && !data.empty()) XtlsFilterTls({data}, st);
  return data;
}

std::string UuidText(std::string_view b) {
  std::string h = Hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

uint64_t Varint(std::string_view data, size_t& pos) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    if (pos >= data.size() || shift > 63) throw Refused("bad addons: bad varint");
    uint8_t b = static_cast<uint8_t>(data[pos++]);
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return v;
  }
}

// The addons message: field 1 the flow, field 2 the seed (ignored); unknown fields skipped.
std::string ParseAddons(std::string_view data) {
  std::string flow;
  size_t pos = 0;
  while (pos < data.size()) {
    uint64_t key = Varint(data, pos);
    uint64_t field = key >> 3, wire = key & 7;
    if (wire == 0) {
      Varint(data, pos);
    } else if (wire == 2) {
      uint64_t n = Varint(data, pos);
      if (n > data.size() - pos) throw Refused("bad addons: truncated addons");
      if (field == 1) flow = std::string(data.substr(pos, n));
      pos += n;
    } else if (wire == 1 || wire == 5) {
      pos += wire == 1 ? 8 : 4;
    } else {
      throw Refused(Format("bad addons: bad wire type %d", static_cast<int>(wire)));
    }
    if (pos > data.size()) throw Refused("bad addons: truncated addons");
  }
  return flow;
}

void ServeVless(const Settings& settings, Tls& tls, Record& rec) {
  rec.Set("command", "None");
  rec.Set("flow", Record::Str(""));
  rec.Set("reader_direct", Record::Bool(false));
  rec.Set("writer_direct", Record::Bool(false));
  rec.Set("global_ids", "[]");
  rec.Set("error", "None");
  tls.Handshake();
  rec.Set("tls", Record::Str(tls.Version()));
  ChunkReader cr([&tls](char* p, size_t n) { return tls.Read(p, n); });
  uint8_t version = cr.Byte();
  std::string user = cr.ReadExactly(16);
  if (!settings.users.count(user)) throw Refused("unknown user " + UuidText(user));
  uint8_t n = cr.Byte();
  std::string flow = n ? ParseAddons(cr.ReadExactly(n)) : "";
  rec.Set("flow", Record::Str(flow));
  uint8_t command = cr.Byte();
  rec.Set("command", Record::Int(command));
  if (command == 2 || command == 3)
    throw Refused(Format("command %d is not served here (vless_server.py serves it)", command));
  if (command != 1) throw Refused(Format("unknown command %d", command));
  std::string head = cr.ReadExactly(3);
  uint16_t port = Be16(head, 0);
  uint8_t atype = static_cast<uint8_t>(head[2]);
  std::string host;
  char text[INET6_ADDRSTRLEN];
  if (atype == 1) {
    std::string a = cr.ReadExactly(4);
    host = ::inet_ntop(AF_INET, a.data(), text, sizeof text);
  } else if (atype == 3) {
    std::string a = cr.ReadExactly(16);
    host = ::inet_ntop(AF_INET6, a.data(), text, sizeof text);
  } else if (atype == 2) {
    host = cr.ReadExactly(cr.Byte());
  } else {
    throw Refused(Format("unknown address type %d", atype));
  }
  rec.Set("target", Record::Str(host + ":" + std::to_string(port)));

  bool vision = flow == kVisionFlow;
  TrafficState st;
  st.user_id = user;
  std::string uuid_holder = user;
  Fd target(ConnectTarget(host, port));
  // The response header goes out as soon as the target is reached.
  tls.Write(std::string{static_cast<char>(version), '\0'});

  auto up = [&] {
    std::vector<char> buf(4 * kReadSize);
    std::string data = cr.Take();
    for (;;) {
      if (data.empty()) {
        bool many = !vision;
        if (vision) {
          // While blocks may begin a buffer, one record at a time, as the client cut them.
          std::lock_guard lock(st.mu);
          many = !st.within_padding && st.packets_to_filter <= 0;
        }
        size_t got = tls.Read(buf.data(), buf.size(), many);
        if (got == 0) break;
        data.assign(buf.data(), got);
      }
      bool direct = false;
      if (vision && !tls.raw_read()) {
        std::lock_guard lock(st.mu);
        if (st.within_padding || st.packets_to_filter > 0) {
          data = VisionUnpad(std::move(data), st);
          direct = st.reader_direct;
        }
      }
      if (!data.empty()) SendTarget(target.fd, data);
      data.clear();
      if (direct) {
        tls.SwitchRead();
        rec.Set("reader_direct", Record::Bool(true));
        SendTarget(target.fd, tls.TakeBacklog());
        uint64_t moved = 0;
        if (!Pump(tls.fd(), target.fd, moved)) throw Ended("the raw uplink failed");
        break;
      }
    }
    ::shutdown(target.fd, SHUT_WR);
  };

  auto down = [&] {
    std::vector<char> buf(kBulkRead);
    bool batched = false;
    for (;;) {
      bool padding = false, small = false;
      if (vision) {
        std::lock_guard lock(st.mu);
        padding = st.is_padding || st.packets_to_filter > 0;
        small = st.is_padding;
      }
      if (!padding && !batched) {  // only relayed from here
        BatchReads(target.fd);
        batched = true;
      }
      // Pieces of at most one client buffer while padding, as the client cuts them.
      ssize_t got = batched ? RecvBatch(target.fd, buf.data(), buf.size())
                            : Recv(target.fd, buf.data(), small ? kFrameRead : buf.size());
      if (got < 0) throw Ended("the target failed");
      if (got == 0) break;
      if (!padding) {
        tls.Write({buf.data(), static_cast<size_t>(got)});
        continue;
      }
      std::vector<std::string> blocks;
      bool direct;
      {
        std::lock_guard lock(st.mu);
        blocks = VisionPad({std::string(buf.data(), static_cast<size_t>(got))}, st, uuid_holder);
        direct = st.writer_direct;
      }
      std::string out;
      for (const std::string& b : blocks) out += b;
      tls.Write(out);
      if (direct) {
        // The block with the command still went through TLS; later bytes go raw.
        tls.SwitchWrite();
        rec.Set("writer_direct", Record::Bool(true));
        uint64_t moved = 0;
        if (!Pump(target.fd, tls.fd(), moved)) throw Ended("the raw downlink failed");
        break;
      }
    }
    tls.CloseWrite();
  };
  Both(tls.fd(), target.fd, up, down);
}

// ---------------------------------------------------------------- serving

void Serve(const Settings& settings, SSL_CTX* ctx, int fd) {
  Fd client(fd);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Record rec;
  bool trojan = settings.protocol == "trojan";
  try {
    Tls tls(ctx, fd);
    if (trojan)
      ServeTrojan(settings, tls, rec);
    else
      ServeVless(settings, tls, rec);
  } catch (const Refused& e) {
    rec.Set("error", Record::Str(std::string("refused: ") + e.what()));
  } catch (const Ended& e) {
    rec.Set("error", Record::Str(std::string("ended: ") + e.what()));
  } catch (const std::exception& e) {  // a fault of this test peer: report, keep serving
    rec.Set("error", Record::Str(std::string("error: ") + e.what()));
  }
  Log(trojan ? "trojan_server" : "vless_server", rec);
  UnbatchReads(fd);
  // A lingering close: what the client still sends (its close_notify behind a refused request)
  // is read and dropped until it closes too, so that closing does not reset the connection and
  // lose what we sent. Bounded in time and bytes.
  ::shutdown(fd, SHUT_WR);
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char drop[4096];
  for (int i = 0; i < 256 && Recv(fd, drop, sizeof drop) > 0; ++i) {
  }
}

std::string ParseUuid(const std::string& text) {
  std::string hex;
  for (char c : text)
    if (c != '-') hex += c;
  if (hex.size() != 32) throw std::invalid_argument("bad uuid " + text);
  std::string out;
  for (size_t i = 0; i < 32; i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), 0, 16));
  return out;
}

int Usage(const char* why) {
  std::fprintf(stderr,
               "fast_server: %s\nusage: fast_server --protocol trojan|vless --cert PEM --key PEM "
               "(--password PW | --uuid UUID)... [--listen HOST:PORT] [--tls-max 1.2|1.3] "
               "[--ciphersuites LIST]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (!gcry_check_version(GCRYPT_VERSION)) return Usage("libgcrypt is older than its header");
  gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  Settings settings;
  std::string listen = "127.0.0.1:0", cert, key, tls_max = "1.3", suites;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      if (i + 1 >= argc) return Usage(("a value is missing after " + a).c_str());
      std::string v = argv[++i];
      if (a == "--protocol")
        settings.protocol = v;
      else if (a == "--listen")
        listen = v;
      else if (a == "--cert")
        cert = v;
      else if (a == "--key")
        key = v;
      else if (a == "--tls-max")
        tls_max = v;
      else if (a == "--ciphersuites")
        suites = v;
      else if (a == "--password")
        settings.keys.insert(KeyOf(v));
      else if (a == "--uuid")
        settings.users.insert(ParseUuid(v));
      else
        return Usage(("unknown option " + a).c_str());
    }
  } catch (const std::exception& e) {
    return Usage(e.what());
  }
  if (settings.protocol != "trojan" && settings.protocol != "vless")
    return Usage("--protocol is trojan or vless");
  if (cert.empty() || key.empty()) return Usage("--cert and --key are needed");
  if (settings.protocol == "trojan" ? settings.keys.empty() : settings.users.empty())
    return Usage("no --password or --uuid");
  if (tls_max != "1.2" && tls_max != "1.3") return Usage("--tls-max is 1.2 or 1.3");

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, tls_max == "1.2" ? TLS1_2_VERSION : TLS1_3_VERSION);
  // Tickets would be the server's own records after the handshake; none keeps the stream plain.
  SSL_CTX_set_num_tickets(ctx, 0);
  // The traffic secrets, so that the records after a TLS 1.3 handshake can be our own.
  SSL_CTX_set_keylog_callback(ctx, Tls::KeyLog);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
    return Usage(("cannot load the certificate or key: " + SslErrors()).c_str());
  if (!suites.empty() && SSL_CTX_set_ciphersuites(ctx, suites.c_str()) != 1)
    return Usage(("bad --ciphersuites: " + SslErrors()).c_str());

  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return Usage("--listen is HOST:PORT");
  std::string host = listen.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), listen.substr(colon + 1).c_str(), &hints, &res) != 0)
    return Usage("--listen is a numeric HOST:PORT");
  int lfd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (lfd < 0 || ::bind(lfd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(lfd, 128) != 0) {
    std::fprintf(stderr, "fast_server: cannot listen on %s: %s\n", listen.c_str(),
                 std::strerror(errno));
    return 1;
  }
  ::freeaddrinfo(res);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&bound), &len);
  uint16_t port = bound.ss_family == AF_INET6
                      ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  std::printf("listening %u\n", port);
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      std::fprintf(stderr, "fast_server: accept: %s\n", std::strerror(errno));
      return 1;
    }
    try {
      std::thread([&settings, ctx, fd] { Serve(settings, ctx, fd); }).detach();
    } catch (const std::system_error& e) {  // out of threads: this client is turned away
      std::fprintf(stderr, "fast_server: no thread for a connection: %s\n", e.what());
      ::close(fd);
    }
  }
}
