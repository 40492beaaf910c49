#pragma once

// One whole DNS message at a time over the core's streams: the 2-byte length framing of DNS over
// TCP, one message per buffer on UDP flows, and one message per datagram on packet sessions.
//
// Every message handed over is an encoded DNS message in a pooled buffer that passes with the
// call: `ReadMessage` gives it to the caller, `WriteMessage` takes it and releases it on every
// path, also on failure.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/buf/buffer.h"
#include "common/buf/io.h"
#include "common/buf/multi_buffer.h"
#include "common/errors/errors.h"
#include "common/net/address.h"

namespace quarl::buf {
class BufferedReader;
}  // namespace quarl::buf

namespace quarl::udp {
class PacketReader;
class PacketWriter;
}  // namespace quarl::udp

namespace quarl::dnsio {

// The largest message a TCP frame may announce: one pooled buffer less its headroom.
inline constexpr int32_t kMaxTCPMessage = buf::kWritable;

class MessageReader {
 public:
  virtual ~MessageReader() = default;
  virtual boost::asio::awaitable<Result<buf::Buffer>> ReadMessage() = 0;
};

class MessageWriter {
 public:
  virtual ~MessageWriter() = default;
  virtual boost::asio::awaitable<Error> WriteMessage(buf::Buffer msg) = 0;
};

// A stream whose pending and later reads can be ended from another task.
class Interruptible {
 public:
  virtual ~Interruptible() = default;
  virtual void Interrupt() = 0;
};

// Messages behind their 2-byte big-endian length. A length above kMaxTCPMessage fails with
// "message size too large: <n>" and nothing more is read; a stream that ends inside a message
// fails with "unexpected EOF", one that ends between messages with errors::Eof().
class TCPReader final : public MessageReader {
 public:
  // Reads `stream` through a BufferedReader (the stream itself when it is one). `interrupt`, when
  // given, is how Interrupt ends a pending read of a stream that is not Interruptible itself (for
  // a pipe link: [link] { link->Interrupt(); }).
  explicit TCPReader(std::shared_ptr<buf::Reader> stream, std::function<void()> interrupt = {});

  boost::asio::awaitable<Result<buf::Buffer>> ReadMessage() override;
  // Ends a pending read through `interrupt`, or when the stream is Interruptible; otherwise does
  // nothing.
  void Interrupt();
  // Drops what is read ahead and closes the stream when it can be closed.
  Error Close();

 private:
  std::shared_ptr<buf::Reader> stream_;
  std::shared_ptr<buf::BufferedReader> reader_;
  std::function<void()> interrupt_;
};

// Writes each message behind its length in one WriteMultiBuffer call, so that writers sharing the
// stream never split a message from its length. An absent or empty message writes nothing; one
// longer than 65535 bytes fails with "message size too large: <n>".
class TCPWriter final : public MessageWriter, public buf::Writer {
 public:
  explicit TCPWriter(std::shared_ptr<buf::Writer> stream) : stream_(std::move(stream)) {}

  boost::asio::awaitable<Error> WriteMessage(buf::Buffer msg) override;
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  boost::asio::awaitable<Error> CloseWrite() override;

 private:
  std::shared_ptr<buf::Writer> stream_;
};

// Each buffer of the stream is one message; a MultiBuffer read holds several, handed out one by
// one before the stream is read again. One task reads at a time; Close may come from another.
class UDPReader final : public MessageReader {
 public:
  explicit UDPReader(std::shared_ptr<buf::Reader> stream) : stream_(std::move(stream)) {}
  ~UDPReader() override;

  boost::asio::awaitable<Result<buf::Buffer>> ReadMessage() override;
  // Closes the stream when it can be closed and releases the messages not handed out yet; the
  // stream's result (no error when it cannot be closed).
  Error Close();

 private:
  std::shared_ptr<buf::Reader> stream_;
  std::mutex access_;
  buf::MultiBuffer cache_;
};

class UDPWriter final : public MessageWriter {
 public:
  explicit UDPWriter(std::shared_ptr<buf::Writer> stream) : stream_(std::move(stream)) {}
  // The message alone as a MultiBuffer of one.
  boost::asio::awaitable<Error> WriteMessage(buf::Buffer msg) override;

 private:
  std::shared_ptr<buf::Writer> stream_;
};

// The payload of each packet (its addresses are not used).
class PacketReaderToMessageReader final : public MessageReader {
 public:
  explicit PacketReaderToMessageReader(std::shared_ptr<udp::PacketReader> reader)
      : reader_(std::move(reader)) {}
  boost::asio::awaitable<Result<buf::Buffer>> ReadMessage() override;

 private:
  std::shared_ptr<udp::PacketReader> reader_;
};

// Each message as one packet from `Src` with an empty target.
class PackerWriterToMessageWriter final : public MessageWriter {
 public:
  PackerWriterToMessageWriter(net::Destination src, std::shared_ptr<udp::PacketWriter> writer)
      : Src(std::move(src)), writer_(std::move(writer)) {}
  boost::asio::awaitable<Error> WriteMessage(buf::Buffer msg) override;

  net::Destination Src;

 private:
  std::shared_ptr<udp::PacketWriter> writer_;
};

// The last two labels of `domain` ("a.b.c." gives "b.c"), without any public-suffix list; a
// domain of one or two labels comes back without its final dot; empty text gives empty text.
std::string RootDomain(std::string_view domain);

}  // namespace quarl::dnsio
