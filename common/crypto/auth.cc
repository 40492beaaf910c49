#include "common/crypto/auth.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/container/small_vector.hpp>

#include "common/buf/reader.h"
#include "common/bytespool/bytespool.h"
#include "common/rand/rand.h"

namespace quarl::crypto {
namespace {

// More buffers than this in one write cannot be counted safely alongside the chunks they become.
constexpr size_t kMaxBuffers = size_t(64) << 20;

// The most buffers one chunk sealed where they lie is made of.
constexpr size_t kMaxInPlaceBuffers = 4;

// Reads up to this long are copied behind the last one that has room, rather than kept as a
// buffer of their own.
constexpr int32_t kPackLimit = 2048;

// Internal: a soft read found the next chunk not fully arrived. Never leaves this file.
const Error& ErrWaitingMoreData() {
  static const Error e = errors::New("waiting for more data");
  return e;
}

Error SizeTooLarge(int64_t total) { return errors::New(fmt::format("size too large: {}", total)); }

uint16_t ReadBe16(std::span<const std::byte> b) {
  return uint16_t((uint16_t(b[0]) << 8) | uint16_t(b[1]));
}

void PutBe16(std::span<std::byte> b, uint16_t v) {
  b[0] = std::byte(v >> 8);
  b[1] = std::byte(v & 0xFF);
}

}  // namespace

// ---- authenticators and size parsers ----

Result<std::span<const std::byte>> AEADAuthenticator::NextNonce() {
  std::span<const std::byte> nonce = nonce_generator_();
  if (nonce.size() != size_t(aead_->NonceSize())) {
    return Err(errors::New(fmt::format("invalid AEAD nonce size: {}", nonce.size())));
  }
  return nonce;
}

std::span<const std::byte> AEADAuthenticator::NextAdditionalData() {
  if (additional_data_generator_) return additional_data_generator_();
  return {};
}

Result<std::span<std::byte>> AEADAuthenticator::Open(std::span<std::byte> dst,
                                                     std::span<const std::byte> sealed) {
  auto nonce = NextNonce();
  if (!nonce) return Err(nonce.error());
  std::span<const std::byte> ad = NextAdditionalData();
  return aead_->Open(dst, *nonce, sealed, ad);
}

Result<std::span<std::byte>> AEADAuthenticator::Seal(std::span<std::byte> dst,
                                                     std::span<const std::byte> plaintext) {
  auto nonce = NextNonce();
  if (!nonce) return Err(nonce.error());
  std::span<const std::byte> ad = NextAdditionalData();
  return aead_->Seal(dst, *nonce, plaintext, ad);
}

Result<std::span<std::byte>> AEADAuthenticator::SealGathered(
    std::span<std::byte> dst, std::span<const std::span<const std::byte>> fragments) {
  auto nonce = NextNonce();
  if (!nonce) return Err(nonce.error());
  std::span<const std::byte> ad = NextAdditionalData();
  return aead_->SealGathered(dst, *nonce, fragments, ad);
}

Result<std::span<std::byte>> Authenticator::SealGathered(
    std::span<std::byte> dst, std::span<const std::span<const std::byte>> fragments) {
  auto n = Gather(dst, fragments, "seal destination too small");
  if (!n) return Err(n.error());
  return Seal(dst, dst.first(*n));
}

Result<std::span<std::byte>> Authenticator::OpenGathered(
    std::span<std::byte> dst, std::span<const std::span<const std::byte>> fragments) {
  auto n = Gather(dst, fragments, "open destination too small");
  if (!n) return Err(n.error());
  return Open(dst, dst.first(*n));
}

Error AEADAuthenticator::SealInPlace(std::span<const std::span<std::byte>> fragments,
                                     std::span<std::byte> tag) {
  auto nonce = NextNonce();
  if (!nonce) return nonce.error();
  std::span<const std::byte> ad = NextAdditionalData();
  return aead_->SealInPlace(*nonce, fragments, ad, tag);
}

Error Authenticator::SealInPlace(std::span<const std::span<std::byte>> /*fragments*/,
                                 std::span<std::byte> /*tag*/) {
  return errors::New("authenticator cannot seal in place");
}

Result<size_t> Authenticator::OpenScattered(std::span<const std::span<std::byte>> dsts,
                                            std::span<const std::span<const std::byte>> fragments) {
  const size_t total = Total(fragments);
  bytespool::Block joined(total);
  std::span<std::byte> all = joined.Bytes().first(total);
  auto plain = OpenGathered(all, fragments);
  if (!plain) return Err(plain.error());
  return CopyScattered(dsts, *plain);
}

Result<size_t> Authenticator::OpenInPlace(std::span<const std::span<std::byte>> /*fragments*/) {
  return Err(errors::New("authenticator cannot open in place"));
}

namespace {

// Stream chunks mostly lie across two read buffers, split at no particular byte. libgcrypt's
// ChaCha20-Poly1305 runs its fast loop on 8 blocks (512 bytes) at a time and each update's rest on
// slower paths, so a message goes to the cipher in pieces that begin and end on 512-byte marks of
// the message (but for its end): where a fragment boundary cuts such a run of blocks, the run is
// put together in a block of its own (a carry). Cut anywhere, a chunk then costs the cipher what
// a whole one does, for about 512 bytes copied.
constexpr size_t kPieceAlign = 512;
using Carry = std::array<std::byte, kPieceAlign>;
using Carries = boost::container::small_vector<Carry, 2>;

// Copies the message bytes [at, at + dst.size()) of the fragments joined into `dst`.
template <class Byte>
void GatherRange(std::span<const std::span<Byte>> fragments, size_t at, std::span<std::byte> dst) {
  size_t off = 0;  // the message offset of the fragment's start
  for (auto f : fragments) {
    if (dst.empty()) return;
    if (at < off + f.size()) {
      const size_t n = std::min(dst.size(), off + f.size() - at);
      std::memcpy(dst.data(), f.data() + (at - off), n);
      dst = dst.subspan(n);
      at += n;
    }
    off += f.size();
  }
}

// The other way: `src` back into the message bytes from `at` on.
void ScatterRange(std::span<const std::span<std::byte>> fragments, size_t at,
                  std::span<const std::byte> src) {
  size_t off = 0;
  for (auto f : fragments) {
    if (src.empty()) return;
    if (at < off + f.size()) {
      const size_t n = std::min(src.size(), off + f.size() - at);
      std::memcpy(f.data() + (at - off), src.data(), n);
      src = src.subspan(n);
      at += n;
    }
    off += f.size();
  }
}

// The message of `fragments` cut into pieces on kPieceAlign marks: spans of the fragments, and
// carries (filled from the fragments) where a fragment ends between two marks. `carries` holds
// them; `pieces` gets them in order, and `carry_at` the message offset of each carry.
template <class Byte>
void AlignPieces(std::span<const std::span<Byte>> fragments, Carries& carries,
                 boost::container::small_vector<std::span<Byte>, 8>& pieces,
                 boost::container::small_vector<size_t, 2>& carry_at) {
  const size_t total = Total(fragments);
  carries.reserve(fragments.size());  // at most one per fragment: spans into it stay valid
  size_t pos = 0;  // where the message not yet in a piece begins: a mark, or its end
  size_t off = 0;  // the message offset of the fragment's start
  for (auto f : fragments) {
    const size_t end = off + f.size();
    if (pos < end) {
      const size_t cut = end == total ? end : std::max(pos, end / kPieceAlign * kPieceAlign);
      if (cut > pos) pieces.push_back(f.subspan(pos - off, cut - pos));
      pos = cut;
      if (pos < end) {
        const size_t len = std::min(kPieceAlign, total - pos);
        Carry& c = carries.emplace_back();
        GatherRange(fragments, pos, std::span(c).first(len));
        pieces.push_back(std::span<Byte>(std::span(c).first(len)));
        carry_at.push_back(pos);
        pos += len;
      }
    }
    off = end;
  }
}

}  // namespace

Result<size_t> AEADAuthenticator::OpenScattered(
    std::span<const std::span<std::byte>> dsts,
    std::span<const std::span<const std::byte>> fragments) {
  auto nonce = NextNonce();
  if (!nonce) return Err(nonce.error());
  std::span<const std::byte> ad = NextAdditionalData();
  if (fragments.size() <= 1) return aead_->OpenScattered(dsts, *nonce, fragments, ad);
  Carries carries;
  boost::container::small_vector<std::span<const std::byte>, 8> pieces;
  boost::container::small_vector<size_t, 2> carry_at;
  AlignPieces(fragments, carries, pieces, carry_at);
  return aead_->OpenScattered(dsts, *nonce, pieces, ad);
}

Result<std::span<std::byte>> AEADAuthenticator::OpenGathered(
    std::span<std::byte> dst, std::span<const std::span<const std::byte>> fragments) {
  auto nonce = NextNonce();
  if (!nonce) return Err(nonce.error());
  std::span<const std::byte> ad = NextAdditionalData();
  if (fragments.size() <= 1) return aead_->OpenGathered(dst, *nonce, fragments, ad);
  Carries carries;
  boost::container::small_vector<std::span<const std::byte>, 8> pieces;
  boost::container::small_vector<size_t, 2> carry_at;
  AlignPieces(fragments, carries, pieces, carry_at);
  return aead_->OpenGathered(dst, *nonce, pieces, ad);
}

Result<size_t> AEADAuthenticator::OpenInPlace(std::span<const std::span<std::byte>> fragments) {
  auto nonce = NextNonce();
  if (!nonce) return Err(nonce.error());
  std::span<const std::byte> ad = NextAdditionalData();
  Carries carries;
  boost::container::small_vector<std::span<std::byte>, 8> pieces;
  boost::container::small_vector<size_t, 2> carry_at;
  AlignPieces(fragments, carries, pieces, carry_at);
  // Each piece is opened into itself (a carry into itself, then copied back), the last ones cut
  // where the tag begins.
  const size_t total = Total(fragments);
  const size_t overhead = size_t(Overhead());
  boost::container::small_vector<std::span<std::byte>, 8> dsts;
  boost::container::small_vector<std::span<const std::byte>, 8> sealed;
  for (size_t left = total > overhead ? total - overhead : 0; auto p : pieces) {
    sealed.push_back(p);
    if (left > 0) dsts.push_back(p.first(std::min(left, p.size())));
    left -= std::min(left, p.size());
  }
  auto plain = aead_->OpenScattered(dsts, *nonce, sealed, ad);
  if (!plain) return Err(plain.error());
  for (size_t i = 0; i < carries.size(); ++i) {
    if (carry_at[i] >= *plain) break;
    const size_t len = std::min({kPieceAlign, *plain - carry_at[i], total - carry_at[i]});
    ScatterRange(fragments, carry_at[i], std::span(carries[i]).first(len));
  }
  return *plain;
}

Result<std::span<std::byte>> PlainChunkSizeParser::Encode(uint16_t size, std::span<std::byte> dst) {
  PutBe16(dst, size);
  return dst.first(2);
}

Result<uint16_t> PlainChunkSizeParser::Decode(std::span<std::byte> field) {
  return ReadBe16(field);
}

Result<std::span<std::byte>> AEADChunkSizeParser::Encode(uint16_t size, std::span<std::byte> dst) {
  PutBe16(dst, uint16_t(size - uint16_t(auth_->Overhead())));
  return auth_->Seal(dst.first(size_t(SizeBytes())), dst.first(2));
}

Result<uint16_t> AEADChunkSizeParser::Decode(std::span<std::byte> field) {
  QUARL_ASSIGN_OR_RETURN(std::span<std::byte> plain,
                         auth_->Open(field, field.first(size_t(SizeBytes()))));
  if (plain.size() != 2)
    return Err(errors::New(fmt::format("bad size field length: {}", plain.size())));
  return uint16_t(ReadBe16(plain) + uint16_t(auth_->Overhead()));
}

// ---- sealing ----

namespace detail {

Result<uint16_t> ChunkSealer::DrawPadding(int64_t n) {
  const uint16_t padding_len = padding_ ? padding_->NextPaddingLen() : 0;
  const int64_t total = ChunkSize(n, padding_len);
  if (total > max_chunk_size_) return Err(SizeTooLarge(total));
  return padding_len;
}

int64_t ChunkSealer::ChunkSize(int64_t n, uint16_t padding_len) const {
  return int64_t(size_parser_->SizeBytes()) + n + auth_->Overhead() + int64_t(padding_len);
}

Error ChunkSealer::FillPadding(std::span<std::byte> pad) {
  if (pad.empty()) return Error();
  // Up to a few dozen bytes per chunk: drawn from a buffer, since a call of the source per chunk
  // would cost more than sealing a small chunk.
  return rand::CryptoFillBuffered({reinterpret_cast<uint8_t*>(pad.data()), pad.size()});
}

Result<std::pair<buf::Buffer, uint16_t>> ChunkSealer::Begin(int64_t n) {
  QUARL_ASSIGN_OR_RETURN(uint16_t padding_len, DrawPadding(n));
  buf::Buffer b = buf::Buffer::NewForMinWritable(int32_t(ChunkSize(n, padding_len)));
  b.Extend(size_parser_->SizeBytes());
  return std::pair{std::move(b), padding_len};
}

Result<buf::Buffer> ChunkSealer::Finish(buf::Buffer b,
                                        std::span<const std::span<const std::byte>> fragments,
                                        int32_t n, uint16_t padding_len) {
  const int32_t w = b.Len();
  const int32_t o = auth_->Overhead();
  // Begin checked that w + n + o + padding fits, so every size below is a 16-bit value.
  auto size = size_parser_->Encode(uint16_t(n + o + padding_len), b.Bytes().first(size_t(w)));
  if (!size) return Err(size.error());
  std::span<std::byte> body = b.Extend(n + o);
  QUARL_ASSIGN_OR_RETURN(std::span<std::byte> sealed, auth_->SealGathered(body, fragments));
  b.Truncate(w + int32_t(sealed.size()));
  if (Error e = FillPadding(b.Extend(padding_len))) return Err(e);
  return b;
}

Error ChunkSealer::SealInPlace(buf::MultiBuffer& mb, size_t count, int32_t n,
                               buf::MultiBuffer& out) {
  auto padding = DrawPadding(n);
  if (!padding) return padding.error();
  const uint16_t padding_len = *padding;
  const int32_t w = size_parser_->SizeBytes();
  const int32_t o = auth_->Overhead();
  auto& v = mb.Buffers();
  buf::Buffer& first = v[0];
  buf::Buffer head;
  std::span<std::byte> field;
  const bool field_in_front = first.Start() >= w;
  if (field_in_front) {
    field = first.RetreatStart(w);
  } else {
    head = buf::Buffer::New();
    field = head.Extend(w);
  }
  auto size = size_parser_->Encode(uint16_t(n + o + padding_len), field);
  if (!size) return size.error();

  boost::container::small_vector<std::span<std::byte>, 4> fragments;
  for (size_t i = 0; i < count; ++i) {
    std::span<std::byte> bytes = v[i].Bytes();
    if (i == 0 && field_in_front) bytes = bytes.subspan(size_t(w));
    if (!bytes.empty()) fragments.push_back(bytes);
  }
  buf::Buffer& last = v[count - 1];
  buf::Buffer tail;
  std::span<std::byte> trailer;
  if (last.Available() >= o + padding_len) {
    trailer = last.Extend(o + padding_len);
  } else {
    tail = buf::Buffer::New();
    trailer = tail.Extend(o + padding_len);
  }
  if (Error e = auth_->SealInPlace(fragments, trailer.first(size_t(o)))) return e;
  if (Error e = FillPadding(trailer.subspan(size_t(o)))) return e;
  if (head) out.PushBack(std::move(head));
  for (size_t i = 0; i < count; ++i) out.PushBack(std::move(v[i]));
  if (tail) out.PushBack(std::move(tail));
  v.erase(v.begin(), v.begin() + ptrdiff_t(count));
  return Error();
}

Result<size_t> ChunkSealer::SealInto(std::span<std::byte> dst, std::span<const std::byte> src) {
  QUARL_ASSIGN_OR_RETURN(uint16_t padding_len, DrawPadding(int64_t(src.size())));
  const int32_t w = size_parser_->SizeBytes();
  const int32_t o = auth_->Overhead();
  if (int64_t(dst.size()) < ChunkSize(int64_t(src.size()), padding_len))
    return Err(errors::New("chunk destination too small"));
  auto size = size_parser_->Encode(uint16_t(int32_t(src.size()) + o + padding_len), dst.first(w));
  if (!size) return Err(size.error());
  QUARL_ASSIGN_OR_RETURN(std::span<std::byte> sealed,
                         auth_->Seal(dst.subspan(size_t(w), src.size() + size_t(o)), src));
  const size_t end = size_t(w) + sealed.size();
  if (Error e = FillPadding(dst.subspan(end, padding_len))) return Err(e);
  return end + padding_len;
}

int32_t ChunkSealer::MaxPayload() {
  const int32_t max_padding = padding_ ? padding_->MaxPaddingLen() : 0;
  return max_chunk_size_ - auth_->Overhead() - size_parser_->SizeBytes() - max_padding;
}

}  // namespace detail

namespace {

// A chunk of `src`, sealed straight from where it lies.
Result<buf::Buffer> SealBytes(detail::ChunkSealer& sealer, std::span<const std::byte> src) {
  QUARL_ASSIGN_OR_RETURN(auto begun, sealer.Begin(int64_t(src.size())));
  return sealer.Finish(std::move(begun.first), {&src, 1}, int32_t(src.size()), begun.second);
}

// A chunk of the first n bytes of `mb`, sealed from its buffers without gathering them first;
// the bytes taken leave `mb` (emptied buffers are released).
Result<buf::Buffer> SealFront(detail::ChunkSealer& sealer, buf::MultiBuffer& mb, int32_t n) {
  QUARL_ASSIGN_OR_RETURN(auto begun, sealer.Begin(n));
  boost::container::small_vector<std::span<const std::byte>, 8> fragments;
  auto& v = mb.Buffers();
  size_t whole = 0;  // buffers used up entirely
  int32_t left = n;
  for (; whole < v.size() && left > 0; ++whole) {
    const int32_t len = v[whole].Len();
    if (len > left) break;
    if (len > 0) fragments.push_back(v[whole].Bytes());
    left -= len;
  }
  if (left > 0) fragments.push_back(v[whole].Bytes().first(size_t(left)));
  auto chunk = sealer.Finish(std::move(begun.first), fragments, n, begun.second);
  if (left > 0) v[whole].Advance(left);
  v.erase(v.begin(), v.begin() + ptrdiff_t(whole));  // releases them
  return chunk;
}

}  // namespace

AuthenticationWriter::AuthenticationWriter(std::shared_ptr<Authenticator> auth,
                                           std::shared_ptr<ChunkSizeEncoder> size_parser,
                                           std::shared_ptr<buf::Writer> writer,
                                           TransferType transfer_type,
                                           std::shared_ptr<PaddingLengthGenerator> padding,
                                           int32_t max_chunk_size)
    : sealer_(std::move(auth), std::move(size_parser), std::move(padding), max_chunk_size),
      writer_(std::move(writer)),
      transfer_type_(transfer_type) {}

boost::asio::awaitable<Error> AuthenticationWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (mb.IsEmpty()) {
    mb.Release();
    auto chunk = SealBytes(sealer_, {});
    if (!chunk) co_return chunk.error();
    co_return co_await writer_->WriteMultiBuffer(buf::MultiBuffer(std::move(*chunk)));
  }

