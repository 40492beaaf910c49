/*
 * Turns a byte stream into length-prefixed gRPC messages and back, and reads and writes the
 * protobuf field that holds the payload. On receipt, MessageParser collects one message at a time,
 * and ParseHunk or ParseMultiHunk then returns views into its memory without copying, so the
 * message must outlive them. On sending, FrameHunks and FrameMultiHunks write the headers into the
 * space in front of each buffer's data, while FrameHunkCopy builds new buffers from borrowed
 * bytes.
 */
#include "transport/protocols/grpc/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace quarl::grpctransport {

namespace {

Error Malformed(std::string_view why) {
  return errors::New(fmt::format("grpc: failed to unmarshal the received message: {}", why));
}

// Reads a varint at `at`; none when it runs past the end or past ten bytes.
std::optional<uint64_t> ReadVarint(std::span<const std::byte> msg, size_t& at) {
  // Seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. The position moves
  // forward even when the read fails, so a caller must stop at that point.
  uint64_t v = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (at >= msg.size()) return std::nullopt;
    auto b = static_cast<uint8_t>(msg[at++]);
    // The tenth byte starts at bit 63 and has room for a single bit. Anything above 1 would
    // overflow 64 bits or continue into an eleventh byte.
    if (shift == 63 && b > 1) return std::nullopt;
    v |= uint64_t(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

// Writes up to ten bytes without a bounds check, so the caller provides the room. The header
// arrays in this namespace have kPrefixBytes + 11: the prefix, one tag byte and the longest
// varint.
size_t PutVarint(std::byte* out, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = std::byte(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out[n++] = std::byte(static_cast<uint8_t>(v));
  return n;
}

// A zero flag byte, meaning uncompressed, then the length in big-endian order: 300 is written as
// 00 00 00 01 2C.
void PutPrefix(std::byte* out, uint32_t len) {
  out[0] = std::byte{0};
  out[1] = std::byte(static_cast<uint8_t>(len >> 24));
  out[2] = std::byte(static_cast<uint8_t>(len >> 16));
  out[3] = std::byte(static_cast<uint8_t>(len >> 8));
  out[4] = std::byte(static_cast<uint8_t>(len));
}

// Walks the fields of `msg`, calling `on_data` with every field 1 of wire type 2; other known
// wire types are skipped.
template <class Fn>
Error WalkFields(std::span<std::byte> msg, Fn on_data) {
  size_t at = 0;
  while (at < msg.size()) {
    auto tag = ReadVarint(msg, at);
    if (!tag) return Malformed("bad field tag");
    uint64_t field = *tag >> 3;
    uint32_t wire = static_cast<uint32_t>(*tag & 7);
    // Protobuf field numbers run from 1 to 2^29 - 1.
    if (field == 0 || field > 0x1FFFFFFF) return Malformed("bad field number");
    switch (wire) {
      case 0:
        if (!ReadVarint(msg, at)) return Malformed("bad varint");
        break;
      case 1:
        if (msg.size() - at < 8) return Malformed("truncated field");
        at += 8;
        break;
      case 5:
        if (msg.size() - at < 4) return Malformed("truncated field");
        at += 4;
        break;
      case 2: {
        auto len = ReadVarint(msg, at);
        // Compared with the bytes left instead of adding to the position, because a huge length
        // could wrap the sum around. The position never exceeds the size, so the subtraction can't
        // wrap.
        if (!len || *len > msg.size() - at) return Malformed("truncated field");
        auto bytes = msg.subspan(at, static_cast<size_t>(*len));
        at += static_cast<size_t>(*len);
        if (field == 1) on_data(bytes);
        break;
      }
      default:
        return Malformed("bad wire type");
    }
  }
  return {};
}

}  // namespace

Error TooLargeError(uint64_t size, uint32_t max) {
  return errors::New(fmt::format("grpc: received message larger than max ({} vs. {})", size, max));
}

// Returns how many bytes it took, which may be fewer than given: it stops after one message and
// takes nothing more until Take removes it. Prefix and body may arrive in pieces of any size. A
// failure is permanent, and each later call returns the same error.
Result<size_t> MessageParser::Feed(std::span<const std::byte> data) {
  if (failed_) return Err(failed_);
  size_t used = 0;
  while (used < data.size() && !ready_) {
    if (!body_) {
      size_t n = std::min(kPrefixBytes - have_, data.size() - used);
      std::memcpy(prefix_ + have_, data.data() + used, n);
      have_ += n;
      used += n;
      if (have_ < kPrefixBytes) break;
      auto flag = static_cast<uint8_t>(prefix_[0]);
      uint32_t len = (uint32_t(static_cast<uint8_t>(prefix_[1])) << 24) |
                     (uint32_t(static_cast<uint8_t>(prefix_[2])) << 16) |
                     (uint32_t(static_cast<uint8_t>(prefix_[3])) << 8) |
                     uint32_t(static_cast<uint8_t>(prefix_[4]));
      if (flag == 1) {
        failed_ = errors::New("grpc: compressed message received, but no compression was agreed");
      } else if (flag != 0) {
        failed_ = errors::New(fmt::format("grpc: received unexpected payload format {}", flag));
      } else if (len > max_) {
        // The length is checked before the body is allocated, so an announced size above the limit
        // costs no memory.
        failed_ = TooLargeError(len, max_);
      }
      if (failed_) return Err(failed_);
      have_ = 0;
      size_ = len;
      filled_ = 0;
      // Allocates at least one byte so that an empty message still has a non-null body_, which is
      // what marks the prefix as read. Such a message completes in this same pass, with no further
      // input.
      body_ = std::make_shared_for_overwrite<std::byte[]>(std::max<size_t>(len, 1));
    }
    size_t n = std::min(size_ - filled_, data.size() - used);
    std::memcpy(body_.get() + filled_, data.data() + used, n);
    filled_ += n;
    used += n;
    if (filled_ == size_) {
      // The message takes a share in the memory before body_ is reset. Each message has its own
      // allocation, so later input can't overwrite one already handed out.
      ready_ = Message{body_, std::span<std::byte>(body_.get(), size_)};
      body_.reset();
    }
  }
  return used;
}

std::optional<Message> MessageParser::Take() {
  auto m = std::move(ready_);
  // Moving from an optional leaves it engaged, so without the reset Feed would still see a
  // finished message and take no more data.
  ready_.reset();
  return m;
}

// If field 1 occurs more than once the last one wins, as protobuf prescribes for a single field.
// Without it the result is an empty span, not an error.
Result<std::span<std::byte>> ParseHunk(std::span<std::byte> msg) {
  std::span<std::byte> data;
  Error err = WalkFields(msg, [&data](std::span<std::byte> b) { data = b; });
  if (err) return Err(err);
  return data;
}

// Keeps each occurrence of field 1 in order, including empty ones.
Result<std::vector<std::span<std::byte>>> ParseMultiHunk(std::span<std::byte> msg) {
  std::vector<std::span<std::byte>> items;
  Error err = WalkFields(msg, [&items](std::span<std::byte> b) { items.push_back(b); });
  if (err) return Err(err);
  return items;
}

size_t VarintBytes(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Makes one message of each non-empty buffer, in place. For 300 bytes the field header takes 3
// bytes, so the prefix says 303 and 8 bytes go in front of the data. Each buffer needs that much
// free space before its start.
buf::MultiBuffer FrameHunks(buf::MultiBuffer mb) {
  buf::MultiBuffer out;
  for (auto& b : mb) {
    if (b.IsEmpty()) continue;
    const auto n = static_cast<uint32_t>(b.Len());
    const size_t head = 1 + VarintBytes(n);
    std::byte h[kPrefixBytes + 11];
    PutPrefix(h, static_cast<uint32_t>(head + n));
    h[kPrefixBytes] = std::byte{0x0A};
    size_t hl = kPrefixBytes + 1 + PutVarint(h + kPrefixBytes + 1, n);
    std::memcpy(b.RetreatStart(static_cast<int32_t>(hl)).data(), h, hl);
    out.PushBack(std::move(b));
  }
  mb.Release();
  return out;
}

// Packs several buffers into one message as repeated fields. With 100 and 300 bytes the body is (1
// + 1 + 100) + (1 + 2 + 300) = 405; the first buffer gets prefix and field header, 7 bytes, the
// second only its 3-byte field header.
buf::MultiBuffer FrameMultiHunks(buf::MultiBuffer mb) {
  buf::MultiBuffer out;
  auto& bufs = mb.Buffers();
  size_t i = 0;
  while (i < bufs.size()) {
    // One message: the buffers from i up to the batch limit (at least one).
    uint64_t body = 0;
    size_t j = i;
    int64_t payload = 0;
    for (; j < bufs.size(); ++j) {
      if (bufs[j].IsEmpty()) continue;
      // The limit counts payload without headers. The test on payload > 0 lets a buffer larger
      // than the limit go out alone; without it j would stay at i and the outer loop would not
      // advance.
      if (payload > 0 && payload + bufs[j].Len() > kMaxSendBatchBytes) break;
      payload += bufs[j].Len();
      body += 1 + VarintBytes(static_cast<uint64_t>(bufs[j].Len())) + bufs[j].Len();
    }
    bool first = true;
    for (size_t k = i; k < j; ++k) {
      buf::Buffer& b = bufs[k];
      if (b.IsEmpty()) {
        b.Release();
        continue;
      }
      const auto n = static_cast<uint32_t>(b.Len());
      std::byte h[kPrefixBytes + 11];
      size_t hl = 0;
      // The prefix goes before the first non-empty buffer, which needn't be the one at i. A batch
      // of only empty buffers writes no prefix and so produces no message.
      if (first) {
        PutPrefix(h, static_cast<uint32_t>(body));
        hl = kPrefixBytes;
        first = false;
      }
      h[hl++] = std::byte{0x0A};
      hl += PutVarint(h + hl, n);
      std::memcpy(b.RetreatStart(static_cast<int32_t>(hl)).data(), h, hl);
      out.PushBack(std::move(b));
    }
    i = j;
  }
  mb.Release();
  return out;
}

// For data the caller keeps: the bytes are copied, so the source can be reused on return. Empty
// input gives an empty list rather than an empty message.
buf::MultiBuffer FrameHunkCopy(std::span<const std::byte> data) {
  buf::MultiBuffer mb;
  if (data.empty()) return mb;
  const auto n = static_cast<uint32_t>(data.size());
  std::byte h[kPrefixBytes + 11];
  PutPrefix(h, static_cast<uint32_t>(1 + VarintBytes(n) + n));
  h[kPrefixBytes] = std::byte{0x0A};
  size_t hl = kPrefixBytes + 1 + PutVarint(h + kPrefixBytes + 1, n);
  buf::Buffer first = buf::Buffer::New();
  first.Write(std::span<const std::byte>(h, hl));
  mb.PushBack(std::move(first));
  while (!data.empty()) {
    // The payload starts right behind the header in the first buffer and continues in new ones.
    // Only the first carries a header, since together they form one message.
    if (mb.Back().IsFull()) mb.PushBack(buf::Buffer::New());
    data = data.subspan(mb.Back().Write(data));
  }
  return mb;
}

}  // namespace quarl::grpctransport
