#include "transport/protocols/websocket/conn.h"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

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

asio::awaitable<Result<size_t>> Conn::Read(std::span<std::byte> dst) {
  if (dst.empty()) co_return 0;
  if (early_text_) {
    auto decoded = http1::DecodeBase64Url(*early_text_, false);
    early_text_.reset();
    if (!decoded) co_return Err(decoded.error());
    early_ = std::move(*decoded);
  }
  if (early_off_ < early_.size()) {
    size_t n = std::min(dst.size(), early_.size() - early_off_);
    std::memcpy(dst.data(), early_.data() + early_off_, n);
    early_off_ += n;
    if (early_off_ == early_.size()) std::string().swap(early_);
    co_return n;
  }
  while (true) {
    auto [ec, n] = co_await ws_->async_read_some(asio::buffer(dst.data(), dst.size()),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Err(ErrorOf(ec));
    // Nothing read means the end of a message: the caller never sees message boundaries.
    if (n > 0) co_return n;
  }
}

asio::awaitable<Result<size_t>> Conn::Write(std::span<const std::byte> src) {
  {
    auto free = [this] { return !writing_ || closed_; };
    auto [ec] = co_await write_queue_.AsyncWait(free, asio::as_tuple(asio::use_awaitable));
    (void)ec;
    std::lock_guard lock(write_queue_.Mutex());
    if (closed_) co_return Err(errors::New("websocket: close sent"));
    writing_ = true;
  }
  auto [ec, n] = co_await ws_->async_write(asio::buffer(src.data(), src.size()),
                                           asio::as_tuple(asio::use_awaitable));
  (void)n;
  {
    std::lock_guard lock(write_queue_.Mutex());
    writing_ = false;
    write_queue_.WakeAll();
  }
  if (ec) co_return Err(ErrorOf(ec));
  co_return src.size();
}

asio::awaitable<Error> Conn::WriteMultiBuffer(buf::MultiBuffer mb) {
  mb = buf::Compact(std::move(mb));
  auto [rest, err] =
      co_await buf::WriteMultiBuffer(static_cast<buf::ByteWriter&>(*this), std::move(mb));
  rest.Release();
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
