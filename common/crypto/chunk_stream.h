#pragma once

// Plain chunk streams: a size field (the encoder's SizeBytes) giving the number of data bytes,
// then that many bytes, unsealed. Writers cut data into slices of at most kMaxChunkData bytes; a
// size of 0 ends the stream. Same ownership and concurrency rules as the authenticated streams
// (auth.h).

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/buf/io.h"
#include "common/buf/reader.h"
#include "common/crypto/auth.h"
#include "common/crypto/stream_io.h"

namespace quarl::crypto {

inline constexpr int32_t kMaxChunkData = buf::kSize;

class ChunkStreamWriter final : public buf::Writer {
 public:
  ChunkStreamWriter(std::shared_ptr<ChunkSizeEncoder> size_encoder,
                    std::shared_ptr<buf::Writer> writer)
      : size_encoder_(std::move(size_encoder)), writer_(std::move(writer)) {}

  // Every slice is queued behind a buffer holding its size field, and all of it goes to the inner
  // writer in one write. An empty `mb` writes the end marker.
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  boost::asio::awaitable<Error> CloseWrite() override { co_return Error(); }

 private:
  std::shared_ptr<ChunkSizeEncoder> size_encoder_;
  std::shared_ptr<buf::Writer> writer_;
};

class ChunkStreamWriterIO final : public buf::ByteWriter, public buf::Closer {
 public:
  ChunkStreamWriterIO(std::shared_ptr<ChunkSizeEncoder> size_encoder,
                      std::shared_ptr<buf::ByteWriter> writer)
      : size_encoder_(std::move(size_encoder)), writer_(std::move(writer)) {}

  // Each slice is written as two writes, its size field and then its bytes. An empty `src`
  // writes the end marker and returns 0.
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override;
  Error Close() override;

 private:
  std::shared_ptr<ChunkSizeEncoder> size_encoder_;
  std::shared_ptr<buf::ByteWriter> writer_;
};

class ChunkStreamReader final : public buf::Reader {
 public:
  // `max_num_chunk` 0: no limit; otherwise the stream ends after that many chunks.
  ChunkStreamReader(std::shared_ptr<ChunkSizeDecoder> size_decoder,
                    std::shared_ptr<buf::BufferedReader> reader, uint32_t max_num_chunk = 0);

  // What has arrived of the current chunk, never past its end. errors::Eof() at the end marker
  // (or the chunk limit); a stream that ends inside a chunk fails with "unexpected EOF".
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;

 private:
  std::shared_ptr<ChunkSizeDecoder> size_decoder_;
  std::shared_ptr<buf::BufferedReader> reader_;
  std::vector<std::byte> buffer_;
  int32_t left_over_size_ = 0;
  uint32_t max_num_chunk_;
  uint32_t num_chunk_ = 0;
};

class ChunkStreamReaderIO final : public buf::ByteReader, public buf::Closer {
 public:
  ChunkStreamReaderIO(std::shared_ptr<ChunkSizeDecoder> size_decoder,
                      std::shared_ptr<buf::ByteReader> reader, uint32_t max_num_chunk = 0);

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override;
  Error Close() override;

 private:
  std::shared_ptr<ChunkSizeDecoder> size_decoder_;
  std::shared_ptr<buf::ByteReader> reader_;
  std::vector<std::byte> buffer_;
  int32_t left_over_size_ = 0;
  uint32_t max_num_chunk_;
  uint32_t num_chunk_ = 0;
};

std::shared_ptr<ChunkStreamReader> NewChunkStreamReaderWithChunkCount(
    std::shared_ptr<ChunkSizeDecoder> size_decoder, AnyReader reader, uint32_t max_num_chunk);
std::shared_ptr<ChunkStreamReader> NewChunkStreamReader(
    std::shared_ptr<ChunkSizeDecoder> size_decoder, AnyReader reader);
std::shared_ptr<ChunkStreamWriter> NewChunkStreamWriter(
    std::shared_ptr<ChunkSizeEncoder> size_encoder, AnyWriter writer);
std::shared_ptr<ChunkStreamWriterIO> NewChunkStreamWriterIO(
    std::shared_ptr<ChunkSizeEncoder> size_encoder, std::shared_ptr<buf::ByteWriter> writer);

}  // namespace quarl::crypto