  buf::MultiBuffer chunks;
  if (transfer_type_ == TransferType::kStream) {
    if (mb.Size() + 10 > kMaxBuffers) {
      mb.Release();
      co_return errors::New("value too large");
    }
    const int32_t slice = sealer_.MaxPayload();
    if (slice <= 0) {
      mb.Release();
      co_return SizeTooLarge(int64_t(sealer_.MaxChunkSize()) - slice + 1);
    }
    const bool in_place = sealer_.CanSealInPlace();
    for (int32_t left = mb.Len(); left > 0;) {
      // A chunk of whole buffers is sealed where they lie, without a copy; it ends at a buffer's
      // end, so it is taken only when it fills at least half a chunk or takes all that is left
      // (a peer's fixed cut would otherwise leave a small chunk behind every buffer). Many small
      // buffers are copied instead: each one sent as it lies would cost the write a vector entry.
      size_t run = 0;
      int32_t run_len = 0;
      if (in_place) {
        for (const buf::Buffer& b : mb) {
          if (run == kMaxInPlaceBuffers || !b.IsPooled() || run_len + b.Len() > slice) break;
          run_len += b.Len();
          ++run;
        }
      }
      if (run_len > 0 && (run_len == left || run_len >= slice / 2)) {
        if (Error e = sealer_.SealInPlace(mb, run, run_len, chunks)) {
          mb.Release();
          chunks.Release();
          co_return e;
        }
        left -= run_len;
        continue;
      }
      const int32_t n = std::min(slice, left);
      auto chunk = SealFront(sealer_, mb, n);
      left -= n;
      if (!chunk) {
        mb.Release();
        chunks.Release();
        co_return chunk.error();
      }
      chunks.PushBack(std::move(*chunk));
    }
    mb.Release();
  } else {
    if (mb.Size() + 1 > kMaxBuffers) {
      mb.Release();
      co_return errors::New("value too large");
    }
    // A datagram too large for one chunk is dropped, like one lost on the way. It is judged
    // against the largest padding, before a padding length is drawn for it: a length drawn for a
    // chunk never sent would put the peer's generator one chunk behind ours.
    const int32_t max_payload = sealer_.MaxPayload();
    for (buf::Buffer& b : mb) {
      if (b.IsEmpty() || b.Len() > max_payload) continue;
      auto chunk = SealBytes(sealer_, b.Bytes());
      if (!chunk) {
        mb.Release();
        chunks.Release();
        co_return chunk.error();
      }
      chunks.PushBack(std::move(*chunk));
    }
    mb.Release();
    if (chunks.Size() == 0) co_return Error();
  }
  co_return co_await writer_->WriteMultiBuffer(std::move(chunks));
}

