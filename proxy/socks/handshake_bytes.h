#pragma once

// The bytes of a server handshake as they arrive, parsed where they lie: a step whose bytes are
// all there takes them without waiting, and only a step whose bytes are still missing awaits a
// read. Every byte read is kept, so that a refused connection can hand all of it to the next
// server, and what was read past the handshake goes on to the session.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <span>

#include "common/buf/buffer.h"
#include "common/buf/io.h"
#include "common/buf/multi_buffer.h"
#include "common/errors/errors.h"

namespace quarl::socks {

class HandshakeBytes final : public buf::ByteReader {
 public:
  enum class ReadAhead {
    // Each read takes what the stream has, up to a buffer: a client that sends its next message
    // before the reply to the last one costs no read of its own.
    kAsMuchAsThereIs,
    // Each read asks for the bytes the current step is missing, no more, so that what follows
    // the handshake stays in the stream.
    kNone,
  };

  HandshakeBytes(buf::ByteReader& in, ReadAhead ahead) : in_(in), ahead_(ahead) {}

  // The bytes read and not taken yet.
  std::span<const std::byte> Ready() const noexcept {
    return b_.Bytes().subspan(pos_, b_.Bytes().size() - pos_);
  }
  bool Has(size_t n) const noexcept { return Ready().size() >= n; }
  // Takes the first n ready bytes (n beyond what is ready is a programming error).
  void Consume(size_t n) noexcept { pos_ += n; }

  // Reads until n bytes are ready, as reading them from the stream in one piece would fail: a
  // stream that ends gives errors::Eof() while the field that begins `from` bytes in has none of
  // its bytes, buf::ErrUnexpectedEof() once it has some; any other failure as it is. A handshake
  // step never needs more than a buffer holds ("handshake too long" otherwise).
  boost::asio::awaitable<Error> Fill(size_t n, size_t from = 0);

  // The ready bytes first, else one read of the stream (past a full buffer, straight into `dst`).
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override;
  // The ready bytes, taken as Read takes them, with no wait: a ReadFull of a step that is all
  // there (the password exchange, SOCKS 4) costs no read of its own.
  size_t ReadHeld(std::span<std::byte> dst) override;

  // Every byte read so far, in order.
  buf::MultiBuffer TakeRecord();
  // The bytes read and not taken.
  buf::MultiBuffer TakeRest();

 private:
  // How much of `room` the next read may fill when `missing` bytes are wanted.
  std::span<std::byte> ReadInto(std::span<std::byte> room, size_t missing) const noexcept;

  buf::ByteReader& in_;
  ReadAhead ahead_;
  buf::Buffer b_;
  size_t pos_ = 0;  // bytes of b_ taken
  // Bytes read straight into a caller's span once b_ was full: taken already, kept for the record.
  buf::MultiBuffer beyond_;
};

}  // namespace quarl::socks
