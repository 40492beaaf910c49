#pragma once

// Authenticated chunk streams: a byte stream cut into length-prefixed chunks, each sealed with an
// authenticator, and read back. One chunk on the wire is
//
//   size field (SizeBytes of the size parser) | sealed payload (n + Overhead) | padding (P)
//
// where the size field carries S = n + Overhead + P, a chunk with an empty payload ends the
// stream, and a whole chunk is at most kMaxChunkSize bytes when written (it is built in one pooled
// buffer) unless the writer is given a larger limit that its wire format allows. Padding lengths
// come from an optional generator that both sides advance once per chunk, before the size field is
// encoded or decoded; the padding bytes themselves are random and sent in clear.
//
// Every reader and writer comes in a buffer form (buf::Reader / buf::Writer) and a byte form (the
// IO suffix); both produce and accept the same bytes. None is safe for concurrent use: one task
// reads a reader, one task writes a writer, and the nonce counters behind them advance with each
// chunk.
//
// Ownership: a MultiBuffer given to a writer belongs to it (forwarded or released, also on
// failure); a MultiBuffer returned by a reader belongs to the caller. A failed read passes on no
// partial plaintext and releases what it held.

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/buf/io.h"
#include "common/buf/multi_buffer.h"
#include "common/crypto/cipher.h"
#include "common/crypto/nonce.h"
#include "common/crypto/stream_io.h"
#include "common/errors/errors.h"
#include "common/protocol/transfer_type.h"

namespace quarl {
class Context;
}

namespace quarl::crypto {

using protocol::TransferType;

// The largest chunk a writer builds: what a pooled buffer holds behind its headroom.
inline constexpr int32_t kMaxChunkSize = buf::kWritable;

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual int NonceSize() const = 0;
  // How much longer a sealed message is than its plaintext.
  virtual int Overhead() const = 0;
  // The plaintext of `sealed`, written into `dst` (which may start at `sealed`: opened in place).
  virtual Result<std::span<std::byte>> Open(std::span<std::byte> dst,
                                            std::span<const std::byte> sealed) = 0;
  // `plaintext` sealed into `dst` (which may start at `plaintext`: sealed in place).
  virtual Result<std::span<std::byte>> Seal(std::span<std::byte> dst,
                                            std::span<const std::byte> plaintext) = 0;
  // Seal and Open of the fragments joined, into a `dst` that overlaps none of them. These join them
  // in `dst` (which then needs room for the whole input) and work in place; AEADAuthenticator
  // reads them where they lie.
  virtual Result<std::span<std::byte>> SealGathered(
      std::span<std::byte> dst, std::span<const std::span<const std::byte>> fragments);
  virtual Result<std::span<std::byte>> OpenGathered(
      std::span<std::byte> dst, std::span<const std::span<const std::byte>> fragments);
  // Whether SealInPlace works: a sealed message is its ciphertext, as long as its plaintext,
  // followed by Overhead() bytes.
  virtual bool CanSealInPlace() const { return false; }
  // Seals the fragments joined where they lie (each then holds its ciphertext) and puts the
  // Overhead() trailing bytes into `tag`, which overlaps none of them. Fails unless
  // CanSealInPlace().
  virtual Error SealInPlace(std::span<const std::span<std::byte>> fragments,
                            std::span<std::byte> tag);
  // Opens the fragments joined into the `dsts` one after another (together at least as long as the
  // plaintext, overlapping no fragment); the plaintext's length. This one opens into a block of
  // its own and copies out.
  virtual Result<size_t> OpenScattered(std::span<const std::span<std::byte>> dsts,
                                       std::span<const std::span<const std::byte>> fragments);
  // Opens the fragments joined where they lie: afterwards the first bytes of the fragments, in
  // order, hold the plaintext; its length. Fails unless CanSealInPlace() (the plaintext then lies
  // where its ciphertext lay). What the fragments hold after a failure is undefined.
  virtual Result<size_t> OpenInPlace(std::span<const std::span<std::byte>> fragments);
};

