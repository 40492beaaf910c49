#include "transport/protocols/websocket/conn.h"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/buf/writer.h"
#include "common/log/log.h"
#include "common/task/task.h"
#include "transport/http1/base64.h"
#include "transport/protocols/websocket/close_status.h"

namespace quarl::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;

Conn::Conn(std::unique_ptr<WsStream> ws, bool client, net::Destination remote,
           std::optional<std::string> early_text)
    : ws_(std::move(ws)),
      under_(ws_->next_layer().conn()),
      client_(client),
      remote_(std::move(remote)),
      early_text_(std::move(early_text)) {
  ws_->binary(true);
  // Messages are handed on as they arrive, never gathered whole, so no size of a message needs a
  // bound; the library's default of 16 MiB would cut a peer that writes a larger one.
  ws_->read_message_max(0);
}

Conn::~Conn() {
  std::lock_guard lock(write_queue_.Mutex());
  if (!closed_) under_->Close();
}

Error Conn::ErrorOf(const boost::system::error_code& ec) const {
  if (ec == beast::websocket::error::closed) {
    int code = ws_->reason().code;
    return NewCloseError(code, fmt::format("websocket: close {}", code));
  }
  if (const Error& last = ws_->next_layer().last()) return last;
  if (ec == asio::error::eof) return errors::Eof();
  return errors::New("websocket: " + ec.message());
}

Result<size_t> Conn::ReadEarly(std::span<std::byte> dst) {
  if (early_text_) {
    auto decoded = http1::DecodeBase64Url(*early_text_, false);
    early_text_.reset();
    if (!decoded) return Err(decoded.error());
    early_ = std::move(*decoded);
  }
  if (early_off_ >= early_.size()) return 0;
  size_t n = std::min(dst.size(), early_.size() - early_off_);
  std::memcpy(dst.data(), early_.data() + early_off_, n);
  early_off_ += n;
  if (early_off_ == early_.size()) std::string().swap(early_);
  return n;
}

asio::awaitable<Result<size_t>> Conn::ReadFrames(std::span<std::byte> dst, bool wait) {
  if (read_error_) co_return Err(std::exchange(read_error_, Error()));
  size_t got = 0;
  while (got < dst.size()) {
    if ((got > 0 || !wait) && !ws_->next_layer().Frames().Ready()) break;
    auto [ec, n] = co_await ws_->async_read_some(asio::buffer(dst.data() + got, dst.size() - got),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) {
      Error err = ErrorOf(ec);
      if (got == 0) co_return Err(std::move(err));
      read_error_ = std::move(err);
      break;
    }
    // Nothing read means the end of a message: the caller never sees message boundaries.
    ws_->next_layer().Frames().Delivered(n);
    got += n;
  }
  co_return got;
}

asio::awaitable<Result<size_t>> Conn::Read(std::span<std::byte> dst) {
  if (dst.empty()) co_return 0;
  auto early = ReadEarly(dst);
  if (!early || *early > 0) co_return early;
  co_return co_await ReadFrames(dst, true);
}

asio::awaitable<Result<buf::MultiBuffer>> Conn::ReadMultiBuffer() {
  buf::MultiBuffer mb;
  buf::Buffer b = buf::Buffer::New();
  auto early = ReadEarly(b.Writable());
  if (!early) co_return Err(early.error());
  if (*early > 0) {
    b.Extend(static_cast<int32_t>(*early));
    mb.PushBack(std::move(b));
    co_return mb;
  }
  bool wait = true;
  while (mb.Len() < kMaxReadBytes) {
    if (b.IsNull()) b = buf::Buffer::New();
    auto n = co_await ReadFrames(b.Writable(), wait);
    if (!n) {
      b.Release();
      if (mb.IsEmpty()) co_return Err(n.error());
      read_error_ = n.error();
      break;
    }
    if (*n == 0) break;
    b.Extend(static_cast<int32_t>(*n));
    mb.PushBack(std::move(b));
    b = buf::Buffer();
    wait = false;
  }
  b.Release();
  co_return mb;
}

asio::awaitable<Error> Conn::WriteMessages(std::span<const std::span<const std::byte>> msgs) {
  {
    auto free = [this] { return !writing_ || closed_; };
    auto [ec] = co_await write_queue_.AsyncWait(free, asio::as_tuple(asio::use_awaitable));
    (void)ec;
    std::lock_guard lock(write_queue_.Mutex());
    if (closed_) co_return errors::New("websocket: close sent");
    writing_ = true;
  }
  Stream& stream = ws_->next_layer();
  stream.Gather();
  Error err;
  for (std::span<const std::byte> m : msgs) {
    auto [ec, n] = co_await ws_->async_write(asio::buffer(m.data(), m.size()),
                                             asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      err = ErrorOf(ec);
      break;
    }
  }
  Error flushed = co_await stream.Flush();
  if (!err) err = std::move(flushed);
  {
    std::lock_guard lock(write_queue_.Mutex());
    writing_ = false;
    write_queue_.WakeAll();
  }
  co_return err;
}

asio::awaitable<Result<size_t>> Conn::Write(std::span<const std::byte> src) {
  const std::span<const std::byte> one[] = {src};
  Error err = co_await WriteMessages(one);
  if (err) co_return Err(std::move(err));
  co_return src.size();
}

asio::awaitable<Error> Conn::WriteMultiBuffer(buf::MultiBuffer mb) {
  mb = buf::Compact(std::move(mb));
  std::vector<std::span<const std::byte>> msgs;
  msgs.reserve(mb.Size());
  for (const buf::Buffer& b : mb) {
    if (!b.IsEmpty()) msgs.push_back(b.Bytes());
  }
  Error err = co_await WriteMessages(msgs);
  mb.Release();
  co_return err;
}

std::string Conn::CloseFrame() const {
  // FIN + close opcode; payload 03 E8: status 1000, normal closure, no reason.
  std::string f = {'\x88', '\x02', '\x03', '\xe8'};
  if (!client_) return f;
  unsigned char mask[4];
  if (RAND_bytes(mask, sizeof mask) != 1) std::memset(mask, 0x5a, sizeof mask);
  std::string m = {'\x88', '\x82'};
  m.append(reinterpret_cast<const char*>(mask), 4);
  m += static_cast<char>(0x03 ^ mask[0]);
  m += static_cast<char>(0xe8 ^ mask[1]);
  return m;
}

Error Conn::Close() {
  {
    std::lock_guard lock(write_queue_.Mutex());
    if (closed_) return {};
    closed_ = true;
  }
  // The deadline also bounds a data write in progress, which the frame waits for.
  under_->SetWriteDeadline(clock::Now() + kCloseTimeout);
  task::Spawn(ws_->get_executor(), SendClose(shared_from_this()), "websocket close");
  return {};
}

asio::awaitable<void> Conn::SendClose(std::shared_ptr<Conn> self) {
  auto free = [s = self.get()] { return !s->writing_; };
  auto [ec] = co_await self->write_queue_.AsyncWait(free, asio::as_tuple(asio::use_awaitable));
  (void)ec;
  std::string frame = self->CloseFrame();
  Error werr = co_await buf::WriteAllBytes(*self->under_,
                                           std::as_bytes(std::span(frame.data(), frame.size())));
  Error cerr = self->under_->Close();
  if (Error err = errors::Join(werr, cerr)) {
    log::Debug("failed to close websocket connection", log::Err(err));
  }
}

}  // namespace quarl::websocket
