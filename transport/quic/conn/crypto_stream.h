#pragma once

// The CRYPTO data of one encryption level in each direction (RFC 9000 section 19.6, RFC 9001
// section 4.1.3). Receiving reassembles frames that arrive out of order or overlap into the byte
// stream TLS reads, holding at most `limit` bytes beyond what TLS has taken: more is
// CRYPTO_BUFFER_EXCEEDED, so a peer cannot make us buffer without bound. Sending keeps every byte
// until the peer acknowledges it, so lost or probed data can be sent again at its offset.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transport/quic/conn/range_set.h"

namespace quarl::quic::conn {

class CryptoReceiver {
 public:
  explicit CryptoReceiver(size_t limit = 64 * 1024) : limit_(limit) {}
  // Places `data` at `offset`; false when it ends more than `limit` bytes past the read point.
  // Bytes already read are ignored (a retransmission).
  bool Insert(uint64_t offset, std::string_view data);
  // The bytes now contiguous from the read point, taken out.
  std::string Take();
  uint64_t ReadOffset() const { return read_; }
  // Whether bytes are held that cannot be read yet (a gap before them).
  bool HasGap() const { return !received_.Empty() && received_.End() > read_; }

 private:
  size_t limit_;
  uint64_t read_ = 0;
  std::string window_;  // bytes from read_ on, holes zeroed
  RangeSet received_;   // offsets held in window_
};

class CryptoSender {
 public:
  struct Chunk {
    uint64_t offset = 0;
    std::string_view data;
  };
  void Append(std::string_view bytes) { data_ += bytes; }
  // Whether there is data to send: lost data, probed data, or data never sent.
  bool HasData() const { return !resend_.Empty() || sent_ < data_.size(); }
  // The next at most `max` bytes to send: data to send again first, then new data. The chunk
  // points into this sender and lives until the next call that changes it.
  std::optional<Chunk> Next(size_t max);
  void OnAcked(uint64_t offset, uint64_t len) { acked_.Add(offset, offset + len); }
  // Data of a lost packet: sent again unless acknowledged meanwhile.
  void OnLost(uint64_t offset, uint64_t len);
  // A probe: everything sent and not acknowledged is sent again.
  void ResendUnacked() { OnLost(0, sent_); }
  bool AllAcked() const { return acked_.Covers(0, data_.size()); }
  bool Empty() const { return data_.empty(); }
  uint64_t Sent() const { return sent_; }

 private:
  std::string data_;
  uint64_t sent_ = 0;
  RangeSet acked_;
  RangeSet resend_;
};

}  // namespace quarl::quic::conn