// Slices of one message that lie in several buffers.
using Fragments = boost::container::small_vector<std::span<const std::byte>, 8>;

// An AEAD with a nonce per message from a generator, and additional data from another (none
// without one).
class AEADAuthenticator final : public Authenticator {
 public:
  AEADAuthenticator(std::shared_ptr<AEAD> aead, BytesGenerator nonce_generator,
                    BytesGenerator additional_data_generator = {})
      : aead_(std::move(aead)),
        nonce_generator_(std::move(nonce_generator)),
        additional_data_generator_(std::move(additional_data_generator)) {}

  int NonceSize() const override { return aead_->NonceSize(); }
  int Overhead() const override { return aead_->Overhead(); }
  Result<std::span<std::byte>> Open(std::span<std::byte> dst,
                                    std::span<const std::byte> sealed) override;
  Result<std::span<std::byte>> Seal(std::span<std::byte> dst,
                                    std::span<const std::byte> plaintext) override;
  Result<std::span<std::byte>> SealGathered(
      std::span<std::byte> dst, std::span<const std::span<const std::byte>> fragments) override;
  // The gathered, scattered and in-place opens hand the cipher a message cut across fragments in
  // runs of 512 bytes (8 ChaCha20 blocks), the run a cut falls in put together first.
  Result<std::span<std::byte>> OpenGathered(
      std::span<std::byte> dst, std::span<const std::span<const std::byte>> fragments) override;
  bool CanSealInPlace() const override { return true; }
  Error SealInPlace(std::span<const std::span<std::byte>> fragments,
                    std::span<std::byte> tag) override;
  Result<size_t> OpenScattered(std::span<const std::span<std::byte>> dsts,
                               std::span<const std::span<const std::byte>> fragments) override;
  Result<size_t> OpenInPlace(std::span<const std::span<std::byte>> fragments) override;

 private:
  // The next nonce, checked against the cipher's size; the generator advances either way.
  Result<std::span<const std::byte>> NextNonce();
  std::span<const std::byte> NextAdditionalData();

  std::shared_ptr<AEAD> aead_;
  BytesGenerator nonce_generator_;
  BytesGenerator additional_data_generator_;
};

class ChunkSizeEncoder {
 public:
  virtual ~ChunkSizeEncoder() = default;
  // The width of the size field.
  virtual int32_t SizeBytes() const = 0;
  // Writes the size field for `size` into the first SizeBytes() bytes of `dst` and returns them.
  // Only a misconfigured authenticator (a nonce of the wrong size) makes it fail.
  virtual Result<std::span<std::byte>> Encode(uint16_t size, std::span<std::byte> dst) = 0;
};

class ChunkSizeDecoder {
 public:
  virtual ~ChunkSizeDecoder() = default;
  virtual int32_t SizeBytes() const = 0;
  // The size in a field of SizeBytes() bytes; the field may be changed (opened in place).
  virtual Result<uint16_t> Decode(std::span<std::byte> field) = 0;
};

class PaddingLengthGenerator {
 public:
  virtual ~PaddingLengthGenerator() = default;
  virtual uint16_t MaxPaddingLen() = 0;
  // The padding of the next chunk; each call advances the generator by one chunk.
  virtual uint16_t NextPaddingLen() = 0;
};

// The size as 2 bytes big-endian.
class PlainChunkSizeParser final : public ChunkSizeEncoder, public ChunkSizeDecoder {
 public:
  int32_t SizeBytes() const override { return 2; }
  Result<std::span<std::byte>> Encode(uint16_t size, std::span<std::byte> dst) override;
  Result<uint16_t> Decode(std::span<std::byte> field) override;
};

