/*
 * Computes BLAKE3 by cutting the input into 1024-byte chunks of 64-byte blocks and joining the
 * chunk results in a binary tree. Update buffers bytes and compresses full blocks, FinishChunk
 * folds a completed chunk into a stack of subtree values, and Finalize joins what is left and
 * writes the output. The three modes share this path and differ just in the key words and mode
 * flags. Work on the last block is held back throughout, because the final node must be compressed
 * with the root flag.
 */
#include "common/crypto/primitives/blake3.h"

#include "common/crypto/primitives/bytes_le.h"

#include <algorithm>
#include <bit>

namespace quarl::crypto {
namespace {

constexpr std::array<uint32_t, 8> kIV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Separate bits that are ORed into one state word: a plain hash of a single short block ends up
// with start, end and root, 1 + 2 + 8 = 11.
enum : uint32_t {
  kChunkStart = 1u << 0,
  kChunkEnd = 1u << 1,
  kParent = 1u << 2,
  kRoot = 1u << 3,
  kKeyedHash = 1u << 4,
  kDeriveKeyContext = 1u << 5,
  kDeriveKeyMaterial = 1u << 6,
};

// Entry i names the word that moves to position i for the next round, so the new m[0] is the old
// m[2].
constexpr int kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// Each step reads what the one before wrote, so the order is fixed. Additions wrap modulo 2^32.
[[gnu::always_inline]] inline void G(uint32_t* v, int a, int b, int c, int d, uint32_t x,
                                     uint32_t y) noexcept {
  v[a] = v[a] + v[b] + x;
  v[d] = std::rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = std::rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 7);
}

// The full 16-word state after compression; the chaining value is its first 8 words, the wider
// output of a root node all 16.
std::array<uint32_t, 16> Compress(const std::array<uint32_t, 8>& cv, const uint8_t block[64],
                                  uint64_t counter, uint32_t block_len, uint32_t flags) noexcept {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = detail::LoadLE32(block + 4 * i);
  uint32_t v[16] = {cv[0],
                    cv[1],
                    cv[2],
                    cv[3],
                    cv[4],
                    cv[5],
                    cv[6],
                    cv[7],
                    kIV[0],
                    kIV[1],
                    kIV[2],
                    kIV[3],
                    static_cast<uint32_t>(counter),
                    static_cast<uint32_t>(counter >> 32),
                    block_len,
                    flags};
  // Unrolled, the state and message words stay in registers and the permutation costs nothing.
#pragma GCC unroll 7
  for (int round = 0; round < 7; ++round) {
    // Viewed as a 4x4 matrix, the state is mixed by columns in these four calls and by diagonals
    // in the next four. Within each group the calls touch disjoint words, but the diagonals must
    // follow the columns.
    G(v, 0, 4, 8, 12, m[0], m[1]);
    G(v, 1, 5, 9, 13, m[2], m[3]);
    G(v, 2, 6, 10, 14, m[4], m[5]);
    G(v, 3, 7, 11, 15, m[6], m[7]);
    G(v, 0, 5, 10, 15, m[8], m[9]);
    G(v, 1, 6, 11, 12, m[10], m[11]);
    G(v, 2, 7, 8, 13, m[12], m[13]);
    G(v, 3, 4, 9, 14, m[14], m[15]);
    if (round < 6) {
      uint32_t p[16];
#pragma GCC unroll 16
      // A separate array is needed: done in place, m[0] would be overwritten before position 5
      // reads it.
      for (int i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
      std::copy_n(p, 16, m);
    }
  }
  std::array<uint32_t, 16> out;
  for (int i = 0; i < 8; ++i) {
    out[i] = v[i] ^ v[i + 8];
    out[i + 8] = v[i + 8] ^ cv[i];
  }
  return out;
}

std::array<uint32_t, 8> First8(const std::array<uint32_t, 16>& s) noexcept {
  std::array<uint32_t, 8> r;
  std::copy_n(s.begin(), 8, r.begin());
  return r;
}

// A node whose compression has not been run yet: it becomes a chaining value, or, at the root,
// the output stream.
struct Node {
  std::array<uint32_t, 8> cv;
  std::array<uint8_t, 64> block;
  // The chunk index for a chunk and 0 for a parent; Finalize puts its own output block counter in
  // its place at the root.
  uint64_t counter;
  // Counts real input bytes, not the zero padding, so inputs that differ only in trailing zeros
  // compress differently.
  uint32_t block_len;
  uint32_t flags;

  std::array<uint32_t, 8> ChainingValue() const noexcept {
    return First8(Compress(cv, block.data(), counter, block_len, flags));
  }
};

// The left child fills bytes 0 to 31 and the right one bytes 32 to 63, so swapping them changes
// the hash. The mode's key words serve as the input chaining value, as they do at the start of a
// chunk.
Node ParentNode(const std::array<uint32_t, 8>& left, const std::array<uint32_t, 8>& right,
                const std::array<uint32_t, 8>& key, uint32_t flags) noexcept {
  Node n{key, {}, 0, 64, flags | kParent};
  for (int i = 0; i < 8; ++i) {
    detail::StoreLE32(n.block.data() + 4 * i, left[i]);
    detail::StoreLE32(n.block.data() + 32 + 4 * i, right[i]);
  }
  return n;
}

std::array<uint32_t, 8> KeyWords(std::span<const uint8_t, 32> key) noexcept {
  std::array<uint32_t, 8> w;
  for (int i = 0; i < 8; ++i) w[i] = detail::LoadLE32(key.data() + 4 * i);
  return w;
}

}  // namespace

Blake3::Blake3() noexcept : Blake3(kIV, 0) {}

Blake3::Blake3(const std::array<uint32_t, 8>& key, uint32_t flags) noexcept
    : key_(key), flags_(flags), chunk_cv_(key) {}

Blake3 Blake3::Keyed(std::span<const uint8_t, kKeySize> key) noexcept {
  return Blake3(KeyWords(key), kKeyedHash);
}

// Runs two hashes: the context is hashed to 32 bytes under its own flag, and those bytes become
// the key of the returned hasher, which expects the key material.
Blake3 Blake3::DeriveKey(std::string_view context) noexcept {
  Blake3 ctx(kIV, kDeriveKeyContext);
  ctx.Update(context);
  std::array<uint8_t, 32> context_key;
  ctx.Finalize(context_key);
  return Blake3(KeyWords(context_key), kDeriveKeyMaterial);
}

void Blake3::FinishChunk() noexcept {
  // Only called with a full chunk and more input waiting, so this chunk is never the root.
  Node last{chunk_cv_, block_, chunk_counter_, static_cast<uint32_t>(block_len_),
            flags_ | kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0u)};
  std::array<uint32_t, 8> cv = last.ChainingValue();
  // Merge every subtree that this chunk completes: one per trailing zero bit of the new count.
  uint64_t total = ++chunk_counter_;
  // The stack holds one entry per set bit of the chunk count. When the count goes from 3 (binary
  // 11) to 4 (100), two merges run: chunk 4 joins chunk 3, then that pair joins chunks 1 and 2,
  // leaving one entry.
  while ((total & 1) == 0) {
    // The popped value covers earlier input, so it must be the left child.
    cv = ParentNode(stack_[--stack_len_], cv, key_, flags_).ChainingValue();
    total >>= 1;
  }
  stack_[stack_len_++] = cv;
  chunk_cv_ = key_;
  block_len_ = 0;
  blocks_compressed_ = 0;
}

