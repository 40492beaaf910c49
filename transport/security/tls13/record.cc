/*
 * Turns buffered wire bytes into TLS 1.3 records and seals outgoing data into them. On the read
 * side, Append queues buffers, Next peeks at a header, waits for the whole body, decrypts it and
 * then consumes it from the queue. On the write side, SealData, SealFull and SealBytes differ in
 * how they cut the input, and hand protected records to SealRecord. The read and write ciphers
 * count their records separately, so records must be opened in the order they were sealed, and a
 * key change must fall between the same two records on both sides.
 */
#include "transport/security/tls13/record.h"

#include <cstring>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "transport/security/tls13/handshake.h"

namespace quarl::tls13 {

namespace {

constexpr size_t kTag = 16;

std::span<const std::byte> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Writes the five header bytes with version and length in big-endian order. A full protected
// record has len 16384 + 1 + 16 = 16401 = 0x4011, so h[3] is 0x40 and h[4] is 0x11.
void Header(std::byte* h, uint8_t type, uint16_t version, size_t len) {
  h[0] = std::byte(type);
  h[1] = std::byte(version >> 8);
  h[2] = std::byte(version);
  h[3] = std::byte(len >> 8);
  h[4] = std::byte(len);
}

}  // namespace

Result<std::unique_ptr<RecordCipher>> RecordCipher::New(const Suite& suite,
                                                        std::string_view secret) {
  const EVP_MD* md = suite.md();
  std::string key = ExpandLabel(md, secret, "key", "", suite.key_len);
  std::string iv = ExpandLabel(md, secret, "iv", "", 12);
  auto c = std::unique_ptr<RecordCipher>(new RecordCipher());
  if (suite.chacha) {
    QUARL_ASSIGN_OR_RETURN(c->aead_, crypto::NewChacha20Poly1305(Bytes(key)));
  } else {
    QUARL_ASSIGN_OR_RETURN(c->aead_, crypto::NewAesGcm(Bytes(key)));
  }
  std::memcpy(c->iv_, iv.data(), 12);
  return c;
}

// XORs the sequence number, big-endian, into the last eight IV bytes. Number 0 gives the IV
// itself; number 258 (0x0102) flips bits in out[10] and out[11]. The counter moves on with the
// call, whether or not the AEAD operation after it succeeds.
void RecordCipher::NextNonce(std::byte out[12]) {
  std::memcpy(out, iv_, 12);
  for (int i = 0; i < 8; ++i) out[4 + i] ^= std::byte(seq_ >> (56 - 8 * i));
  ++seq_;
}

void RecordLayer::Append(buf::Buffer b) {
  if (b.IsEmpty()) return;
  // The length is read before the move, which may leave b empty.
  raw_len_ += size_t(b.Len());
  raw_.push_back(std::move(b));
}

buf::MultiBuffer RecordLayer::TakeRaw() {
  buf::MultiBuffer mb;
  for (auto& b : raw_) mb.PushBack(std::move(b));
  raw_.clear();
  raw_len_ = 0;
  return mb;
}

// Walks the queue without changing it. With buffers of 3 and 10 bytes and off 5, the first is
// skipped, off becomes 2, and copying starts at the third byte of the second. The caller must have
// checked against raw_len_ that the range exists.
void RecordLayer::Peek(size_t off, std::byte* dst, size_t n) const {
  for (const auto& b : raw_) {
    auto bytes = b.Bytes();
    if (off >= bytes.size()) {
      off -= bytes.size();
      continue;
    }
    size_t k = std::min(n, bytes.size() - off);
    std::memcpy(dst, bytes.data() + off, k);
    dst += k;
    n -= k;
    off = 0;
    if (n == 0) return;
  }
}

void RecordLayer::Consume(size_t n) {
  // n must not exceed raw_len_: the subtraction is unsigned, and the loop takes front() without
  // testing for an empty queue. Next compares the lengths first.
  raw_len_ -= n;
  while (n > 0) {
    buf::Buffer& b = raw_.front();
    size_t k = std::min(n, size_t(b.Len()));
    b.Advance(int32_t(k));
    n -= k;
    if (b.IsEmpty()) raw_.pop_front();
  }
}

Error RecordLayer::SetReadSecret(const Suite& suite, std::string_view secret) {
  auto c = RecordCipher::New(suite, secret);
  if (!c) return c.error();
  // The old cipher is replaced after the new one was built, so a failure leaves the current key in
  // force. The new cipher starts again at sequence number 0.
  read_ = std::move(*c);
  return Error();
}

Error RecordLayer::SetWriteSecret(const Suite& suite, std::string_view secret) {
  auto c = RecordCipher::New(suite, secret);
  if (!c) return c.error();
  write_ = std::move(*c);
  return Error();
}

Result<std::optional<RecordLayer::Record>> RecordLayer::Next() {
  // Returning nothing leaves the queue untouched, so the same header is parsed again once more
  // bytes have come.
  if (raw_len_ < 5) return std::nullopt;
  std::byte h[5];
  Peek(0, h, 5);
  uint8_t type = uint8_t(h[0]);
  size_t len = size_t(uint8_t(h[3])) << 8 | uint8_t(h[4]);
  // The major version byte must be 3; the minor byte is not compared.
  if (uint8_t(h[1]) != 3 || type < kRecordChangeCipherSpec || type > kRecordApplicationData) {
    alert_ = alert::kDecodeError;
    return Err(errors::New("tls: read: wrong version number"));
  }
  // A change_cipher_spec record travels unencrypted even after keys are set, so it takes the plain
  // path and uses up no sequence number.
  bool protect = read_ != nullptr && type != kRecordChangeCipherSpec;
  // Checked before waiting for the body, so an oversized length is refused on its header alone
  // instead of buffering up to that length.
  if (len > (protect ? kMaxCiphertext : kMaxPlaintext)) {
    alert_ = alert::kRecordOverflow;
    return Err(errors::New("tls: read: record overflow"));
  }
  if (raw_len_ < 5 + len) return std::nullopt;
  Record rec;
  rec.type = type;
  if (!protect) {
    if (len == 0 && type != kRecordApplicationData) {
      alert_ = alert::kDecodeError;
      return Err(errors::New("tls: read: record length mismatch"));
    }
    buf::Buffer b = buf::Buffer::NewForMinWritable(int32_t(len));
    Peek(5, b.Extend(int32_t(len)).data(), len);
    rec.data.PushBack(std::move(b));
    Consume(5 + len);
    return rec;
  }
  // With a read key set, the outer type has to be application data, as the real type is inside.
  // The shortest body is 17 bytes: one content type byte and the tag.
  if (type != kRecordApplicationData || len < kTag + 1) {
    alert_ = len < kTag + 1 ? alert::kDecodeError : alert::kUnexpectedMessage;
    return Err(errors::New("tls: read: unexpected record"));
  }
  // The ciphertext where it lies, in the received buffers.
  boost::container::small_vector<std::span<const std::byte>, 4> frags;
  // Maps the body onto spans of the queued buffers, stepping over the header, which may itself be
  // split between buffers.
  size_t skip = 5, want = len;
  for (const auto& b : raw_) {
    auto bytes = b.Bytes();
    if (skip >= bytes.size()) {
      skip -= bytes.size();
      continue;
    }
    size_t k = std::min(want, bytes.size() - skip);
    frags.push_back(bytes.subspan(skip, k));
    want -= k;
    skip = 0;
    if (want == 0) break;
  }
  // This counts the payload, the content type byte and the padding, which can't be told apart
  // until the record is opened.
  size_t plain = len - kTag;
  boost::container::small_vector<std::span<std::byte>, 4> dsts;
  for (size_t left = plain; left > 0;) {
    buf::Buffer b = buf::Buffer::New();
    size_t k = std::min(left, size_t(b.Available()));
    dsts.push_back(b.Extend(int32_t(k)));
    rec.data.PushBack(std::move(b));
    left -= k;
  }
  std::byte nonce[12];
  read_->NextNonce(nonce);
  // The header goes in as additional data, so a changed type, version or length fails
  // authentication just as changed ciphertext does.
  auto n = read_->Aead().OpenScattered(dsts, nonce, frags, std::span<const std::byte>(h, 5));
  if (!n) {
    alert_ = alert::kBadRecordMac;
    return Err(errors::New("tls: read: decryption failed or bad record mac"));
  }
  // The spans in frags point into the queue, so its bytes may be released only after decryption.
  Consume(5 + len);
  // The inner content type is the last nonzero byte; zeros behind it are padding.
  auto& bufs = rec.data.Buffers();
  bool found = false;
  // Scans back from the end, dropping buffers that hold nothing but zeros. For "data", 0x17, 0, 0
  // the scan stops at i = 5, takes 0x17 as the type and truncates to the 4 payload bytes.
  while (!bufs.empty() && !found) {
    buf::Buffer& last = bufs.back();
    auto bytes = last.Bytes();
    size_t i = bytes.size();
    while (i > 0 && bytes[i - 1] == std::byte(0)) --i;
    if (i == 0) {
      bufs.pop_back();
      continue;
    }
    found = true;
    rec.type = uint8_t(bytes[i - 1]);
    last.Truncate(int32_t(i - 1));
    if (last.IsEmpty()) bufs.pop_back();
  }
  // The lower bound is alert, not change_cipher_spec: the latter is not accepted as an inner type.
  if (!found || rec.type < kRecordAlert || rec.type > kRecordApplicationData) {
    alert_ = alert::kUnexpectedMessage;
    return Err(errors::New("tls: read: unexpected record"));
  }
  // The ciphertext limit leaves room for up to 16640 - 16 - 1 = 16623 payload bytes, so the
  // plaintext limit needs its own check once the padding is gone.
  if (size_t(rec.data.Len()) > kMaxPlaintext) {
    alert_ = alert::kRecordOverflow;
    return Err(errors::New("tls: read: record overflow"));
  }
  return rec;
}

Error RecordLayer::SealRecord(uint8_t type, buf::MultiBuffer& rec, buf::MultiBuffer& out) {
  // Taken before the type byte and tag extend the last buffer, since the header length adds those
  // 17 bytes itself.
  size_t plain = size_t(rec.Len());
  auto& bufs = rec.Buffers();
  // Content type and tag behind the payload, in the last buffer when it has room.
  if (bufs.empty() || bufs.back().Available() < int32_t(1 + kTag)) {
    bufs.push_back(buf::Buffer::New());
  }
  buf::Buffer& last = bufs.back();
  last.Extend(1)[0] = std::byte(type);
  std::span<std::byte> tag = last.Extend(int32_t(kTag));
  boost::container::small_vector<std::span<std::byte>, 4> frags;
  for (auto& b : bufs) {
    auto bytes = b.Bytes();
    // The type byte is encrypted with the payload; the space for the tag is output and must stay
    // out of the input spans.
    if (&b == &last) bytes = bytes.first(bytes.size() - kTag);
    if (!bytes.empty()) frags.push_back(bytes);
  }
  std::byte header[5];
  Header(header, kRecordApplicationData, 0x0303, plain + 1 + kTag);
  std::byte nonce[12];
  write_->NextNonce(nonce);
  if (Error e = write_->Aead().SealInPlace(nonce, frags, header, tag)) return e;
  buf::Buffer& first = bufs.front();
  // The first buffer needs five bytes of headroom. The header is put there after sealing, so it
  // isn't part of the encrypted spans.
  std::memcpy(first.RetreatStart(5).data(), header, 5);
  for (auto& b : bufs) out.PushBack(std::move(b));
  // Leaves rec empty, so the sealing loops can fill it again for the next record.
  bufs.clear();
  return Error();
}

// Packs whole buffers while they fit and seals early when the next one doesn't. Buffers of 5000
// and 300 with a limit of 1000 give four copied parts of 1000, the last 1000 in place, then a
// record of 300. max_plain must be above zero, or the cut makes no progress.
Error RecordLayer::SealData(buf::MultiBuffer data, size_t max_plain, buf::MultiBuffer& out) {
  auto& in = data.Buffers();
  size_t i = 0;
  buf::MultiBuffer rec;
  size_t rec_len = 0;
  while (i < in.size()) {
    buf::Buffer& b = in[i];
    if (b.IsEmpty()) {
      ++i;
      continue;
    }
    size_t len = size_t(b.Len());
    if (rec_len + len <= max_plain) {
      rec.PushBack(std::move(b));
      rec_len += len;
      ++i;
      continue;
    }
    if (rec_len == 0) {
      // A buffer longer than a record: its first part is copied out.
      buf::Buffer part = buf::Buffer::NewForMinWritable(int32_t(max_plain + 1 + kTag));
      part.Write(b.Bytes().first(max_plain));
      b.Advance(int32_t(max_plain));
      rec.PushBack(std::move(part));
      rec_len = max_plain;
    }
    // i stays where it is, so the buffer that didn't fit, or what is left of it, is tried again
    // against an empty record.
    if (Error e = SealRecord(kRecordApplicationData, rec, out)) return e;
    rec_len = 0;
  }
  if (rec_len > 0) {
    if (Error e = SealRecord(kRecordApplicationData, rec, out)) return e;
  }
  return Error();
}

Error RecordLayer::SealFull(buf::MultiBuffer data, size_t max_plain, buf::MultiBuffer& out) {
  buf::MultiBuffer rec;
  size_t rec_len = 0;
  for (auto& in : data) {
    buf::Buffer b = std::move(in);
    while (!b.IsEmpty()) {
      const size_t len = size_t(b.Len());
      if (rec_len + len <= max_plain) {
        rec.PushBack(std::move(b));
        rec_len += len;
        // Sealing as soon as the record is full keeps rec_len below max_plain at the top of the
        // loop, so need below is at least 1.
        if (rec_len == max_plain) {
          if (Error e = SealRecord(kRecordApplicationData, rec, out)) return e;
          rec_len = 0;
        }
        break;
      }
      const size_t need = max_plain - rec_len;
      // With buffers of 8132 bytes, two make 16264, so need is 120 and the 120-byte head is
      // copied. With 16000 then 500, need is 384 and the 116 bytes left over are the cheaper copy.
      if (need <= len - need) {
        // The head ends this record in a buffer of its own, with room for the content type and
        // tag; the rest stays, its header going into the headroom the head leaves.
        buf::Buffer head = buf::Buffer::NewForMinWritable(int32_t(need + 1 + kTag));
        head.Write(b.Bytes().first(need));
        b.Advance(int32_t(need));
        rec.PushBack(std::move(head));
      } else {
        buf::Buffer tail = buf::Buffer::NewForMinWritable(int32_t(len - need));
        tail.Write(b.Bytes().subspan(need));
        // The tail has to be copied out before this cut drops it from b.
        b.Truncate(int32_t(need));
        rec.PushBack(std::move(b));
        b = std::move(tail);
      }
      if (Error e = SealRecord(kRecordApplicationData, rec, out)) return e;
      rec_len = 0;
    }
  }
  data.Buffers().clear();
  if (rec_len > 0) {
    if (Error e = SealRecord(kRecordApplicationData, rec, out)) return e;
  }
  return Error();
}

Error RecordLayer::SealBytes(uint8_t type, std::string_view bytes, buf::MultiBuffer& out,
                             uint16_t plain_version) {
  // The body runs once even for empty input, giving one empty record. 20000 bytes give records of
  // 16384 and 3616.
  do {
    size_t n = std::min(bytes.size(), kMaxPlaintext);
    buf::Buffer b = buf::Buffer::NewForMinWritable(int32_t(n + 1 + kTag));
    b.Write(Bytes(bytes.substr(0, n)));
    bytes.remove_prefix(n);
    if (write_ == nullptr) {
      Header(b.RetreatStart(5).data(), type, plain_version, n);
      out.PushBack(std::move(b));
    } else {
      buf::MultiBuffer rec(std::move(b));
      if (Error e = SealRecord(type, rec, out)) return e;
    }
  } while (!bytes.empty());
  return Error();
}

}  // namespace quarl::tls13