// The size minus the authenticator's overhead as 2 bytes big-endian, sealed: 2 + Overhead bytes.
// A parser sharing the payload's authenticator shares its nonce counter (the size field takes one
// nonce, the payload the next).
class AEADChunkSizeParser final : public ChunkSizeEncoder, public ChunkSizeDecoder {
 public:
  explicit AEADChunkSizeParser(std::shared_ptr<AEADAuthenticator> auth) : auth_(std::move(auth)) {}
  int32_t SizeBytes() const override { return 2 + auth_->Overhead(); }
  Result<std::span<std::byte>> Encode(uint16_t size, std::span<std::byte> dst) override;
  Result<uint16_t> Decode(std::span<std::byte> field) override;

 private:
  std::shared_ptr<AEADAuthenticator> auth_;
};

namespace detail {

// What both writer forms share: building one sealed chunk in one buffer.
class ChunkSealer {
 public:
  ChunkSealer(std::shared_ptr<Authenticator> auth, std::shared_ptr<ChunkSizeEncoder> size_parser,
              std::shared_ptr<PaddingLengthGenerator> padding,
              int32_t max_chunk_size = kMaxChunkSize)
      : auth_(std::move(auth)),
        size_parser_(std::move(size_parser)),
        padding_(std::move(padding)),
        max_chunk_size_(max_chunk_size) {}

  // Draws the chunk's padding length and checks the whole chunk's size ("size too large: %d");
  // returns a buffer (pooled unless the chunk is larger) holding the reserved size field and the
  // padding length.
  Result<std::pair<buf::Buffer, uint16_t>> Begin(int64_t n);
  // Encodes the size field, seals the payload (the fragments joined, n bytes in all, read where
  // they lie) behind it and appends the padding.
  Result<buf::Buffer> Finish(buf::Buffer b, std::span<const std::span<const std::byte>> fragments,
                             int32_t n, uint16_t padding_len);
  // Seals the first `count` buffers of `mb` (n bytes in all, every one of them owned by `mb`) as
  // one chunk where they lie, and moves them to `out` between the size field and the tag with the
  // padding: the size field goes into the first one's headroom, the tag behind the last one's end
  // when there is room (else into small buffers of their own).
  Error SealInPlace(buf::MultiBuffer& mb, size_t count, int32_t n, buf::MultiBuffer& out);
  bool CanSealInPlace() const { return auth_->CanSealInPlace(); }
  // Builds one whole chunk of `src` at the front of `dst` (which overlaps no byte of `src` and
  // holds MaxChunkSize() bytes or the chunk); the chunk's length.
  Result<size_t> SealInto(std::span<std::byte> dst, std::span<const std::byte> src);
  // The most payload one stream chunk carries (asks the padding generator for its maximum).
  int32_t MaxPayload();
  int32_t MaxChunkSize() const { return max_chunk_size_; }

 private:
  // Draws the padding length of a chunk of `n` payload bytes and checks the whole chunk's size.
  Result<uint16_t> DrawPadding(int64_t n);
  // Size field, payload, tag and padding.
  int64_t ChunkSize(int64_t n, uint16_t padding_len) const;
  static Error FillPadding(std::span<std::byte> pad);

  std::shared_ptr<Authenticator> auth_;
  std::shared_ptr<ChunkSizeEncoder> size_parser_;
  std::shared_ptr<PaddingLengthGenerator> padding_;
  int32_t max_chunk_size_;
};

// What both reader forms share: the state between chunks and the reading of chunks. What has
// arrived is taken from the stream in whole reads and kept here, so that chunks that are all there
// are opened straight out of those reads without waiting and without another copy. (Bytes behind
// the end marker stay here.)
class ChunkOpener {
 public:
  ChunkOpener(std::shared_ptr<Authenticator> auth, std::shared_ptr<ChunkSizeDecoder> size_parser,
              TransferType transfer_type, std::shared_ptr<PaddingLengthGenerator> padding);
  virtual ~ChunkOpener() = default;

 protected:
  // The next bytes of the stream, waiting for them.
  virtual boost::asio::awaitable<Result<buf::MultiBuffer>> Pull() = 0;
  // One chunk, waiting for it, then up to 15 more that have fully arrived.
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadChunks();

  TransferType transfer_type_;

 private:
  // Where a chunk's plaintext goes.
  class Body;

