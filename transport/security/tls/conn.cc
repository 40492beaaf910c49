/*
 * Drives libssl through a custom BIO whose two ends are queues in memory: BioRead takes from
 * `in_`, BioWrite appends to `out_`, and neither waits. When libssl wants input, the calling
 * coroutine flushes `out_`, fills `in_` and calls again, so suspension falls between libssl calls,
 * not inside one. TakeOverRecords may set `own_` straight after a client's handshake; from then on
 * Fill feeds that record layer, and reads and writes branch to the Own methods. Both modes queue
 * what they seal in `out_`, and Flush sends it. Data calls run the handshake first unless the gate
 * says it is established.
 */
#include "transport/security/tls/conn.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "transport/security/tls/shared.h"
#include "transport/security/tls13/handshake.h"
#include "transport/security/tls13/keys.h"
#include "transport/security/tls13/verify_name.h"

namespace quarl::tls {

namespace asio = boost::asio;

namespace {

// The most plaintext one SSL_write takes before its records are flushed: bounds what waits in
// pooled buffers while keeping a whole batch to one vectored write.
constexpr size_t kWriteBatch = 64 * 1024;
// The most buffers one ReadMultiBuffer fills without waiting.
constexpr int kMaxReadBuffers = 8;
// The most plaintext of one TLS record.
constexpr size_t kRecord = 16384;
// The most opened plaintext one ReadMultiBuffer gathers from records already received.
constexpr int32_t kReadBatch = 256 * 1024;
// The most bytes of post-handshake messages held while they are incomplete: a session ticket
// with its extensions stays well below.
constexpr size_t kMaxPostHandshake = 256 * 1024;
constexpr uint8_t kNewSessionTicket = 4;
constexpr uint8_t kKeyUpdate = 24;
constexpr uint8_t kUserCanceled = 90;

// Clearing alone would leave the secret's bytes in the string's storage, so they are overwritten
// first, with a call the compiler may not drop as a dead store.
void Wipe(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Takes all of the data whatever its size, so libssl never has to retry a write. Nothing is sent
// yet: each caller of libssl must flush `out_` afterwards.
int BioWrite(BIO* b, const char* data, size_t len, size_t* written) {
  BIO_clear_retry_flags(b);
  static_cast<Conn*>(BIO_get_data(b))->AppendOut(data, len);
  *written = len;
  return 1;
}

// An empty queue has two meanings, told apart by the retry flag. With it, libssl reports
// SSL_ERROR_WANT_READ and the caller fills the queue and tries again; without it, the stream has
// ended and the read fails for good.
int BioRead(BIO* b, char* data, size_t len, size_t* readbytes) {
  BIO_clear_retry_flags(b);
  auto* c = static_cast<Conn*>(BIO_get_data(b));
  size_t n = c->TakeIn(data, len);
  if (n > 0) {
    *readbytes = n;
    return 1;
  }
  if (!c->InputEnded()) BIO_set_retry_read(b);
  return 0;
}

// libssl flushes the BIO at the end of a handshake flight and fails the handshake if that is
// refused, so FLUSH reports success although the real sending is left to Conn::Flush.
long BioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return static_cast<Conn*>(BIO_get_data(b))->InputEnded() ? 1 : 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* b) {
  // BIO reads and writes are refused until the init flag is set.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* RecordMethod() {
  // Built once, on first use, and kept for the life of the process: every BIO made from it points
  // to it, and each new index uses up one of a limited range of BIO types.
  static BIO_METHOD* m = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quarl records");
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return m;
}

// Each name goes out behind one length byte: "h2" and "http/1.1" become 2 h2 8 http/1.1, 12 bytes
// in all. A name that is empty or longer than 255 bytes has no valid encoding and is left out; if
// none remains the result is empty, and Client then offers no ALPN.
std::string WireALPN(const std::vector<std::string>& protos) {
  std::string out;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    out.push_back(static_cast<char>(p.size()));
    out += p;
  }
  return out;
}

bool IsIP(const std::string& name) { return net::ParseIPFromString(name).IP().size() > 0; }

// SSL_get_error reads the thread's error queue, so it must be empty before each call; it almost
// always is, and peeking costs far less than clearing on every record.
void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

Conn::Conn(std::shared_ptr<buf::Conn> conn, std::shared_ptr<const Config> config, bool server)
    : inner_(std::move(conn)), config_(std::move(config)), server_(server) {
  inner_reader_ = inner_ ? inner_->AsReader() : nullptr;
  inner_writer_ = inner_ ? inner_->AsWriter() : nullptr;
  hooks_ = std::make_unique<detail::ConnHooks>();
  hooks_->config = config_;
  // Freed in the destructor. The same BIO serves both directions, and SSL_set_bio takes over its
  // single reference, so SSL_free releases it too. The BIO holds a plain pointer to this object,
  // which must therefore stay at its address while `ssl_` lives.
  ssl_ = SSL_new(config_->Ctx());
  BIO* bio = BIO_new(RecordMethod());
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  // The SSL_CTX is shared between connections, so what its callbacks record for one of them is
  // kept in hooks reached through that connection's SSL.
  SSL_set_ex_data(ssl_, detail::HooksIndex(), hooks_.get());
}

Conn::~Conn() {
  Wipe(read_secret_);
  Wipe(write_secret_);
  Wipe(hooks_->client_app_secret);
  Wipe(hooks_->server_app_secret);
  // Runs in the body, while `hooks_` and the queues the SSL points to still exist; members are
  // destroyed only afterwards.
  SSL_free(ssl_);
}

// Settings that cannot work do not fail here, as there is no error to return: they are stored in
// the gate as a handshake that has already ended in failure, and the first use reports them.
std::shared_ptr<Conn> Conn::Client(std::shared_ptr<buf::Conn> conn,
                                   std::shared_ptr<const Config> config) {
  std::shared_ptr<Conn> c(new Conn(std::move(conn), std::move(config), false));
  SSL* ssl = c->ssl_;
  const Config& cfg = *c->config_;
  SSL_set_connect_state(ssl);
  const std::string& name = cfg.server_name;
  bool ip = IsIP(name);
  // Names go out as SNI; IP addresses are not sent but still verified.
  if (!name.empty() && !ip) SSL_set_tlsext_host_name(ssl, name.c_str());
  // Set even with insecure_skip_verify; here that flag only lifts the need for a name to verify.
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (!cfg.insecure_skip_verify) {
    if (name.empty()) {
      c->gate_.done = true;
      c->gate_.err = errors::New(
          "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
    } else if (Error e = tls13::SetVerifyName(SSL_get0_param(ssl), name)) {
      c->gate_.done = true;
      c->gate_.err = e;
    }
  }
  if (std::string alpn = WireALPN(cfg.next_protos); !alpn.empty()) {
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()),
                        unsigned(alpn.size()));
  }
  if (!cfg.session_tickets_disabled && !name.empty()) {
    // The configuration's id keeps sessions of different settings apart, and the newline keeps the
    // two parts from running together: id 1 with name "2a" must not equal id 12 with name "a". A
    // key that is not empty also makes TakeOverRecords leave the records to libssl.
    c->hooks_->session_key = std::to_string(cfg.SharedState()->id) + '\n' + name;
    if (SSL_SESSION* s = detail::GetSession(c->hooks_->session_key)) {
      // SSL_set_session takes a reference of its own, so the one from GetSession is given back
      // here.
      SSL_set_session(ssl, s);
      SSL_SESSION_free(s);
    }
  }
  return c;
}

