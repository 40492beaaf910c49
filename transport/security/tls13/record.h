#pragma once

// The TLS record layer without I/O: received bytes go in as pooled buffers and come out as
// records (decrypted when a read key is set); data to send is sealed into records in place, in the
// pooled buffers that carry it (the header goes into their headroom, the content type and tag
// behind the last one), so a record costs no copy of its payload. One AEAD context per direction
// lives as long as its key; only the nonce changes per record.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>

#include "common/buf/multi_buffer.h"
#include "common/crypto/cipher.h"
#include "common/errors/errors.h"
#include "transport/security/tls13/keys.h"

namespace quarl::tls13 {

inline constexpr uint8_t kRecordChangeCipherSpec = 20;
inline constexpr uint8_t kRecordAlert = 21;
inline constexpr uint8_t kRecordHandshake = 22;
inline constexpr uint8_t kRecordApplicationData = 23;

inline constexpr size_t kMaxPlaintext = 16384;
// The largest protected record body: plaintext, content type, padding and tag (RFC 8446 5.2).
inline constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;

// The most plaintext a connection seals before it writes the records: one vectored write per
// batch while bounding what waits in pooled buffers.
inline constexpr size_t kWriteBatch = 64 * 1024;
// The most decrypted data one buffer read gathers from records received already.
inline constexpr int32_t kReadBatch = 256 * 1024;

// One direction's protection: the AEAD keyed from a traffic secret, its IV and sequence number.
class RecordCipher {
 public:
  static Result<std::unique_ptr<RecordCipher>> New(const Suite& suite, std::string_view secret);
  // The nonce of the next record; advances the sequence number.
  void NextNonce(std::byte out[12]);
  crypto::AEAD& Aead() { return *aead_; }

 private:
  std::shared_ptr<crypto::AEAD> aead_;
  std::byte iv_[12];
  uint64_t seq_ = 0;
};

class RecordLayer {
 public:
  struct Record {
    uint8_t type = 0;
    buf::MultiBuffer data;
  };

  // Received bytes, in order.
  void Append(buf::Buffer b);
  size_t RawLen() const { return raw_len_; }
  // The bytes received and not yet taken as records, handed over whole.
  buf::MultiBuffer TakeRaw();

  // The next whole record, or nothing until more bytes arrive. A protected record comes out
  // decrypted with its inner content type; a change_cipher_spec record comes out as it is. On
  // failure Alert() names the alert to send.
  Result<std::optional<Record>> Next();
  uint8_t Alert() const { return alert_; }

  Error SetReadSecret(const Suite& suite, std::string_view secret);
  Error SetWriteSecret(const Suite& suite, std::string_view secret);
  bool ReadProtected() const { return read_ != nullptr; }
  bool WriteProtected() const { return write_ != nullptr; }

  // Seals `data` into records of at most `max_plain` bytes each, appended to `out`; the buffers
  // of `data` are used in place and move to `out`.
  Error SealData(buf::MultiBuffer data, size_t max_plain, buf::MultiBuffer& out);
  // The same with every record but the last holding `max_plain` bytes: where a record ends inside
  // a buffer, the shorter side of the cut is copied into a buffer of its own and the rest stays in
  // place, so pooled buffers of half a record never make half-full records.
  Error SealFull(buf::MultiBuffer data, size_t max_plain, buf::MultiBuffer& out);
  // A record (or several) of `type` holding `bytes`: protected when a write key is set, else plain
  // with `plain_version` in its header.
  Error SealBytes(uint8_t type, std::string_view bytes, buf::MultiBuffer& out,
                  uint16_t plain_version = 0x0303);

 private:
  // Copies n bytes at `off` of the raw bytes into `dst`.
  void Peek(size_t off, std::byte* dst, size_t n) const;
  void Consume(size_t n);
  Error SealRecord(uint8_t type, buf::MultiBuffer& rec, buf::MultiBuffer& out);

  std::deque<buf::Buffer> raw_;
  size_t raw_len_ = 0;
  std::unique_ptr<RecordCipher> read_, write_;
  uint8_t alert_ = 0;
};

}  // namespace quarl::tls13