  // Adds a pulled read to what has arrived; the error of a failed one ("unexpected EOF" for an
  // end inside the unit being read). Small reads are packed into the room of the last buffer, so
  // a peer that trickles bytes cannot make us hold a pooled buffer per byte.
  Error Arrive(Result<buf::MultiBuffer>&& pulled);
  // One chunk that has fully arrived; "waiting for more data" when it has not. Never waits.
  Error ReadArrivedChunk(buf::MultiBuffer& out);
  // Takes the size field, draws the padding length and decodes the size.
  Error DecodeSize(uint16_t& size, uint16_t& padding_len);
  // Whether a chunk of this size is the end marker (which ends the stream for good).
  bool IsEnd(uint16_t size, uint16_t padding_len);
  // Opens a chunk that has fully arrived into a body of its own and drops it from what arrived.
  Error OpenArrived(uint16_t size, uint16_t padding_len, buf::MultiBuffer& out);
  // Whether the first n bytes of what arrived end with a buffer.
  bool EndsABuffer(size_t n) const;
  // The same for a stream chunk that ends with a buffer, of an authenticator that opens in place:
  // the chunk is opened where it arrived and the read buffers holding its plaintext go on
  // themselves. (A chunk that ends inside a buffer holding the next one's start is opened into a
  // buffer of its own: splitting that buffer instead costs a copy of the smaller part and one more
  // buffer per chunk, which measured about 4% more CPU per byte on a bulk download.)
  Error OpenArrivedInPlace(uint16_t size, uint16_t padding_len, buf::MultiBuffer& out);
  void DropArrived(size_t n);

  std::shared_ptr<Authenticator> auth_;
  std::shared_ptr<ChunkSizeDecoder> size_parser_;
  std::vector<std::byte> size_bytes_;
  std::shared_ptr<PaddingLengthGenerator> padding_;
  buf::MultiBuffer arrived_;
  size_t arrived_len_ = 0;
  // A chunk whose size field was decoded but whose body had not fully arrived: decoding again
  // would advance the nonce and padding generators a second time.
  uint16_t size_ = 0;
  uint16_t padding_len_ = 0;
  bool has_size_ = false;
  bool done_ = false;
};

}  // namespace detail

class AuthenticationWriter final : public buf::Writer {
 public:
  // `max_chunk_size`: the largest whole chunk to build; above kMaxChunkSize a chunk goes in a
  // larger block than a pooled buffer, for formats whose peers read larger chunks (fewer seals).
  AuthenticationWriter(std::shared_ptr<Authenticator> auth,
                       std::shared_ptr<ChunkSizeEncoder> size_parser,
                       std::shared_ptr<buf::Writer> writer, TransferType transfer_type,
                       std::shared_ptr<PaddingLengthGenerator> padding = nullptr,
                       int32_t max_chunk_size = kMaxChunkSize);

  // Stream mode cuts the data into chunks; packet mode makes one chunk of every buffer and drops
  // one too large for a chunk (judged with the generator's largest padding). Data without a byte
  // writes the end marker. All chunks of one call go to the inner writer in one write.
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  boost::asio::awaitable<Error> CloseWrite() override { return writer_->CloseWrite(); }

 private:
  detail::ChunkSealer sealer_;
  std::shared_ptr<buf::Writer> writer_;
  TransferType transfer_type_;
};

class AuthenticationWriterIO final : public buf::ByteWriter, public buf::Closer {
 public:
  // `max_chunk_size` as for AuthenticationWriter.
  AuthenticationWriterIO(std::shared_ptr<Authenticator> auth,
                         std::shared_ptr<ChunkSizeEncoder> size_parser,
                         std::shared_ptr<buf::ByteWriter> writer, TransferType transfer_type,
                         std::shared_ptr<PaddingLengthGenerator> padding = nullptr,
                         int32_t max_chunk_size = kMaxChunkSize);