std::shared_ptr<Conn> Conn::Server(std::shared_ptr<buf::Conn> conn,
                                   std::shared_ptr<const Config> config) {
  std::shared_ptr<Conn> c(new Conn(std::move(conn), std::move(config), true));
  SSL* ssl = c->ssl_;
  SSL_set_accept_state(ssl);
  const detail::Shared& shared = *c->config_->SharedState();
  if (shared.verify_client_certificate) {
    // SSL_VERIFY_PEER alone would accept a client that sends no certificate; the second flag makes
    // that fail the handshake.
    SSL_set_verify(ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // The set1 form adds a reference, so the shared configuration keeps its own.
    SSL_set1_verify_cert_store(ssl, shared.client_roots);
  } else {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  }
  return c;
}

// Fills up the last queued buffer before taking a new one, so small pieces such as a record's
// header and body share buffers.
void Conn::AppendOut(const char* data, size_t len) {
  while (len > 0) {
    if (out_.records.Size() == 0 || out_.records.Back().IsFull())
      out_.records.PushBack(buf::Buffer::New());
    size_t n = out_.records.Back().Write({reinterpret_cast<const std::byte*>(data), len});
    data += n;
    len -= n;
  }
}

// May return less than `len` when the queue runs dry; 0 sends BioRead to its choice between retry
// and end. `in_len_` must drop by what was taken, since it stands for the sum of the queued bytes.
size_t Conn::TakeIn(char* data, size_t len) {
  size_t done = 0;
  while (done < len && !in_.empty()) {
    buf::Buffer& b = in_.front();
    size_t n = b.Read({reinterpret_cast<std::byte*>(data + done), len - done});
    done += n;
    if (b.IsEmpty()) in_.pop_front();
  }
  in_len_ -= done;
  return done;
}

// The end of the stream sets `in_eof_` and is still a success, so callers check that flag before
// filling again; otherwise they would loop on a finished stream.
asio::awaitable<Error> Conn::Fill() {
  auto mb = co_await security::ReadInner(*inner_, inner_reader_, in_eof_);
  if (!mb) co_return mb.error();
  for (auto& b : *mb) {
    if (b.IsEmpty()) continue;
    if (own_) {
      own_->Append(std::move(b));
      continue;
    }
    in_len_ += size_t(b.Len());
    in_.push_back(std::move(b));
  }
  co_return Error();
}

asio::awaitable<Error> Conn::Flush() {
  co_return co_await security::FlushRecords(out_, wait_, *inner_, inner_writer_);
}

// The most specific cause wins: an error left in the hooks, then a peer gone during the handshake,
// then libssl's own reason, then a plain end of stream. The error queue is emptied at the end so
// that a later SSL_get_error does not see this failure.
Error Conn::SslError(int ret, const char* what) {
  int e = SSL_get_error(ssl_, ret);
  Error out;
  if (hooks_->error) {
    out = hooks_->error;
  } else if (in_eof_ && !SSL_is_init_finished(ssl_)) {
    out = errors::Eof();  // the peer went away during the handshake
  } else if (e == SSL_ERROR_SSL) {
    unsigned long code = ERR_peek_last_error();
    const char* reason = ERR_reason_error_string(code);
    out = errors::New(fmt::format("tls: {}: {}", what, reason ? reason : "error"));
  } else if (in_eof_) {
    out = errors::Eof();
  } else {
    out = errors::New(fmt::format("tls: {}: error {}", what, e));
  }
  ERR_clear_error();
  return out;
}

// JoinHandshake yields a result when the handshake has ended, and nothing when this caller is the
// one to run it. The runner must reach EndHandshake on failure too, since the waiters are woken
// there.
asio::awaitable<Error> Conn::Handshake() {
  auto ended = co_await security::JoinHandshake(gate_, wait_);
  if (ended) co_return *ended;
  Error err = co_await DoHandshake();
  security::EndHandshake(gate_, wait_, err);
  co_return err;
}

asio::awaitable<Error> Conn::DoHandshake() {
  while (true) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    // Whatever libssl produced goes out, alerts of a failed handshake included.
    Error ferr = co_await Flush();
    if (r == 1) {
      // Only here is a takeover possible: no application record has been sealed or opened yet, so
      // both directions still stand at sequence number 0 of their new keys.
      if (!ferr && !server_) TakeOverRecords();
      co_return ferr;
    }
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ && !in_eof_) {
      if (ferr) co_return ferr;
      if (Error rerr = co_await Fill()) co_return rerr;
      continue;
    }
    // When the handshake fails, its cause is reported even if sending the alert failed as well.
    co_return SslError(r, "handshake");
  }
}

