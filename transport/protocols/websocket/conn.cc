#include "transport/protocols/websocket/conn.h"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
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

namespace {
// A payload this large with nothing read ahead goes straight to the reader's buffer.
constexpr size_t kDirectReadBytes = 16 * 1024;
constexpr size_t kOutBytes = kGatherBytes + kFrameBytes + kMaxFrameHeader;
}  // namespace

Conn::Conn(asio::any_io_executor ex, std::shared_ptr<buf::Conn> under, std::vector<std::byte> rest,
           bool client, net::Destination remote, std::optional<std::string> early_text)
    : ex_(std::move(ex)),
      under_(std::move(under)),
      client_(client),
      remote_(std::move(remote)),
      early_text_(std::move(early_text)) {
  if (!rest.empty()) {
    in_ = std::make_unique_for_overwrite<std::byte[]>(std::max(kReadAheadBytes, rest.size()));
    std::memcpy(in_.get(), rest.data(), rest.size());
    in_end_ = rest.size();
  }
}

Conn::~Conn() {
  std::lock_guard lock(write_queue_.Mutex());
  if (!closed_) under_->Close();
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

asio::awaitable<Error> Conn::Fill() {
  if (!in_) in_ = std::make_unique_for_overwrite<std::byte[]>(kReadAheadBytes);
  if (in_off_ > 0) {
    std::memmove(in_.get(), in_.get() + in_off_, in_end_ - in_off_);
    in_end_ -= in_off_;
    in_off_ = 0;
  }
  auto r = co_await under_->Read(std::span(in_.get() + in_end_, kReadAheadBytes - in_end_));
  if (!r) co_return r.error();
  if (*r == 0) co_return errors::Eof();
  in_end_ += *r;
  co_return Error();
}

asio::awaitable<Result<size_t>> Conn::ReadFrames(std::span<std::byte> dst, bool wait) {
  if (read_error_) co_return Err(read_error_);
  size_t got = 0;
  Error err;
  while (got < dst.size() && !err) {
    const size_t held = in_end_ - in_off_;
    const bool may_wait = got == 0 && wait;
    if (remain_ > 0) {
      std::span<std::byte> to = dst.subspan(got);
      if (to.size() > remain_) to = to.first(static_cast<size_t>(remain_));
      size_t n = 0;
      if (held > 0) {
        n = std::min(held, to.size());
        const std::span<const std::byte> from(in_.get() + in_off_, n);
        if (masked_) {
          key_off_ = MaskCopy(to.data(), from, key_, key_off_);
        } else {
          std::memcpy(to.data(), from.data(), n);
        }
        in_off_ += n;
      } else if (!may_wait) {
        break;
      } else if (to.size() >= kDirectReadBytes) {
        auto r = co_await under_->Read(to);
        if (!r) {
          err = r.error();
          break;
        }
        n = *r;
        if (n == 0) {
          err = errors::Eof();
          break;
        }
        if (masked_) key_off_ = MaskBytes(to.first(n), key_, key_off_);
      } else {
        err = co_await Fill();
        continue;
      }
      remain_ -= n;
      got += n;
      continue;
    }
    auto parsed = ParseHeader(std::span(in_.get() + in_off_, held));
    if (!parsed) {
      err = parsed.error();
      break;
    }
    const std::optional<FrameHeader>& h = *parsed;
    const bool whole = h && (!IsControl(h->opcode) || held >= h->size + h->len);
    if (!whole) {
      if (!may_wait) break;
      err = co_await Fill();
      continue;
    }
    if (h->masked == client_) {
      err = errors::New(client_ ? "websocket: masked frame from the server"
                                : "websocket: unmasked frame from the client");
      break;
    }
    in_off_ += h->size;
    if (IsControl(h->opcode)) {
      std::span<std::byte> payload(in_.get() + in_off_, static_cast<size_t>(h->len));
      in_off_ += payload.size();
      if (h->masked) MaskBytes(payload, h->key, 0);
      err = co_await OnControl(*h, payload);
      continue;
    }
    if ((h->opcode == kContinuation) != in_message_) {
      err = errors::New(in_message_ ? "websocket: a new message inside a fragmented one"
                                    : "websocket: continuation frame without a message");
      break;
    }
    // An empty frame, the end of a message among them, gives nothing: the caller never sees
    // message boundaries.
    in_message_ = !h->fin;
    remain_ = h->len;
    masked_ = h->masked;
    key_ = h->key;
    key_off_ = 0;
  }
  if (err) {
    read_error_ = err;
    if (got == 0) co_return Err(std::move(err));
  }
  co_return got;
}

asio::awaitable<Error> Conn::OnControl(const FrameHeader& h, std::span<std::byte> payload) {
  if (h.opcode == kPong) co_return Error();
  bool closed;
  {
    std::lock_guard lock(write_queue_.Mutex());
    closed = closed_;
    if (h.opcode == kClose) closed_ = true;
  }
  if (h.opcode == kPing) {
    if (closed) co_return Error();
    // The payload lives in the read block, which no read touches while this one runs.
    co_return co_await WriteControl(kPong, payload);
  }
  if (payload.size() == 1) co_return errors::New("websocket: close frame of one byte");
  // Without a status the peer reports none (1005); the answer then carries 1000.
  int code = 1005;
  std::array<std::byte, 2> status = {std::byte{0x03}, std::byte{0xe8}};
  if (payload.size() >= 2) {
    code = (static_cast<int>(payload[0]) << 8) | static_cast<int>(payload[1]);
    status = {payload[0], payload[1]};
  }
  Error err = NewCloseError(code, fmt::format("websocket: close {}", code));
  if (!closed) {
    Error werr = co_await WriteControl(kClose, status);
    if (werr) log::Debug("failed to answer websocket close", log::Err(werr));
    under_->Close();
  }
  co_return err;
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
  if (!early) {
    b.Release();
    co_return Err(early.error());
  }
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
      break;  // the next read returns the error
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
  MaskKeys* keys = client_ ? &keys_ : nullptr;
  Error err;
  // The block holds all the frames, or what one socket write takes and the frame that goes past
  // it; it is given back afterwards, so that an idle connection holds none.
  size_t need = 0;
  for (std::span<const std::byte> m : msgs) {
    need += m.size() + (m.size() / kFrameBytes + 1) * kMaxFrameHeader;
  }
  out_ = std::make_unique_for_overwrite<std::byte[]>(std::min(need, kOutBytes));
  size_t used = 0;
  for (std::span<const std::byte> m : msgs) {
    size_t off = 0;
    do {
      const size_t n = std::min(kFrameBytes, m.size() - off);
      used += PutFrame(out_.get() + used, off == 0 ? kBinary : kContinuation, off + n == m.size(),
                       m.subspan(off, n), keys);
      off += n;
      if (used >= kGatherBytes) {
        err = co_await buf::WriteAllBytes(*under_, std::span(out_.get(), used));
        used = 0;
      }
    } while (off < m.size() && !err);
    if (err) break;
  }
  if (!err && used > 0) err = co_await buf::WriteAllBytes(*under_, std::span(out_.get(), used));
  out_.reset();
  {
    std::lock_guard lock(write_queue_.Mutex());
    writing_ = false;
    write_queue_.WakeAll();
  }
  co_return err;
}

asio::awaitable<Error> Conn::WriteControl(uint8_t opcode, std::span<const std::byte> payload) {
  {
    auto free = [this] { return !writing_; };
    auto [ec] = co_await write_queue_.AsyncWait(free, asio::as_tuple(asio::use_awaitable));
    (void)ec;
    std::lock_guard lock(write_queue_.Mutex());
    writing_ = true;
  }
  std::vector<char> frame;
  AppendFrame(frame, opcode, true, payload, client_ ? &keys_ : nullptr);
  Error err = co_await buf::WriteAllBytes(*under_, std::as_bytes(std::span(frame)));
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
  task::Spawn(ex_, SendClose(shared_from_this()), "websocket close");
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
