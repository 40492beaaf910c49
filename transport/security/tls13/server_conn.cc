/*
 * Drives a TLS 1.3 server handshake and its data stream over another connection. Received bytes go
 * from Fill into records_, come out whole in ReadRecord, and HandleRecord passes them on to hs_ or
 * input_. What hs_ wants done comes back as events, which RunEvents turns into sealed records and
 * new keys. Sealed records gather in out_ and reach the peer only through Flush, so code that may
 * have queued something has to flush before it waits or returns.
 */
#include "transport/security/tls13/server_conn.h"

#include <algorithm>
#include <cstring>

namespace quarl::tls13 {

namespace asio = boost::asio;

// hs_ is built from the member config_, not from the moved-from parameter; this works because
// config_ is declared before hs_.
ServerConn::ServerConn(std::shared_ptr<buf::Conn> conn, std::shared_ptr<const ServerConfig> config)
    : inner_(std::move(conn)), config_(std::move(config)), hs_(config_) {
  inner_reader_ = inner_ ? inner_->AsReader() : nullptr;
  inner_writer_ = inner_ ? inner_->AsWriter() : nullptr;
}

ServerConn::~ServerConn() = default;

std::shared_ptr<ServerConn> ServerConn::Server(std::shared_ptr<buf::Conn> conn,
                                               std::shared_ptr<const ServerConfig> config) {
  return std::shared_ptr<ServerConn>(new ServerConn(std::move(conn), std::move(config)));
}

uint16_t ServerConn::Version() const { return hs_.Done() ? 0x0304 : 0; }

size_t ServerConn::MaxPlain() const { return kMaxPlaintext; }

// Works off the events strictly in order, as each record is sealed with the write key in force at
// that moment: a message queued before a kWriteSecret goes out under the old key. Nothing is
// written here; the caller flushes.
Error ServerConn::RunEvents() {
  auto& events = hs_.Events();
  while (!events.empty()) {
    Event ev = std::move(events.front());
    events.pop_front();
    switch (ev.kind) {
      case Event::kSend: {
        if (Error e = records_.SealBytes(kRecordHandshake, ev.data, out_.records)) return e;
        // Middlebox compatibility: one change_cipher_spec right after our first hello (or retry
        // request), unprotected.
        if (hs_.CompatMode() && !ccs_sent_) {
          // Appended directly, past records_, and before later events can switch the write key.
          // ccs_sent_ keeps the next kSend from adding another.
          buf::Buffer b = buf::Buffer::New();
          static constexpr std::byte kCcs[] = {std::byte{20}, std::byte{3}, std::byte{3},
                                               std::byte{0},  std::byte{1}, std::byte{1}};
          b.Write(kCcs);
          out_.records.PushBack(std::move(b));
          ccs_sent_ = true;
        }
        break;
      }
      case Event::kReadSecret:
        if (Error e = records_.SetReadSecret(*hs_.CipherSuite(), ev.data)) return e;
        // Kept in step with the read key: HandleRecord gives it to Provide, so that hs_ knows
        // under which keys the bytes came.
        read_level_ = ev.level;
        break;
      case Event::kWriteSecret:
        if (Error e = records_.SetWriteSecret(*hs_.CipherSuite(), ev.data)) return e;
        break;
      case Event::kDone:
        break;
    }
  }
  return Error();
}

// Queues a fatal alert (level 2) and makes the error sticky for reads. The result of sealing is
// ignored so that the caller sees the original error. ReadRecord does the flush.
Error ServerConn::Abort(uint8_t a, Error err) {
  std::string body;
  body.push_back(2);
  body.push_back(char(a));
  records_.SealBytes(kRecordAlert, body, out_.records);
  read_err_ = err;
  return err;
}

Error ServerConn::HandleRecord(RecordLayer::Record rec) {
  switch (rec.type) {
    case kRecordChangeCipherSpec: {
      // Two bytes of room for a body that must be one long: a longer body gives n = 2 and is
      // refused, instead of passing as its first byte.
      std::byte b[2] = {};
      size_t n = rec.data.Copy(b);
      if (hs_.Done() || n != 1 || b[0] != std::byte{1}) {
        return Abort(alert::kUnexpectedMessage, errors::New("tls: read: unexpected record"));
      }
      return Error();
    }
    case kRecordAlert: {
      // One byte more than an alert has, so an overlong body shows as n = 3.
      std::byte b[3] = {};
      size_t n = rec.data.Copy(b);
      if (n != 2) return Abort(alert::kDecodeError, errors::New("tls: read: bad alert"));
      uint8_t desc = uint8_t(b[1]);
      // Not an error in itself: data decrypted earlier can still be read, and AwaitInput reports
      // the end once input_ is empty.
      if (desc == alert::kCloseNotify) {
        close_notified_ = true;
        return Error();
      }
      read_err_ = errors::New(fmt::format("tls: {}: remote error: {}",
                                          hs_.Done() ? "read" : "handshake", alert::Name(desc)));
      return read_err_;
    }
    case kRecordHandshake: {
      std::string bytes(size_t(rec.data.Len()), '\0');
      rec.data.Copy({reinterpret_cast<std::byte*>(bytes.data()), bytes.size()});
      rec.data.Release();
      // Provide comes first because it queues the events that RunEvents then works off. Answers
      // stay in out_ until the reading loop flushes them.
      if (Error e = hs_.Provide(read_level_, bytes)) return Abort(hs_.Alert(), e);
      if (Error e = RunEvents()) return Abort(alert::kInternalError, e);
      return Error();
    }
    default:
      if (!hs_.Done()) {
        return Abort(alert::kUnexpectedMessage, errors::New("tls: handshake: unexpected message"));
      }
      for (auto& b : rec.data) {
        // Empty buffers are dropped, so a record without data leaves input_ empty and AwaitInput
        // reads on.
        if (!b.IsEmpty()) input_.PushBack(std::move(b));
      }
      return Error();
  }
}

// True means that one record was handled, not that there is data: it may have been an alert or a
// handshake message.
asio::awaitable<Result<bool>> ServerConn::ReadRecord(bool may_wait) {
  if (read_err_) co_return Err(read_err_);
  while (true) {
    auto r = records_.Next();
    Error err;
    if (!r) {
      err = Abort(records_.Alert(), r.error());
    } else if (*r) {
      err = HandleRecord(std::move(**r));
      if (!err) co_return true;
    } else if (in_eof_) {
      if (records_.RawLen() > 0) co_return Err(buf::ErrUnexpectedEof());
      co_return Err(errors::Eof());
    } else if (!may_wait) {
      co_return false;
    } else {
      err = co_await Fill();
      // The new bytes may hold only part of a record, so Next is asked again.
      if (!err) continue;
      co_return Err(err);
    }
    // The alert goes out before the error is returned.
    co_await Flush();
    co_return Err(err);
  }
}

asio::awaitable<Error> ServerConn::Fill() {
  auto mb = co_await security::ReadInner(*inner_, inner_reader_, in_eof_);
  if (!mb) co_return mb.error();
  for (auto& b : *mb) records_.Append(std::move(b));
  co_return Error();
}

asio::awaitable<Error> ServerConn::Flush() {
  co_return co_await security::FlushRecords(out_, wait_, *inner_, inner_writer_);
}

// JoinHandshake gives a result when the handshake has already ended; otherwise this caller runs
// it. EndHandshake must follow on success and failure alike, or those waiting at the gate would
// not learn the outcome.
asio::awaitable<Error> ServerConn::Handshake() {
  auto ended = co_await security::JoinHandshake(gate_, wait_);
  if (ended) co_return *ended;
  Error err = co_await DoHandshake();
  security::EndHandshake(gate_, wait_, err);
  co_return err;
}

asio::awaitable<Error> ServerConn::DoHandshake() {
  while (!hs_.Done()) {
    auto r = co_await ReadRecord(true);
    if (!r) co_return r.error();
    // Flushing after the read, inside the loop, also sends what the last record of the handshake
    // caused to be queued, before Done() ends the loop.
    if (!out_.records.IsEmpty()) {
      if (Error e = co_await Flush()) co_return e;
    }
  }
  co_return Error();
}

asio::awaitable<Error> ServerConn::AwaitInput() {
  while (input_.IsEmpty()) {
    // Checked only with input_ empty, so data sent ahead of close_notify is delivered first.
    if (close_notified_) co_return errors::Eof();
    auto r = co_await ReadRecord(true);
    if (!r) co_return r.error();
    if (!out_.records.IsEmpty()) {
      if (Error e = co_await Flush()) co_return e;
    }
  }
  co_return Error();
}

asio::awaitable<Result<size_t>> ServerConn::Read(std::span<std::byte> dst) {
  if (!gate_.Established()) {
    if (Error e = co_await Handshake()) co_return Err(e);
  }
  // An empty destination returns after the handshake but without waiting for data.
  if (dst.empty()) co_return size_t(0);
  if (Error e = co_await AwaitInput()) co_return Err(e);
  // What does not fit stays for the next read: with 1000 bytes decrypted and room for 300, n is
  // 300 and 700 go back to input_.
  auto [rest, n] = buf::SplitBytes(std::move(input_), dst);
  input_ = std::move(rest);
  co_return n;
}

asio::awaitable<Result<buf::MultiBuffer>> ServerConn::ReadMultiBuffer() {
  if (!gate_.Established()) {
    if (Error e = co_await Handshake()) co_return Err(e);
  }
  if (Error e = co_await AwaitInput()) co_return Err(e);
  // A failure among the records behind comes again with the next read.
  while (!read_one_record_ && !close_notified_ && input_.Len() < kReadBatch) {
    auto more = co_await ReadRecord(false);
    if (!more || !*more) break;
  }
  // The records opened in the loop above may have queued answers of their own.
  if (!out_.records.IsEmpty()) {
    if (Error e = co_await Flush()) co_return Err(e);
  }
  co_return Input();
}

buf::MultiBuffer ServerConn::Input() {
  buf::MultiBuffer mb = std::move(input_);
  input_ = buf::MultiBuffer();
  return mb;
}

asio::awaitable<Result<size_t>> ServerConn::Write(std::span<const std::byte> src) {
  if (!gate_.Established()) {
    if (Error e = co_await Handshake()) co_return Err(e);
  }
  size_t done = 0;
  while (done < src.size()) {
    buf::MultiBuffer mb;
    size_t batch = 0;
    // Seals and flushes batch by batch, so a large source is not held sealed in memory all at
    // once. The limit is checked before each buffer, so a batch can exceed it by part of a buffer.
    while (done < src.size() && batch < kWriteBatch) {
      buf::Buffer b = buf::Buffer::New();
      size_t n = b.Write(src.subspan(done));
      done += n;
      batch += n;
      mb.PushBack(std::move(b));
    }
    if (Error e = records_.SealData(std::move(mb), MaxPlain(), out_.records)) co_return Err(e);
    if (Error e = co_await Flush()) co_return Err(e);
  }
  co_return done;
}

asio::awaitable<Error> ServerConn::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (!gate_.Established()) {
    if (Error e = co_await Handshake()) co_return e;
  }
  if (Error e = records_.SealData(std::move(mb), MaxPlain(), out_.records)) co_return e;
  co_return co_await Flush();
}