// A result of 0 means that nothing could be had without waiting (or that `dst` was empty); the end
// of the stream comes back as the error Eof.
asio::awaitable<Result<size_t>> Conn::ReadSome(std::span<std::byte> dst, bool may_wait) {
  while (true) {
    ClearErrors();
    size_t n = 0;
    int r = SSL_read_ex(ssl_, dst.data(), dst.size(), &n);
    if (r == 1) {
      // Post-handshake messages (a key update) may want an answer.
      if (!out_.records.IsEmpty()) {
        if (Error e = co_await Flush()) co_return Err(e);
      }
      co_return n;
    }
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_ZERO_RETURN) co_return Err(errors::Eof());
    if (e == SSL_ERROR_WANT_READ && !in_eof_) {
      // Whatever libssl has queued must leave before this side waits, since the peer may be
      // waiting for it.
      if (!out_.records.IsEmpty()) {
        if (Error fe = co_await Flush()) co_return Err(fe);
      }
      if (!may_wait) co_return size_t(0);
      if (Error fe = co_await Fill()) co_return Err(fe);
      continue;
    }
    if (in_eof_ && e != SSL_ERROR_SSL) co_return Err(errors::Eof());
    co_return Err(SslError(r, "read"));
  }
}

// Tries to move the records from libssl to `own_`. Until every check has passed and both keys are
// set, nothing of the connection's state changes except that the secrets leave the hooks, so a
// refusal simply lets libssl carry on. The client reads with the server's secret and writes with
// its own. A secret that was never logged is empty and fails the length check.
void Conn::TakeOverRecords() {
  std::string client = std::move(hooks_->client_app_secret);
  std::string server = std::move(hooks_->server_app_secret);
  Wipe(hooks_->client_app_secret);
  Wipe(hooks_->server_app_secret);
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
  const tls13::Suite* suite =
      cipher != nullptr ? tls13::SuiteById(SSL_CIPHER_get_protocol_id(cipher)) : nullptr;
  // Session tickets are read by libssl, which keeps them for resumption; and nothing libssl has
  // decrypted already may be left behind.
  bool take = SSL_version(ssl_) == TLS1_3_VERSION && hooks_->session_key.empty() &&
              suite != nullptr && client.size() == suite->HashLen() &&
              server.size() == suite->HashLen() && SSL_pending(ssl_) == 0;
  auto records = std::make_unique<tls13::RecordLayer>();
  if (take)
    take = !records->SetReadSecret(*suite, server) && !records->SetWriteSecret(*suite, client);
  if (!take) {
    Wipe(client);
    Wipe(server);
    return;
  }
  // libssl reads a record's header and then its body, never ahead: what it left is whole records.
  for (auto& b : in_) records->Append(std::move(b));
  // The queue and its count stay empty from here on, because Fill now hands its buffers to `own_`.
  in_.clear();
  in_len_ = 0;
  own_ = std::move(records);
  suite_ = suite;
  read_secret_ = std::move(server);
  write_secret_ = std::move(client);
}

