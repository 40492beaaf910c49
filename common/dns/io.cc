/*
 * Turns buffer streams and packet sessions into sources and sinks of single DNS messages, and cuts
 * names down to their last two labels. Readers await the stream beneath them and hand each buffer
 * on by move; writers move the message into the stream, which owns it from then on. Errors from
 * below pass through, except that an end of stream after a length becomes an unexpected EOF.
 */
#include "common/dns/io.h"

#include <fmt/format.h>

#include "common/buf/reader.h"
#include "common/udp/packet.h"

namespace quarl::dnsio {

namespace {

Error TooLarge(int64_t n) { return errors::New(fmt::format("message size too large: {}", n)); }

}  // namespace

// ---- TCP ----

TCPReader::TCPReader(std::shared_ptr<buf::Reader> stream, std::function<void()> interrupt)
    : stream_(std::move(stream)), interrupt_(std::move(interrupt)) {
  // A stream that already is a BufferedReader is used directly, so that no second layer reads
  // ahead of it.
  reader_ = std::dynamic_pointer_cast<buf::BufferedReader>(stream_);
  if (!reader_) reader_ = std::make_shared<buf::BufferedReader>(stream_);
}

boost::asio::awaitable<Result<buf::Buffer>> TCPReader::ReadMessage() {
  std::byte len[2];
  if (Error err = co_await reader_->ReadFull(len)) co_return Err(err);
  // The high byte comes first: 1f c5 is 31 * 256 + 197 = 8133, one more than the largest message
  // of 8132.
  const int32_t n = (int32_t(len[0]) << 8) | int32_t(len[1]);
  if (n > kMaxTCPMessage) co_return Err(TooLarge(n));
  buf::Buffer b = buf::Buffer::New();
  // The check above keeps n within what one new buffer can hold. A length of zero gives an empty
  // message, not an error.
  auto res = co_await b.ReadFullFrom(*reader_, n);
  if (!res) {
    b.Release();
    Error err = res.error();
    // The length promised a message: an end before any of its bytes is a cut message too, not
    // the quiet end of the stream between messages.
    if (err == errors::Eof()) err = buf::ErrUnexpectedEof();
    co_return Err(err);
  }
  co_return b;
}

void TCPReader::Interrupt() {
  if (interrupt_) {
    interrupt_();
  } else if (auto* i = dynamic_cast<Interruptible*>(stream_.get())) {
    i->Interrupt();
  }
}

Error TCPReader::Close() { return reader_->Close(); }

boost::asio::awaitable<Error> TCPWriter::WriteMessage(buf::Buffer msg) {
  if (msg.IsNull() || msg.IsEmpty()) {
    msg.Release();
    co_return Error();
  }
  const int32_t n = msg.Len();
  if (n > 0xFFFF) {
    msg.Release();
    co_return TooLarge(n);
  }
  // The length gets a buffer of its own, so the message need not be copied; 29 bytes are announced
  // as 00 1d.
  buf::Buffer len = buf::Buffer::New();
  const std::byte prefix[2] = {std::byte(n >> 8), std::byte(n & 0xFF)};
  len.Write(prefix);
  buf::MultiBuffer mb;
  mb.PushBack(std::move(len));
  mb.PushBack(std::move(msg));
  co_return co_await stream_->WriteMultiBuffer(std::move(mb));
}

// Passes the buffers on as they are, without adding a length.
boost::asio::awaitable<Error> TCPWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  return stream_->WriteMultiBuffer(std::move(mb));
}

boost::asio::awaitable<Error> TCPWriter::CloseWrite() { return stream_->CloseWrite(); }

// ---- UDP flows ----

UDPReader::~UDPReader() { cache_.Release(); }

boost::asio::awaitable<Result<buf::Buffer>> UDPReader::ReadMessage() {
  for (;;) {
    buf::Buffer next;
    bool got = false;
    {
      // The lock covers only the cache and is dropped before the stream is awaited, so Close can
      // get in while a read is pending. A read that brings no buffers just goes round again.
      std::lock_guard lock(access_);
      if (cache_.Size() > 0) {
        next = cache_.PopFront();
        got = true;
      }
    }
    if (got) co_return next;
    auto mb = co_await stream_->ReadMultiBuffer();
    if (!mb) co_return Err(mb.error());
    std::lock_guard lock(access_);
    for (auto& b : *mb) cache_.PushBack(std::move(b));
    mb->Buffers().clear();
  }
}

Error UDPReader::Close() {
  Error err;
  if (auto* c = stream_ ? stream_->AsCloser() : nullptr) err = c->Close();
  // The cache is moved out under the lock and released outside it. A read that ends after Close
  // may fill the cache again; the destructor releases that.
  buf::MultiBuffer left;
  {
    std::lock_guard lock(access_);
    left = std::move(cache_);
    cache_ = buf::MultiBuffer();
  }
  left.Release();
  return err;
}

boost::asio::awaitable<Error> UDPWriter::WriteMessage(buf::Buffer msg) {
  return stream_->WriteMultiBuffer(buf::MultiBuffer(std::move(msg)));
}

// ---- packet sessions ----

boost::asio::awaitable<Result<buf::Buffer>> PacketReaderToMessageReader::ReadMessage() {
  auto p = co_await reader_->ReadPacket();
  if (!p) co_return Err(p.error());
  co_return std::move(p->payload);
}

boost::asio::awaitable<Error> PackerWriterToMessageWriter::WriteMessage(buf::Buffer msg) {
  udp::Packet p;
  p.payload = std::move(msg);
  p.source = Src;
  return writer_->WritePacket(std::move(p));
}

// ---- names ----

std::string RootDomain(std::string_view domain) {
  if (domain.empty()) return "";
  // Only one final dot goes: "a.b.c.." becomes "a.b.c.", whose last label is empty, and the result
  // is "c.".
  if (domain.back() == '.') domain.remove_suffix(1);
  size_t last = domain.rfind('.');
  if (last == std::string_view::npos) return std::string(domain);
  // With the last dot at index 0, last - 1 would wrap around, so that case is kept apart and the
  // text comes back whole. For "a.b.c" the dots are at 3 and 1, which gives "b.c".
  size_t second = domain.rfind('.', last == 0 ? std::string_view::npos : last - 1);
  if (last == 0 || second == std::string_view::npos) return std::string(domain);
  return std::string(domain.substr(second + 1));
}

}  // namespace quarl::dnsio
