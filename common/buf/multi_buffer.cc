/*
 * Reads, cuts and joins lists of buffers, mostly by moving Buffer handles rather than bytes. The
 * splitting and merging functions take their lists by value and hand back what is left, so a
 * caller has to store the result to go on with the data. Bytes are copied only into a caller's
 * area, out of a caller's span, when SplitSize cuts an oversized first buffer, and when Compact
 * joins neighbours.
 */
#include "common/buf/multi_buffer.h"

#include <algorithm>
#include <cstring>

namespace quarl::buf {

int32_t MultiBuffer::Len() const noexcept {
  int32_t n = 0;
  for (const Buffer& b : buffers_) n += b.Len();
  return n;
}

bool MultiBuffer::IsEmpty() const noexcept {
  for (const Buffer& b : buffers_) {
    if (!b.IsEmpty()) return false;
  }
  return true;
}

Buffer MultiBuffer::PopFront() {
  if (buffers_.empty()) return Buffer();
  Buffer b = std::move(buffers_.front());
  buffers_.erase(buffers_.begin());
  return b;
}

void MultiBuffer::Release() noexcept {
  for (Buffer& b : buffers_) b.Release();
  buffers_.clear();
}

size_t MultiBuffer::Copy(std::span<std::byte> dst) const noexcept {
  size_t total = 0;
  for (const Buffer& b : buffers_) {
    if (total == dst.size()) break;
    auto src = b.Bytes();
    size_t n = std::min(src.size(), dst.size() - total);
    // Skipping the zero case matters because memcpy must not be given a null pointer, even for no
    // bytes, and an empty span may have one.
    if (n) std::memcpy(dst.data() + total, src.data(), n);
    total += n;
  }
  return total;
}

std::pair<MultiBuffer, size_t> SplitBytes(MultiBuffer mb, std::span<std::byte> dst) {
  size_t total = 0;
  auto& v = mb.Buffers();
  size_t i = 0;
  for (; i < v.size() && total < dst.size(); ++i) {
    total += v[i].Read(dst.subspan(total));
    // Bytes left in a buffer mean dst is full. With "abcd", "ef" and room for 2, i stays 0, so
    // "cd" remains at the front.
    if (!v[i].IsEmpty()) break;
    v[i].Release();
  }
  // Buffers emptied before they were reached (empty or null ones in front) go too.
  while (i < v.size() && v[i].IsEmpty()) {
    v[i].Release();
    ++i;
  }
  v.erase(v.begin(), v.begin() + ptrdiff_t(i));
  return {std::move(mb), total};
}

std::pair<MultiBuffer, MultiBuffer> SplitSize(MultiBuffer mb, int32_t n) {
  MultiBuffer first;
  auto& v = mb.Buffers();
  if (v.empty()) return {std::move(mb), std::move(first)};
  // A first buffer of exactly n bytes is not cut; it moves whole in the loop below.
  if (v.front().Len() > n) {
    Buffer b = Buffer::NewForMinWritable(n);
    auto src = v.front().Bytes();
    std::memcpy(b.Extend(n).data(), src.data(), size_t(n));
    v.front().Advance(n);
    first.PushBack(std::move(b));
    return {std::move(mb), std::move(first)};
  }
  int32_t total = 0;
  size_t i = 0;
  for (; i < v.size(); ++i) {
    // Later buffers are never cut, so the first part can be shorter than n: "ab", "cde" with n = 4
    // gives only "ab", since 2 + 3 exceeds 4.
    if (total + v[i].Len() > n) break;
    total += v[i].Len();
    first.PushBack(std::move(v[i]));
  }
  v.erase(v.begin(), v.begin() + ptrdiff_t(i));
  return {std::move(mb), std::move(first)};
}

std::pair<MultiBuffer, Buffer> SplitFirst(MultiBuffer mb) {
  Buffer b = mb.PopFront();
  return {std::move(mb), std::move(b)};
}

MultiBuffer MergeBytes(MultiBuffer dst, std::span<const std::byte> src) {
  if (src.empty()) return dst;
  // A null last buffer stays where it is, and the bytes go into new buffers behind it.
  if (dst.Size() > 0 && !dst.Back().IsNull()) {
    src = src.subspan(dst.Back().Write(src));
  }
  while (!src.empty()) {
    Buffer b = Buffer::New();
    src = src.subspan(b.Write(src));
    dst.PushBack(std::move(b));
  }
  return dst;
}

MultiBuffer MergeMulti(MultiBuffer dst, MultiBuffer src) {
  for (Buffer& b : src) dst.PushBack(std::move(b));
  src.Buffers().clear();
  return dst;
}

namespace {
// Makes room for n more bytes behind the end of a pooled buffer by moving its bytes back to the
// headroom mark; false when even that gives too little room.
bool MakeRoom(Buffer& b, int32_t n) {
  if (b.Available() >= n) return true;
  if (!b.IsPooled() || b.Start() <= kHeadroom) return false;
  const int32_t len = b.Len();
  if (b.Cap() - kHeadroom - len < n) return false;
  // The old and new places can overlap, hence memmove. It must run before Clear, while Bytes()
  // still describes the old place; Extend then takes the moved bytes in again.
  std::memmove(b.Block().data() + kHeadroom, b.Bytes().data(), size_t(len));
  b.Clear();
  b.Extend(len);
  return true;
}
}  // namespace

MultiBuffer Compact(MultiBuffer mb) {
  if (mb.Size() < 2) return mb;
  MultiBuffer out;
  Buffer last;
  for (Buffer& cur : mb) {
    // Holds for the first buffer, and again after a null one, so leading null buffers drop out of
    // the result.
    if (last.IsNull()) {
      last = std::move(cur);
      continue;
    }
    // Both tests are needed: the sum bounds the merged length, and MakeRoom makes sure the Write
    // below takes every byte. When it refuses, the two buffers stay separate.
    if (last.Len() + cur.Len() <= kWritable && MakeRoom(last, cur.Len())) {
      last.Write(cur.Bytes());
      cur.Release();
    } else {
      out.PushBack(std::move(last));
      last = std::move(cur);
    }
  }
  if (!last.IsNull()) out.PushBack(std::move(last));
  mb.Buffers().clear();
  return out;
}

}  // namespace quarl::buf