// Only queues the alert; OwnReadRecord flushes it before returning the error. Level 2 is fatal.
Error Conn::OwnAbort(uint8_t alert, Error err) {
  const char body[2] = {2, char(alert)};
  (void)own_->SealBytes(tls13::kRecordAlert, std::string_view(body, 2), out_.records);
  read_err_ = err;
  return err;
}

// Messages may span records or share one, so bytes gather in `handshake_in_` until a message is
// whole. The header is one type byte and a three-byte length: 4, 0, 1, 44 announces 1 * 256 + 44 =
// 300 bytes, and the message is handled once 304 are here.
Error Conn::OwnHandshakeMessages() {
  while (handshake_in_.size() >= 4) {
    const auto* h = reinterpret_cast<const uint8_t*>(handshake_in_.data());
    const uint8_t type = h[0];
    const size_t len = size_t(h[1]) << 16 | size_t(h[2]) << 8 | h[3];
    if (handshake_in_.size() < 4 + len) break;
    if (type == kNewSessionTicket) {
      // Nothing resumes from this connection's sessions.
    } else if (type == kKeyUpdate) {
      if (len != 1 || h[4] > 1) {
        return OwnAbort(tls13::alert::kDecodeError, errors::New("tls: read: bad key update"));
      }
      // The 5 bytes are the header and the one-byte body. Anything after them would have come
      // under the old key, while everything after a key update must use the new one.
      if (handshake_in_.size() != 5) {
        return OwnAbort(tls13::alert::kUnexpectedMessage,
                        errors::New("tls: read: key update not at the end of a record"));
      }
      const EVP_MD* md = suite_->md();
      // Each secret is derived from the one before, so the new value must replace the old or the
      // next update would yield the wrong key. This happens before the next record is opened,
      // which is already sealed with the new key.
      read_secret_ = tls13::ExpandLabel(md, read_secret_, "traffic upd", "", suite_->HashLen());
      if (Error e = own_->SetReadSecret(*suite_, read_secret_)) {
        return OwnAbort(tls13::alert::kInternalError, e);
      }
      // The body is 1 when the peer wants an update in return and 0 when not. Our answer carries
      // 0, or the two ends would keep answering each other.
      if (h[4] == 1) {
        // Asked to update too: our own key update goes out under the old key, then the new one
        // seals everything after it.
        static constexpr char kNotRequested[5] = {char(kKeyUpdate), 0, 0, 1, 0};
        if (Error e = own_->SealBytes(tls13::kRecordHandshake, std::string_view(kNotRequested, 5),
                                      out_.records)) {
          return OwnAbort(tls13::alert::kInternalError, e);
        }
        write_secret_ = tls13::ExpandLabel(md, write_secret_, "traffic upd", "", suite_->HashLen());
        if (Error e = own_->SetWriteSecret(*suite_, write_secret_)) {
          return OwnAbort(tls13::alert::kInternalError, e);
        }
      }
    } else {
      return OwnAbort(tls13::alert::kUnexpectedMessage,
                      errors::New("tls: read: unexpected post-handshake message"));
    }
    // Erased last, because `h` points into this string.
    handshake_in_.erase(0, 4 + len);
  }
  // Only one incomplete message can be left here. Its length field could announce up to 16,777,215
  // bytes, so what is held gets its own limit.
  if (handshake_in_.size() > kMaxPostHandshake) {
    return OwnAbort(tls13::alert::kUnexpectedMessage,
                    errors::New("tls: read: post-handshake message too long"));
  }
  return Error();
}

