/*
 * Frames a byte stream as chunks, each a size field followed by that many plain bytes, and undoes
 * the framing again. The writers cut their input into slices, have the encoder fill in each size
 * and pass both to the inner writer; the readers decode a size field, then hand out that chunk's
 * data over as many calls as it takes. Between calls a reader's place in the chunk is held in
 * left_over_size_, the bytes still owed, so calls on one reader must not overlap.
 */
#include "common/crypto/chunk_stream.h"

#include <algorithm>

#include "common/bytespool/bytespool.h"

namespace quarl::crypto {
namespace {

// The stream ended inside a chunk: the peer cut it, which must not read as a clean end.
Error MidChunk(const Error& e) { return e == errors::Eof() ? buf::ErrUnexpectedEof() : e; }

}  // namespace

boost::asio::awaitable<Error> ChunkStreamWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  const int32_t w = size_encoder_->SizeBytes();
  // The field has to fit in the single pooled buffer that Extend(w) grows below.
  if (w > buf::kWritable) {
    mb.Release();
    co_return errors::New(fmt::format("size field too large: {}", w));
  }
  buf::MultiBuffer out;
  // The exit test comes last, so an empty mb still makes one pass and yields a size field of 0.
  // Data that ends exactly on a slice boundary leaves the loop without adding such a marker.
  for (;;) {
    auto [rest, slice] = buf::SplitSize(std::move(mb), kMaxChunkData);
    mb = std::move(rest);
    buf::Buffer field = buf::Buffer::New();
    // The cast keeps the full length only while kMaxChunkData fits in 16 bits.
    auto encoded = size_encoder_->Encode(uint16_t(slice.Len()), field.Extend(w));
    if (!encoded) co_return encoded.error();  // out, slice and mb release their buffers
    out.PushBack(std::move(field));
    out = buf::MergeMulti(std::move(out), std::move(slice));
    if (mb.IsEmpty()) break;
  }
  mb.Release();
  co_return co_await writer_->WriteMultiBuffer(std::move(out));
}

boost::asio::awaitable<Result<size_t>> ChunkStreamWriterIO::Write(std::span<const std::byte> src) {
  // Holds just the size field; the data is written straight from src, which must stay valid until
  // the coroutine finishes.
  bytespool::Block scratch(2048);
  const int32_t w = size_encoder_->SizeBytes();
  if (size_t(w) > scratch.Bytes().size()) {
    co_return Err(errors::New(fmt::format("size field too large: {}", w)));
  }
  size_t total = 0;
  do {
    const size_t n = std::min(src.size() - total, size_t(kMaxChunkData));
    auto field = size_encoder_->Encode(uint16_t(n), scratch.Bytes().first(size_t(w)));
    if (!field) co_return Err(field.error());
    auto res = co_await writer_->Write(*field);
    if (!res) co_return Err(res.error());
    if (n == 0) break;
    res = co_await writer_->Write(src.subspan(total, n));
    if (!res) co_return Err(res.error());
    // Counts data bytes alone, without size fields, since it is also the offset of the next slice
    // in src.
    total += *res;
  } while (total < src.size());
  co_return total;
}

// Writes no end marker; a caller that wants one sends an empty Write first.
Error ChunkStreamWriterIO::Close() {
  if (auto* c = dynamic_cast<buf::Closer*>(writer_.get())) return c->Close();
  return Error();
}

// buffer_ takes its length from the member size_decoder_, as the parameter has been moved from by
// then, so size_decoder_ must stay declared before buffer_.
ChunkStreamReader::ChunkStreamReader(std::shared_ptr<ChunkSizeDecoder> size_decoder,
                                     std::shared_ptr<buf::BufferedReader> reader,
                                     uint32_t max_num_chunk)
    : size_decoder_(std::move(size_decoder)),
      reader_(std::move(reader)),
      buffer_(size_t(size_decoder_->SizeBytes())),
      max_num_chunk_(max_num_chunk) {}