// The result does not depend on how the input is split between calls, and an empty span changes
// nothing.
void Blake3::Update(std::span<const uint8_t> data) noexcept {
  while (!data.empty()) {
    // A full block is compressed only once more input shows it is not the chunk's last.
    if (block_len_ == kBlockSize) {
      // True at the sixteenth block: 15 * 64 + 64 = 1024.
      if (blocks_compressed_ * kBlockSize + block_len_ == kChunkSize) {
        FinishChunk();
      } else {
        uint32_t flags = flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0u);
        chunk_cv_ = First8(Compress(chunk_cv_, block_.data(), chunk_counter_, kBlockSize, flags));
        ++blocks_compressed_;
        block_len_ = 0;
      }
      // No input was consumed on this pass; the buffer is now empty, so the next pass copies into
      // it.
      continue;
    }
    size_t n = std::min(data.size(), kBlockSize - block_len_);
    std::copy_n(data.data(), n, block_.data() + block_len_);
    block_len_ += n;
    data = data.subspan(n);
  }
}

void Blake3::Finalize(std::span<uint8_t> out) const noexcept {
  // The member block may still hold bytes of an earlier block past block_len_, so the used part is
  // copied over zeros.
  std::array<uint8_t, kBlockSize> last{};
  std::copy_n(block_.data(), block_len_, last.data());
  Node node{chunk_cv_, last, chunk_counter_, static_cast<uint32_t>(block_len_),
            flags_ | kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0u)};
  // Goes from the newest, smallest subtree to the oldest. With three chunks finished and a fourth
  // pending, the pending one joins chunk 3 first, then the pair of chunks 1 and 2. The last node
  // built stays uncompressed for the root step below.
  for (size_t i = stack_len_; i > 0; --i) {
    node = ParentNode(stack_[i - 1], node.ChainingValue(), key_, flags_);
  }
  // The root's output stream: the same compression with the block counter stepping.
  uint64_t counter = 0;
  while (!out.empty()) {
    std::array<uint32_t, 16> words =
        Compress(node.cv, node.block.data(), counter++, node.block_len, node.flags | kRoot);
    uint8_t bytes[64];
    for (int i = 0; i < 16; ++i) detail::StoreLE32(bytes + 4 * i, words[i]);
    // A 100-byte request takes two compressions, 64 bytes from the first and 36 from the second.
    size_t n = std::min(out.size(), sizeof bytes);
    std::copy_n(bytes, n, out.data());
    out = out.subspan(n);
  }
}

void Blake3Hash(std::span<const uint8_t> data, std::span<uint8_t> out) noexcept {
  Blake3 h;
  h.Update(data);
  h.Finalize(out);
}

void Blake3KeyedHash(std::span<const uint8_t, Blake3::kKeySize> key, std::span<const uint8_t> data,
                     std::span<uint8_t> out) noexcept {
  Blake3 h = Blake3::Keyed(key);
  h.Update(data);
  h.Finalize(out);
}

void Blake3DeriveKey(std::string_view context, std::span<const uint8_t> key_material,
                     std::span<uint8_t> out) noexcept {
  // The context is fully hashed before any key material arrives, so the boundary between the two
  // inputs affects the result.
  Blake3 h = Blake3::DeriveKey(context);
  h.Update(key_material);
  h.Finalize(out);
}

}  // namespace quarl::crypto