// Success does not mean there is data to read: a ticket, a key update or an empty record adds
// nothing to `input_`, so readers loop until it holds something or the stream ends.
Error Conn::OwnHandleRecord(tls13::RecordLayer::Record rec) {
  switch (rec.type) {
    case tls13::kRecordApplicationData:
      for (auto& b : rec.data) {
        if (!b.IsEmpty()) input_.PushBack(std::move(b));
      }
      return Error();
    case tls13::kRecordAlert: {
      // One byte more than an alert has, so that an overlong one copies 3 bytes and is refused
      // like a short one.
      std::byte b[3] = {};
      if (rec.data.Copy(b) != 2) {
        return OwnAbort(tls13::alert::kDecodeError, errors::New("tls: read: bad alert"));
      }
      const uint8_t desc = uint8_t(b[1]);
      if (desc == tls13::alert::kCloseNotify) {
        // Only noted: data opened earlier is still delivered, and the readers report the end once
        // `input_` is empty.
        close_notified_ = true;
        return Error();
      }
      if (desc == kUserCanceled) return Error();  // a close_notify follows
      read_err_ = errors::New("tls: read: remote error: " + tls13::alert::Name(desc));
      return read_err_;
    }
    case tls13::kRecordHandshake: {
      const size_t at = handshake_in_.size();
      handshake_in_.resize(at + size_t(rec.data.Len()));
      rec.data.Copy(
          {reinterpret_cast<std::byte*>(handshake_in_.data() + at), handshake_in_.size() - at});
      return OwnHandshakeMessages();
    }
    default:
      return OwnAbort(tls13::alert::kUnexpectedMessage,
                      errors::New("tls: read: unexpected record"));
  }
}