boost::asio::awaitable<Result<buf::MultiBuffer>> ChunkStreamReader::ReadMultiBuffer() {
  if (left_over_size_ == 0) {
    // Counting stops at the limit so that it never wraps into allowing chunks again.
    if (max_num_chunk_ == 0 || num_chunk_ <= max_num_chunk_) ++num_chunk_;
    // With a limit of 2, the third chunk start raises the count to 3 and ends the stream before
    // anything is read.
    if (max_num_chunk_ > 0 && num_chunk_ > max_num_chunk_) co_return Err(errors::Eof());
    if (Error e = co_await reader_->ReadFull(buffer_)) co_return Err(e);
    QUARL_CO_ASSIGN_OR_RETURN(uint16_t size, size_decoder_->Decode(buffer_));
    if (size == 0) co_return Err(errors::Eof());
    left_over_size_ = size;
  }
  // If 3000 bytes of a 5000-byte chunk arrive, 2000 stay owed and the next call skips the size
  // field.
  auto res = co_await reader_->ReadAtMost(left_over_size_);
  if (!res) co_return Err(MidChunk(res.error()));
  left_over_size_ -= res->Len();
  co_return res;
}

ChunkStreamReaderIO::ChunkStreamReaderIO(std::shared_ptr<ChunkSizeDecoder> size_decoder,
                                         std::shared_ptr<buf::ByteReader> reader,
                                         uint32_t max_num_chunk)
    : size_decoder_(std::move(size_decoder)),
      reader_(std::move(reader)),
      buffer_(size_t(size_decoder_->SizeBytes())),
      max_num_chunk_(max_num_chunk) {}

boost::asio::awaitable<Result<size_t>> ChunkStreamReaderIO::Read(std::span<std::byte> dst) {
  // Otherwise want would be 0, and the n == 0 test below would report a failure.
  if (dst.empty()) co_return size_t(0);
  if (left_over_size_ == 0) {
    if (max_num_chunk_ == 0 || num_chunk_ <= max_num_chunk_) ++num_chunk_;
    if (max_num_chunk_ > 0 && num_chunk_ > max_num_chunk_) co_return Err(errors::Eof());
    if (Error e = co_await buf::ReadFull(*reader_, buffer_)) co_return Err(e);
    QUARL_CO_ASSIGN_OR_RETURN(uint16_t size, size_decoder_->Decode(buffer_));
    if (size == 0) co_return Err(errors::Eof());
    left_over_size_ = size;
  }
  // Stops at the chunk's end so that no size field lands in dst: a 10-byte chunk read into 7 bytes
  // asks for 7, then 3.
  const size_t want = std::min(dst.size(), size_t(left_over_size_));
  auto [n, err] = co_await ReadFullCount(*reader_, dst.first(want));
  if (n == 0) co_return Err(MidChunk(err));
  // An error after some bytes comes back with the next read.
  left_over_size_ -= int32_t(n);
  co_return n;
}

Error ChunkStreamReaderIO::Close() {
  if (auto* c = dynamic_cast<buf::Closer*>(reader_.get())) return c->Close();
  return Error();
}

std::shared_ptr<ChunkStreamReader> NewChunkStreamReaderWithChunkCount(
    std::shared_ptr<ChunkSizeDecoder> size_decoder, AnyReader reader, uint32_t max_num_chunk) {
  return std::make_shared<ChunkStreamReader>(std::move(size_decoder), std::move(reader).Buffered(),
                                             max_num_chunk);
}

std::shared_ptr<ChunkStreamReader> NewChunkStreamReader(
    std::shared_ptr<ChunkSizeDecoder> size_decoder, AnyReader reader) {
  return NewChunkStreamReaderWithChunkCount(std::move(size_decoder), std::move(reader), 0);
}

std::shared_ptr<ChunkStreamWriter> NewChunkStreamWriter(
    std::shared_ptr<ChunkSizeEncoder> size_encoder, AnyWriter writer) {
  return std::make_shared<ChunkStreamWriter>(std::move(size_encoder), std::move(writer).Take());
}

std::shared_ptr<ChunkStreamWriterIO> NewChunkStreamWriterIO(
    std::shared_ptr<ChunkSizeEncoder> size_encoder, std::shared_ptr<buf::ByteWriter> writer) {
  return std::make_shared<ChunkStreamWriterIO>(std::move(size_encoder), std::move(writer));
}

}  // namespace quarl::crypto
