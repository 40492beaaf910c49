/*
 * Stores a stream's bytes as disjoint segments keyed by offset and hands them out in order. Insert
 * and Reset pass CheckSize before changing any state, so a refused frame leaves everything as it
 * was. Read takes segments from the front while they start at read_offset_.
 */
#include "transport/quic/streams/reassembler.h"

#include <algorithm>
#include <cstring>

#include "transport/quic/streams/errors.h"

namespace quarl::quic::streams {

namespace {
// The largest offset a QUIC stream can reach (2^62 - 1).
constexpr uint64_t kMaxOffset = (uint64_t{1} << 62) - 1;
}  // namespace

Error Reassembler::CheckSize(uint64_t end, bool fin, uint64_t limit) const {
  if (end > limit) return ErrFlowControl();
  if (final_size_) {
    // With a final size of 100, data up to 101 fails and so does a FIN at 90, while plain data up
    // to 90 passes.
    if (end > *final_size_ || (fin && end != *final_size_)) return ErrFinalSize();
  } else if (fin && end < highest_) {
    return ErrFinalSize();
  }
  return {};
}

Error Reassembler::Insert(uint64_t offset, std::span<const uint8_t> data, bool fin,
                          uint64_t limit) {
  // Compares by subtraction, so a huge offset cannot wrap the sum below.
  if (offset > kMaxOffset || data.size() > kMaxOffset - offset) return ErrFlowControl();
  const uint64_t end = offset + data.size();
  if (Error e = CheckSize(end, fin, limit)) return e;
  highest_ = std::max(highest_, end);
  if (fin) final_size_ = end;

  uint64_t cur = std::max(offset, read_offset_);
  auto it = segments_.upper_bound(cur);
  if (it != segments_.begin()) {
    auto prev = std::prev(it);
    cur = std::max(cur, prev->first + prev->second.size());
  }
  // Only gaps are filled, so bytes already held win over later copies. With [10,20) held, a frame
  // [5,25) stores [5,10), jumps to 20 and stores [20,25).
  while (cur < end) {
    uint64_t gap_end = it == segments_.end() ? end : std::min(end, it->first);
    if (gap_end > cur) {
      const uint8_t* from = data.data() + (cur - offset);
      segments_.emplace_hint(it, cur, std::vector<uint8_t>(from, from + (gap_end - cur)));
      buffered_ += gap_end - cur;
    }
    if (it == segments_.end()) break;
    cur = std::max(cur, it->first + it->second.size());
    ++it;
  }
  return {};
}

Error Reassembler::Reset(uint64_t final_size, uint64_t limit) {
  if (Error e = CheckSize(final_size, true, limit)) return e;
  // Highest() now covers the full final size, including bytes that never arrived.
  highest_ = std::max(highest_, final_size);
  final_size_ = final_size;
  segments_.clear();
  buffered_ = 0;
  return {};
}

size_t Reassembler::Read(std::span<uint8_t> out) {
  size_t n = 0;
  while (n < out.size() && !segments_.empty() && segments_.begin()->first == read_offset_) {
    auto node = segments_.begin();
    std::vector<uint8_t>& seg = node->second;
    size_t take = std::min(out.size() - n, seg.size());
    std::memcpy(out.data() + n, seg.data(), take);
    n += take;
    read_offset_ += take;
    buffered_ -= take;
    if (take == seg.size()) {
      segments_.erase(node);
    } else {
      // A map key cannot change, so the unread tail moves to a new segment.
      std::vector<uint8_t> rest(seg.begin() + take, seg.end());
      segments_.erase(node);
      segments_.emplace(read_offset_, std::move(rest));
    }
  }
  return n;
}

uint64_t Reassembler::Readable() const {
  uint64_t at = read_offset_;
  for (const auto& [off, seg] : segments_) {
    if (off != at) break;
    at += seg.size();
  }
  return at - read_offset_;
}

}  // namespace quarl::quic::streams