AuthenticationWriterIO::AuthenticationWriterIO(std::shared_ptr<Authenticator> auth,
                                               std::shared_ptr<ChunkSizeEncoder> size_parser,
                                               std::shared_ptr<buf::ByteWriter> writer,
                                               TransferType transfer_type,
                                               std::shared_ptr<PaddingLengthGenerator> padding,
                                               int32_t max_chunk_size)
    : sealer_(std::move(auth), std::move(size_parser), std::move(padding), max_chunk_size),
      writer_(std::move(writer)),
      transfer_type_(transfer_type) {}

boost::asio::awaitable<Result<size_t>> AuthenticationWriterIO::Write(
    std::span<const std::byte> src) {
  if (src.empty()) {
    auto chunk = SealBytes(sealer_, {});
    if (!chunk) co_return Err(chunk.error());
    auto res = co_await writer_->Write(chunk->Bytes());
    if (!res) co_return Err(res.error());
    co_return size_t(0);
  }
  if (transfer_type_ == TransferType::kPacket) {
    auto chunk = SealBytes(sealer_, src);
    if (!chunk) co_return Err(chunk.error());
    auto res = co_await writer_->Write(chunk->Bytes());
    if (!res) co_return Err(res.error());
    co_return src.size();
  }
  const int32_t slice = sealer_.MaxPayload();
  if (slice <= 0) co_return Err(SizeTooLarge(int64_t(sealer_.MaxChunkSize()) - slice + 1));
  // The chunks are built one behind another in one block, each sealed straight into its place.
  const size_t chunk_room = size_t(sealer_.MaxChunkSize());
  const size_t per_write = std::max<size_t>(1, kMaxWrite / chunk_room);
  size_t done = 0;
  while (done < src.size()) {
    const size_t chunks =
        std::min(per_write, (src.size() - done + size_t(slice) - 1) / size_t(slice));
    bytespool::Block block(chunks * chunk_room);
    std::span<std::byte> room = block.Bytes().first(chunks * chunk_room);
    size_t used = 0;
    size_t taken = 0;
    for (size_t i = 0; i < chunks; ++i) {
      const size_t n = std::min(src.size() - done - taken, size_t(slice));
      auto len = sealer_.SealInto(room.subspan(used), src.subspan(done + taken, n));
      if (!len) co_return Err(len.error());
      used += *len;
      taken += n;
    }
    auto res = co_await writer_->Write(room.first(used));
    if (!res) co_return Err(res.error());
    done += taken;
  }
  co_return done;
}