asio::awaitable<Error> ServerConn::UpdateKeys(bool request_peer) {
  if (!gate_.Established()) {
    if (Error e = co_await Handshake()) co_return e;
  }
  // Queues the KeyUpdate and the new write secret as events. TLS wants the message itself under
  // the old key and everything after it under the new one, which RunEvents keeps by following the
  // queue.
  if (Error e = hs_.UpdateKeys(request_peer)) co_return e;
  if (Error e = RunEvents()) co_return e;
  co_return co_await Flush();
}

asio::awaitable<Error> ServerConn::CloseWrite() {
  bool notify = false;
  {
    // The gate's flags are read under the mutex, and the lock ends with this block so that it is
    // not held across the co_await below.
    std::lock_guard lock(wait_.Mutex());
    notify = gate_.done && !gate_.err;
  }
  if (notify) {
    // The length is given because the second byte is zero and would otherwise end the string. The
    // bytes are level 1 (warning) and description 0 (close_notify).
    std::string body("\x01\x00", 2);
    records_.SealBytes(kRecordAlert, body, out_.records);
  }
  if (Error e = co_await Flush()) co_return e;
  co_return co_await inner_->CloseWrite();
}

// Sends no close_notify; a caller that wants one awaits CloseWrite first.
Error ServerConn::Close() { return inner_->Close(); }

// Deadlines act on the connection underneath, so they also bound the handshake, and the write
// deadline covers answers flushed during a read.
Error ServerConn::SetReadDeadline(clock::TimePoint t) { return inner_->SetReadDeadline(t); }
Error ServerConn::SetWriteDeadline(clock::TimePoint t) { return inner_->SetWriteDeadline(t); }

asio::awaitable<Result<std::string>> ServerConn::GetConnectionApplicationProtocol() {
  if (Error e = co_await Handshake()) co_return Err(e);
  co_return NegotiatedProtocol();
}

}  // namespace quarl::tls13