// True means one record was handled, false that no whole one is here and waiting was not allowed.
// After a failure `read_err_` answers every later call, so no record is opened past a broken one.
asio::awaitable<Result<bool>> Conn::OwnReadRecord(bool may_wait) {
  if (read_err_) co_return Err(read_err_);
  while (true) {
    auto r = own_->Next();
    Error err;
    if (!r) {
      err = OwnAbort(own_->Alert(), r.error());
    } else if (*r) {
      err = OwnHandleRecord(std::move(**r));
      if (!err) co_return true;
    } else if (in_eof_) {
      // A peer that ends without close_notify ends the stream, unless it cut a record short.
      if (own_->RawLen() > 0) co_return Err(buf::ErrUnexpectedEof());
      co_return Err(errors::Eof());
    } else if (!may_wait) {
      co_return false;
    } else {
      err = co_await Fill();
      if (!err) continue;
      co_return Err(err);
    }
    // The alert goes out before the error is returned.
    co_await Flush();
    co_return Err(err);
  }
}

asio::awaitable<Result<size_t>> Conn::OwnRead(std::span<std::byte> dst) {
  while (input_.IsEmpty()) {
    if (close_notified_) co_return Err(errors::Eof());
    auto r = co_await OwnReadRecord(true);
    if (!r) co_return Err(r.error());
    // An answer to a key update may have been queued by the record just handled.
    if (!out_.records.IsEmpty()) {
      if (Error e = co_await Flush()) co_return Err(e);
    }
  }
  // What does not fit in `dst` stays in `input_` for the next read.
  auto [rest, n] = buf::SplitBytes(std::move(input_), dst);
  input_ = std::move(rest);
  co_return n;
}

asio::awaitable<Result<buf::MultiBuffer>> Conn::OwnReadMultiBuffer() {
  while (input_.IsEmpty()) {
    if (close_notified_) co_return Err(errors::Eof());
    auto r = co_await OwnReadRecord(true);
    if (!r) co_return Err(r.error());
  }
  // The whole records that are here already come along; a failure among them comes again with
  // the next read.
  while (!read_one_record_ && !close_notified_ && input_.Len() < kReadBatch) {
    // The limit is checked before each record, so a batch may pass kReadBatch by up to one record.
    auto more = co_await OwnReadRecord(false);
    if (!more || !*more) break;
  }
  if (!out_.records.IsEmpty()) {
    if (Error e = co_await Flush()) co_return Err(e);
  }
  buf::MultiBuffer mb = std::move(input_);
  input_ = buf::MultiBuffer();
  co_return mb;
}

asio::awaitable<Result<size_t>> Conn::Read(std::span<std::byte> dst) {
  if (!gate_.Established()) {
    if (Error e = co_await Handshake()) co_return Err(e);
  }
  // Without this, the record path would wait for data it has no room to return.
  if (dst.empty()) co_return size_t(0);
  if (own_) co_return co_await OwnRead(dst);
  co_return co_await ReadSome(dst, true);
}

asio::awaitable<Result<buf::MultiBuffer>> Conn::ReadMultiBuffer() {
  if (!gate_.Established()) {
    if (Error e = co_await Handshake()) co_return Err(e);
  }
  if (own_) co_return co_await OwnReadMultiBuffer();
  buf::MultiBuffer mb;
  for (int i = 0; i < kMaxReadBuffers; ++i) {
    buf::Buffer b = buf::Buffer::New();
    // Only the first read may wait; the later ones collect what has already arrived. A full record
    // of 16384 bytes fills two pooled buffers of half that size.
    auto n = co_await ReadSome(b.Writable(), i == 0);
    if (!n) {
      if (i == 0) co_return Err(n.error());
      break;  // the error comes again with the next read
    }
    if (*n == 0) break;
    b.Extend(int32_t(*n));
    mb.PushBack(std::move(b));
    // Stops when neither opened nor raw bytes are left. With `read_one_record_` it stops at the
    // end of the current record, leaving the following raw bytes for RawInput.
    if (SSL_pending(ssl_) == 0 && (in_len_ == 0 || read_one_record_)) break;
  }
  co_return mb;
}