Error AuthenticationWriterIO::Close() {
  if (auto* c = dynamic_cast<buf::Closer*>(writer_.get())) return c->Close();
  return Error();
}

// ---- opening ----

namespace detail {

ChunkOpener::ChunkOpener(std::shared_ptr<Authenticator> auth,
                         std::shared_ptr<ChunkSizeDecoder> size_parser, TransferType transfer_type,
                         std::shared_ptr<PaddingLengthGenerator> padding)
    : transfer_type_(transfer_type),
      auth_(std::move(auth)),
      size_parser_(std::move(size_parser)),
      size_bytes_(size_t(size_parser_->SizeBytes())),
      padding_(std::move(padding)) {}

// A chunk's plaintext: a pooled buffer, a buffer of its own size for a datagram, or for a peer's
// stream chunk larger than a pooled buffer as many pooled buffers as it fills, opened straight
// into them. Released on every way out.
class ChunkOpener::Body {
 public:
  // `size`: the sealed size; `plain`: at most how long its plaintext is.
  Body(size_t size, size_t plain, TransferType t)
      : large_(size > size_t(kMaxChunkSize)), scattered_(large_ && t == TransferType::kStream) {
    if (scattered_) {
      for (size_t left = plain; left > 0;) {
        buf::Buffer b = buf::Buffer::New();
        const size_t take = std::min(left, size_t(b.Available()));
        dsts_.push_back(b.Writable().first(take));
        buffers_.push_back(std::move(b));
        left -= take;
      }
    } else {
      // One datagram stays one buffer, also when it is larger than a pooled one: merging it into
      // the buffers around it would join or split datagrams.
      buffers_.push_back(buf::Buffer::NewForMinWritable(int32_t(size)));
      dsts_.push_back(buffers_.back().Extend(int32_t(size)));
    }
  }
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  std::span<const std::span<std::byte>> Dsts() const { return dsts_; }
  bool Large() const { return large_; }
  bool Scattered() const { return scattered_; }
  // The opened plaintext, the first n bytes, onto the result.
  void Deliver(size_t n, buf::MultiBuffer& out) {
    if (!scattered_) {
      buffers_[0].Truncate(int32_t(n));
      out.PushBack(std::move(buffers_[0]));
      return;
    }
    for (buf::Buffer& b : buffers_) {
      if (n == 0) break;  // the rest are released with the body
      const int32_t take = int32_t(std::min(n, size_t(b.Available())));
      b.Extend(take);
      out.PushBack(std::move(b));
      n -= size_t(take);
    }
  }