  // The most chunk bytes one write to the inner writer carries in stream mode (or one chunk, when
  // that is larger).
  static constexpr size_t kMaxWrite = size_t(64) << 10;

  // Stream mode cuts `src` into chunks and writes them in as few writes as kMaxWrite allows (the
  // count is all of `src`, or an error when a write failed, however much went out before); packet
  // mode seals all of `src` as one chunk ("size too large: %d" when it does not fit). An empty
  // `src` writes the end marker.
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override;
  Error Close() override;

 private:
  detail::ChunkSealer sealer_;
  std::shared_ptr<buf::ByteWriter> writer_;
  TransferType transfer_type_;
};

class AuthenticationReader final : public buf::Reader, private detail::ChunkOpener {
 public:
  AuthenticationReader(std::shared_ptr<Authenticator> auth,
                       std::shared_ptr<ChunkSizeDecoder> size_parser,
                       std::shared_ptr<buf::BufferedReader> reader, TransferType transfer_type,
                       std::shared_ptr<PaddingLengthGenerator> padding = nullptr);

  // Up to 16 chunks; waits only for the first. errors::Eof() from the end marker on.
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    return ReadChunks();
  }

 private:
  boost::asio::awaitable<Result<buf::MultiBuffer>> Pull() override {
    return reader_->ReadMultiBuffer();
  }

  std::shared_ptr<buf::BufferedReader> reader_;
};

class AuthenticationReaderIO final : public buf::ByteReader,
                                     public buf::Closer,
                                     private detail::ChunkOpener {
 public:
  // `reader` is read through a ByteBufferedReader of at least 4096 bytes (itself when it is one).
  AuthenticationReaderIO(std::shared_ptr<Authenticator> auth,
                         std::shared_ptr<ChunkSizeDecoder> size_parser,
                         std::shared_ptr<buf::ByteReader> reader, TransferType transfer_type,
                         std::shared_ptr<PaddingLengthGenerator> padding = nullptr);

  // Opened data not yet handed out is returned first. In packet mode one read returns one
  // datagram, cut to `dst` (the rest of it is dropped).
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override;
  Error Close() override;

 private:
  boost::asio::awaitable<Result<buf::MultiBuffer>> Pull() override;

  std::shared_ptr<buf::ByteReader> r_;
  std::shared_ptr<ByteBufferedReader> reader_;
  buf::MultiBuffer left_over_;
};

// The context is not used; it is taken for the callers' uniformity. The reader is used directly
// when it already is a buf::BufferedReader.
std::shared_ptr<AuthenticationReader> NewAuthenticationReader(
    const Context& ctx, std::shared_ptr<Authenticator> auth,
    std::shared_ptr<ChunkSizeDecoder> size_parser, AnyReader reader, TransferType transfer_type,
    std::shared_ptr<PaddingLengthGenerator> padding = nullptr);
std::shared_ptr<AuthenticationReaderIO> NewAuthenticationReaderIO(
    std::shared_ptr<Authenticator> auth, std::shared_ptr<ChunkSizeDecoder> size_parser,
    std::shared_ptr<buf::ByteReader> reader, TransferType transfer_type,
    std::shared_ptr<PaddingLengthGenerator> padding = nullptr);
std::shared_ptr<AuthenticationWriter> NewAuthenticationWriter(
    std::shared_ptr<Authenticator> auth, std::shared_ptr<ChunkSizeEncoder> size_parser,
    AnyWriter writer, TransferType transfer_type,
    std::shared_ptr<PaddingLengthGenerator> padding = nullptr,
    int32_t max_chunk_size = kMaxChunkSize);
std::shared_ptr<AuthenticationWriterIO> NewAuthenticationWriterIO(
    std::shared_ptr<Authenticator> auth, std::shared_ptr<ChunkSizeEncoder> size_parser,
    std::shared_ptr<buf::ByteWriter> writer, TransferType transfer_type,
    std::shared_ptr<PaddingLengthGenerator> padding = nullptr,
    int32_t max_chunk_size = kMaxChunkSize);

}  // namespace quarl::crypto
