#pragma once

// The Vision connection of a Trojan client: until its last frame it packs every write into a
// frame (flags, content length, padding length, content, zero padding), so that the short records
// of an inner TLS handshake travel padded; after its last frame it writes unframed. Reading, it
// unpacks the server's frames, and when the server's last frame announces direct copy it stops
// reading through the security layer and reads the connection beneath it, starting with the
// bytes the security layer had already taken from there.
//
// The frame (integers big-endian): flags (1), content length C (2), padding length P (2), C
// bytes of content, P bytes of padding. Flags: 0x80 last frame, 0x40 the client's inner traffic
// began with a TLS ClientHello, 0x20 / 0x10 the server saw a TLS 1.2-or-later / TLS 1.3
// ServerHello, 0x08 direct copy follows (with 0x80).
//
// This side never switches its own writing to direct copy: its frames never carry 0x08 and it
// keeps writing through the security layer after its last frame. A write whose content is above
// 65,535 bytes goes out as several frames (the length field holds no more).
//
// Ownership: the VConn owns the connection it wraps. One task reads and another writes at a time
// (a relay's two directions); the server's TLS verdicts, set by the reader and read by the
// writer, are atomics.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "common/buf/io.h"
#include "common/context/context.h"
#include "common/errors/errors.h"

namespace quarl::vision {

// The security layer (TLS or REALITY) under a Vision connection, as the reading switch needs it.
class SecurityLayer {
 public:
  virtual ~SecurityLayer() = default;
  // Moves out the bytes read from the connection beneath and not yet processed, in order.
  virtual buf::MultiBuffer TakeRawInput() = 0;
  // The connection beneath the layer.
  virtual std::shared_ptr<buf::Conn> NetConn() = 0;
};

// The security layer of a connection (held-bytes layers already skipped), or null when it is of
// no kind that can hand over its raw input.
using FindSecurityLayer = std::function<std::shared_ptr<SecurityLayer>(buf::Conn& conn)>;

// Writes left before the last frame is forced.
inline constexpr int kFramedWrites = 10;
// The content length field's limit.
inline constexpr size_t kMaxFrameContent = 65535;

// Padding for a write of n bytes: none from 900 bytes on, else 900 - n plus a draw of 0 to 499.
int32_t PaddingLength(size_t n);

class VConn final : public buf::Conn,
                    public buf::Reader,
                    public buf::Writer,
                    public buf::UnwrapReader,
                    public buf::UnwrapWriter {
 public:
  // `header_len` bytes of the first write are the protocol's request header, which travels
  // unframed in front of the first frame.
  VConn(Context ctx, std::shared_ptr<buf::Conn> conn, int32_t header_len,
        FindSecurityLayer find_security);

  // Framed until the last frame has gone out, then straight to the connection. The first write
  // must hold the request header: a shorter one fails with "unexpected length of initial
  // traffic" and sends nothing. Returns the bytes of `src` taken, all or none.
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override;
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override;
  // One read into a fresh pooled buffer.
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  // One write per buffer that holds bytes; a MultiBuffer without bytes is one empty write (a
  // frame of padding only, before the last frame).
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;

  boost::asio::awaitable<Error> CloseWrite() override { return conn_->CloseWrite(); }
  Error Close() override { return conn_->Close(); }
  Error SetReadDeadline(clock::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(clock::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  net::Destination LocalAddr() const override { return conn_->LocalAddr(); }
  net::Destination RemoteAddr() const override { return conn_->RemoteAddr(); }

  // Now once the last frame has been read out and no taken-over bytes remain; not yet before.
  buf::UnwrapReader* AsUnwrapReader() override { return this; }
  buf::Unwrap OkayToUnwrapReader() override;
  buf::Reader* InnerReader() override;
  buf::UnwrapWriter* AsUnwrapWriter() override { return this; }
  buf::Unwrap OkayToUnwrapWriter() override;
  buf::Writer* InnerWriter() override;

  bool HasSentLast() const noexcept { return has_sent_last_; }
  bool HasReceivedLast() const noexcept { return has_received_last_; }
  // Whether reads now go to the connection beneath the security layer.
  bool ReadsDirect() const noexcept { return reader_conn_ != conn_; }

 private:
  boost::asio::awaitable<Result<size_t>> VisionWrite(std::span<const std::byte> b);
  boost::asio::awaitable<Result<size_t>> EncodeAndWrite(bool last, std::span<const std::byte> b);
  boost::asio::awaitable<Result<size_t>> VisionRead(std::span<std::byte> p);
  void DecodeHeader(std::span<const std::byte, 5> h);
  Error StartDirectCopy();
  bool Unframed() const noexcept { return has_received_last_ && remaining_content_ == 0; }

  const Context ctx_;
  const std::shared_ptr<buf::Conn> conn_;
  std::shared_ptr<buf::Conn> reader_conn_;
  const FindSecurityLayer find_security_;
  const int32_t header_len_;

  // Three states: 0 unknown, 1 yes, -1 no.
  int8_t is_tls_ = 0;
  std::atomic<int8_t> is_tls12_or13_{0};
  std::atomic<int8_t> is_tls13_{0};

  int remaining_times_ = kFramedWrites;
  bool has_sent_last_ = false;
  bool header_written_ = false;

  buf::MultiBuffer raw_input_;
  bool enable_receiving_direct_copy_ = false;
  int32_t remaining_content_ = 0;
  int32_t padding_len_ = 0;
  bool has_received_last_ = false;
};

}  // namespace quarl::vision