 private:
  bool large_;
  bool scattered_;
  boost::container::small_vector<buf::Buffer, 4> buffers_;
  boost::container::small_vector<std::span<std::byte>, 4> dsts_;
};

Error ChunkOpener::Arrive(Result<buf::MultiBuffer>&& pulled) {
  if (!pulled) {
    if (pulled.error() == errors::Eof() && arrived_len_ > 0) return buf::ErrUnexpectedEof();
    return pulled.error();
  }
  for (buf::Buffer& b : *pulled) {
    const int32_t len = b.Len();
    if (len == 0) continue;  // released with `pulled`
    arrived_len_ += size_t(len);
    if (len <= kPackLimit && arrived_.Size() > 0 && arrived_.Back().Available() >= len) {
      arrived_.Back().Write(b.Bytes());
    } else {
      arrived_.PushBack(std::move(b));
    }
  }
  return Error();
}

void ChunkOpener::DropArrived(size_t n) {
  arrived_len_ -= std::min(n, arrived_len_);
  auto& v = arrived_.Buffers();
  size_t whole = 0;  // buffers dropped entirely
  for (; whole < v.size() && n >= size_t(v[whole].Len()); ++whole) n -= size_t(v[whole].Len());
  if (whole < v.size() && n > 0) v[whole].Advance(int32_t(n));
  v.erase(v.begin(), v.begin() + ptrdiff_t(whole));  // releases them
}

Error ChunkOpener::DecodeSize(uint16_t& size, uint16_t& padding_len) {
  arrived_.Copy(size_bytes_);
  DropArrived(size_bytes_.size());
  padding_len = padding_ ? padding_->NextPaddingLen() : 0;
  auto decoded = size_parser_->Decode(size_bytes_);
  if (!decoded) return errors::Wrap("failed to read size: {}", decoded.error());
  size = *decoded;
  return Error();
}

bool ChunkOpener::IsEnd(uint16_t size, uint16_t padding_len) {
  if (size != uint16_t(padding_len + uint16_t(auth_->Overhead()))) return false;
  done_ = true;
  return true;
}

Error ChunkOpener::OpenArrived(uint16_t size, uint16_t padding_len, buf::MultiBuffer& out) {
  // A size that cannot even hold the padding has no sealed fragment to check; the wire is corrupt.
  if (size < padding_len) {
    return errors::New(
        fmt::format("invalid chunk size {} for padding length {}", size, padding_len));
  }
  if (transfer_type_ == TransferType::kStream && auth_->CanSealInPlace() && EndsABuffer(size)) {
    return OpenArrivedInPlace(size, padding_len, out);
  }
  // Only what comes before the padding is sealed; the padding is dropped with the chunk.
  size_t sealed_len = size_t(size - padding_len);
  Fragments fragments;
  for (const buf::Buffer& b : arrived_) {
    if (sealed_len == 0) break;
    auto bytes = b.Bytes().first(std::min(sealed_len, size_t(b.Len())));
    if (!bytes.empty()) fragments.push_back(bytes);
    sealed_len -= bytes.size();
  }
  const size_t sealed_size = size_t(size - padding_len);
  const size_t overhead = size_t(auth_->Overhead());
  Body body(size, sealed_size > overhead ? sealed_size - overhead : 0, transfer_type_);
  Result<size_t> plain =
      body.Scattered()
          ? auth_->OpenScattered(body.Dsts(), fragments)
          : auth_->OpenGathered(body.Dsts()[0], fragments).map([](std::span<std::byte> p) {
              return p.size();
            });
  DropArrived(size);
  if (!plain) {
    return body.Large() ? errors::Wrap("failed to authenticate payload: {}", plain.error())
                        : plain.error();
  }
  body.Deliver(*plain, out);
  return Error();
}

bool ChunkOpener::EndsABuffer(size_t n) const {
  for (const buf::Buffer& b : arrived_) {
    if (size_t(b.Len()) >= n) return size_t(b.Len()) == n;
    n -= size_t(b.Len());
  }
  return false;
}

Error ChunkOpener::OpenArrivedInPlace(uint16_t size, uint16_t padding_len, buf::MultiBuffer& out) {
  // Only what comes before the padding is sealed; the padding is dropped with the chunk.
  boost::container::small_vector<std::span<std::byte>, 8> fragments;
  for (size_t left = size_t(size - padding_len); buf::Buffer & b : arrived_) {
    if (left == 0) break;
    auto bytes = b.Bytes().first(std::min(left, size_t(b.Len())));
    fragments.push_back(bytes);
    left -= bytes.size();
  }
  Result<size_t> plain = auth_->OpenInPlace(fragments);
  if (!plain) {
    DropArrived(size);
    return size > kMaxChunkSize ? errors::Wrap("failed to authenticate payload: {}", plain.error())
                                : plain.error();
  }
  // The plaintext now starts what arrived, and the chunk ends with a buffer: the buffers holding
  // plaintext go on, the last one cut where the tag begins; the rest hold only tag and padding.
  auto& v = arrived_.Buffers();
  size_t p = *plain;
  size_t taken = 0;     // buffers handed on
  size_t consumed = 0;  // the chunk's bytes they held
  for (; taken < v.size() && p > 0; ++taken) {
    const size_t len = size_t(v[taken].Len());
    consumed += len;
    if (len > p) v[taken].Truncate(int32_t(p));
    p -= std::min(p, len);
    out.PushBack(std::move(v[taken]));
  }
  v.erase(v.begin(), v.begin() + ptrdiff_t(taken));
  arrived_len_ -= consumed;
  DropArrived(size - consumed);
  return Error();
}

Error ChunkOpener::ReadArrivedChunk(buf::MultiBuffer& out) {
  if (arrived_len_ < size_bytes_.size()) return ErrWaitingMoreData();
  if (done_) return errors::Eof();
  uint16_t size;
  uint16_t padding_len;
  if (has_size_) {
    size = size_;
    padding_len = padding_len_;
    has_size_ = false;
  } else if (Error e = DecodeSize(size, padding_len)) {
    return e;
  }
  if (IsEnd(size, padding_len)) return errors::Eof();
  if (arrived_len_ < size) {
    size_ = size;
    padding_len_ = padding_len;
    has_size_ = true;
    return ErrWaitingMoreData();
  }
  return OpenArrived(size, padding_len, out);
}

boost::asio::awaitable<Result<buf::MultiBuffer>> ChunkOpener::ReadChunks() {
  // The first chunk: waited for.
  if (done_) co_return Err(errors::Eof());
  uint16_t size;
  uint16_t padding_len;
  if (has_size_) {
    size = size_;
    padding_len = padding_len_;
    has_size_ = false;
  } else {
    while (arrived_len_ < size_bytes_.size()) {
      if (Error e = Arrive(co_await Pull())) {
        co_return Err(errors::Wrap("failed to read size: {}", e));
      }
    }
    if (Error e = DecodeSize(size, padding_len)) co_return Err(e);
  }
  if (IsEnd(size, padding_len)) co_return Err(errors::Eof());
  while (arrived_len_ < size) {
    if (Error e = Arrive(co_await Pull())) {
      co_return Err(size > kMaxChunkSize ? errors::Wrap("failed to read payload: {}", e) : e);
    }
  }
  buf::MultiBuffer mb;
  if (Error e = OpenArrived(size, padding_len, mb)) co_return Err(e);

  // Then what has arrived behind it.
  for (int i = 0; i < 15; ++i) {
    Error e = ReadArrivedChunk(mb);
    if (e == ErrWaitingMoreData() || e == errors::Eof()) break;
    if (e) co_return Err(e);  // mb goes with this frame, releasing what was gathered
  }
  co_return mb;
}

}  // namespace detail