buf::MultiBuffer Conn::Input() {
  if (own_) {
    buf::MultiBuffer mb = std::move(input_);
    input_ = buf::MultiBuffer();
    return mb;
  }
  buf::MultiBuffer mb;
  // While SSL_pending is above 0 the read is served from the record already opened and takes
  // nothing from `in_`.
  while (SSL_pending(ssl_) > 0) {
    buf::Buffer b = buf::Buffer::New();
    ClearErrors();
    size_t n = 0;
    if (SSL_read_ex(ssl_, b.Writable().data(), b.Writable().size(), &n) != 1 || n == 0) break;
    b.Extend(int32_t(n));
    mb.PushBack(std::move(b));
  }
  return mb;
}

// The bytes leave this connection for good, so further reading as TLS would miss them.
buf::MultiBuffer Conn::RawInput() {
  if (own_) return own_->TakeRaw();
  buf::MultiBuffer mb;
  for (auto& b : in_) {
    if (!b.IsEmpty()) mb.PushBack(std::move(b));
  }
  in_.clear();
  in_len_ = 0;
  return mb;
}

// Works in batches of about kWriteBatch, each flushed before the next is sealed: through libssl,
// 100000 bytes go as 65536 and then 34464. An error gives no count, even if earlier batches were
// sent.
asio::awaitable<Result<size_t>> Conn::Write(std::span<const std::byte> src) {
  if (!gate_.Established()) {
    if (Error e = co_await Handshake()) co_return Err(e);
  }
  size_t done = 0;
  while (done < src.size() && own_) {
    buf::MultiBuffer mb;
    for (size_t batch = 0; done < src.size() && batch < kWriteBatch;) {
      buf::Buffer b = buf::Buffer::New();
      size_t n = b.Write(src.subspan(done));
      done += n;
      batch += n;
      mb.PushBack(std::move(b));
    }
    if (Error e = own_->SealFull(std::move(mb), tls13::kMaxPlaintext, out_.records)) {
      co_return Err(e);
    }
    if (Error e = co_await Flush()) co_return Err(e);
  }
  while (done < src.size()) {
    size_t chunk = std::min(src.size() - done, kWriteBatch);
    ClearErrors();
    size_t n = 0;
    int r = SSL_write_ex(ssl_, src.data() + done, chunk, &n);
    if (r != 1) co_return Err(SslError(r, "write"));
    done += n;
    if (Error e = co_await Flush()) co_return Err(e);
  }
  co_return done;
}

asio::awaitable<Error> Conn::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (!gate_.Established()) {
    if (Error e = co_await Handshake()) co_return e;
  }
  if (own_) {
    if (Error e = own_->SealFull(std::move(mb), tls13::kMaxPlaintext, out_.records)) co_return e;
    co_return co_await Flush();
  }
  // Pooled buffers hold half a record: sealed one by one they would double the records, and with
  // them the per-record work on both ends. Small buffers are gathered into full records first, in
  // a pooled block that lives for this call only.
  buf::Buffer stage;
  size_t batch = 0;
  auto seal = [this, &batch](std::span<const std::byte> p) -> Error {
    ClearErrors();
    size_t n = 0;
    int r = SSL_write_ex(ssl_, p.data(), p.size(), &n);
    if (r != 1) return SslError(r, "write");
    batch += n;
    return Error();
  };
  for (auto& b : mb) {
    std::span<const std::byte> bytes = b.Bytes();
    while (!bytes.empty()) {
      // A full record is sealed straight from its buffer only while the stage is empty; otherwise
      // these bytes would overtake the staged ones. From a buffer of 20000 bytes, 16384 are sealed
      // directly and 3616 are staged, to be topped up by the next buffer.
      if (stage.Len() == 0 && bytes.size() >= kRecord) {
        if (Error e = seal(bytes.first(kRecord))) co_return e;
        bytes = bytes.subspan(kRecord);
      } else {
        if (stage.IsNull()) stage = buf::Buffer::NewForMinWritable(int32_t(kRecord));
        size_t n = stage.Write(bytes.first(std::min(kRecord - size_t(stage.Len()), bytes.size())));
        bytes = bytes.subspan(n);
        if (size_t(stage.Len()) == kRecord) {
          if (Error e = seal(stage.Bytes())) co_return e;
          stage.Clear();
        }
      }
      if (batch >= kWriteBatch) {
        batch = 0;
        if (Error e = co_await Flush()) co_return e;
      }
    }
  }
  // What is left to seal is in the stage, so the source buffers return to the pool before the last
  // flush waits.
  mb.Release();
  if (stage.Len() > 0) {
    if (Error e = seal(stage.Bytes())) co_return e;
  }
  stage.Release();
  co_return co_await Flush();
}