AuthenticationReader::AuthenticationReader(std::shared_ptr<Authenticator> auth,
                                           std::shared_ptr<ChunkSizeDecoder> size_parser,
                                           std::shared_ptr<buf::BufferedReader> reader,
                                           TransferType transfer_type,
                                           std::shared_ptr<PaddingLengthGenerator> padding)
    : detail::ChunkOpener(std::move(auth), std::move(size_parser), transfer_type,
                          std::move(padding)),
      reader_(std::move(reader)) {}

AuthenticationReaderIO::AuthenticationReaderIO(std::shared_ptr<Authenticator> auth,
                                               std::shared_ptr<ChunkSizeDecoder> size_parser,
                                               std::shared_ptr<buf::ByteReader> reader,
                                               TransferType transfer_type,
                                               std::shared_ptr<PaddingLengthGenerator> padding)
    : detail::ChunkOpener(std::move(auth), std::move(size_parser), transfer_type,
                          std::move(padding)),
      r_(std::move(reader)) {
  auto buffered = std::dynamic_pointer_cast<ByteBufferedReader>(r_);
  if (buffered && buffered->Size() >= ByteBufferedReader::kDefaultSize) {
    reader_ = std::move(buffered);
  } else {
    reader_ = std::make_shared<ByteBufferedReader>(r_, ByteBufferedReader::kDefaultSize);
  }
}

boost::asio::awaitable<Result<buf::MultiBuffer>> AuthenticationReaderIO::Pull() {
  buf::Buffer b = buf::Buffer::New();
  auto n = co_await reader_->Read(b.Writable());
  if (!n) co_return Err(n.error());
  b.Extend(int32_t(*n));
  co_return buf::MultiBuffer(std::move(b));
}

boost::asio::awaitable<Result<size_t>> AuthenticationReaderIO::Read(std::span<std::byte> dst) {
  // Nothing to copy into: reading a chunk now would drop a datagram or hold data for no one.
  if (dst.empty()) co_return size_t(0);
  if (left_over_.IsEmpty()) {
    left_over_.Release();
    auto res = co_await ReadChunks();
    if (!res) co_return Err(res.error());
    left_over_ = std::move(*res);
  }
  if (transfer_type_ == TransferType::kPacket) {
    buf::Buffer first = left_over_.PopFront();
    const size_t n = first.Read(dst);
    co_return n;  // the rest of the datagram goes with `first`
  }
  auto [rest, n] = buf::SplitBytes(std::move(left_over_), dst);
  left_over_ = std::move(rest);
  co_return n;
}

Error AuthenticationReaderIO::Close() {
  left_over_.Release();
  if (auto* c = dynamic_cast<buf::Closer*>(r_.get())) return c->Close();
  return Error();
}