// Queues close_notify only after a successful handshake; otherwise it just ends the writing side
// underneath. The lock guards the gate's flags and is released before the first wait.
asio::awaitable<Error> Conn::CloseWrite() {
  {
    std::lock_guard lock(wait_.Mutex());
    if (gate_.done && !gate_.err && own_) {
      static constexpr char kCloseNotify[2] = {1, 0};
      (void)own_->SealBytes(tls13::kRecordAlert, std::string_view(kCloseNotify, 2), out_.records);
    } else if (gate_.done && !gate_.err) {
      ERR_clear_error();
      // Called for the close_notify it queues, not for its result; the queue is cleared afterwards
      // so that leftovers are not taken for an error of the next call.
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
  }
  // The close_notify must be out before the writing side ends.
  if (Error e = co_await Flush()) co_return e;
  co_return co_await inner_->CloseWrite();
}

// Sends no close_notify; that is left to CloseWrite.
Error Conn::Close() { return inner_->Close(); }

Error Conn::SetReadDeadline(clock::TimePoint t) { return inner_->SetReadDeadline(t); }
Error Conn::SetWriteDeadline(clock::TimePoint t) { return inner_->SetWriteDeadline(t); }

std::string Conn::NegotiatedProtocol() const {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl_, &p, &n);
  // The name is not null-terminated, so its length has to be passed along.
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

uint16_t Conn::Version() const {
  // Before the handshake ends SSL_version does not yet give an agreed version, so 0 stands for
  // none.
  if (!SSL_is_init_finished(ssl_)) return 0;
  return static_cast<uint16_t>(SSL_version(ssl_));
}

// Adds opened bytes to raw ones that are still sealed, so it is not the number of bytes a read
// will return.
size_t Conn::Buffered() const {
  if (own_) return size_t(input_.Len()) + own_->RawLen();
  return size_t(SSL_pending(ssl_)) + in_len_;
}

std::string Conn::PeerCertificate() const {
  X509* x = SSL_get0_peer_certificate(ssl_);
  if (x == nullptr) return {};
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the output, which is freed below; the certificate
  // itself is only borrowed from the SSL.
  int n = i2d_X509(x, &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  return out;
}

bool Conn::SessionReused() const { return SSL_session_reused(ssl_) == 1; }

asio::awaitable<Result<std::string>> Conn::GetConnectionApplicationProtocol() {
  if (Error e = co_await Handshake()) co_return Err(e);
  co_return NegotiatedProtocol();
}

asio::awaitable<std::optional<net::Address>> Conn::HandshakeAddress() {
  if (Error e = co_await Handshake()) co_return std::nullopt;
  std::string name;
  // A server learns the name from the client's hello, while a client uses its configured one,
  // including an IP address that was never sent as SNI.
  if (server_) {
    const char* sni = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    if (sni != nullptr) name = sni;
  } else {
    name = config_->server_name;
  }
  if (name.empty()) co_return std::nullopt;
  co_return net::ParseAddress(name);
}

}  // namespace quarl::tls