std::shared_ptr<AuthenticationReader> NewAuthenticationReader(
    const Context& /*ctx*/, std::shared_ptr<Authenticator> auth,
    std::shared_ptr<ChunkSizeDecoder> size_parser, AnyReader reader, TransferType transfer_type,
    std::shared_ptr<PaddingLengthGenerator> padding) {
  return std::make_shared<AuthenticationReader>(std::move(auth), std::move(size_parser),
                                                std::move(reader).Buffered(), transfer_type,
                                                std::move(padding));
}

std::shared_ptr<AuthenticationReaderIO> NewAuthenticationReaderIO(
    std::shared_ptr<Authenticator> auth, std::shared_ptr<ChunkSizeDecoder> size_parser,
    std::shared_ptr<buf::ByteReader> reader, TransferType transfer_type,
    std::shared_ptr<PaddingLengthGenerator> padding) {
  return std::make_shared<AuthenticationReaderIO>(std::move(auth), std::move(size_parser),
                                                  std::move(reader), transfer_type,
                                                  std::move(padding));
}

std::shared_ptr<AuthenticationWriter> NewAuthenticationWriter(
    std::shared_ptr<Authenticator> auth, std::shared_ptr<ChunkSizeEncoder> size_parser,
    AnyWriter writer, TransferType transfer_type, std::shared_ptr<PaddingLengthGenerator> padding,
    int32_t max_chunk_size) {
  return std::make_shared<AuthenticationWriter>(std::move(auth), std::move(size_parser),
                                                std::move(writer).Take(), transfer_type,
                                                std::move(padding), max_chunk_size);
}

std::shared_ptr<AuthenticationWriterIO> NewAuthenticationWriterIO(
    std::shared_ptr<Authenticator> auth, std::shared_ptr<ChunkSizeEncoder> size_parser,
    std::shared_ptr<buf::ByteWriter> writer, TransferType transfer_type,
    std::shared_ptr<PaddingLengthGenerator> padding, int32_t max_chunk_size) {
  return std::make_shared<AuthenticationWriterIO>(std::move(auth), std::move(size_parser),
                                                  std::move(writer), transfer_type,
                                                  std::move(padding), max_chunk_size);
}

}  // namespace quarl::crypto
