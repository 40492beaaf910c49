#include "common/vision/vconn.h"

#include <algorithm>
#include <utility>

#include "common/buf/buffer.h"
#include "common/buf/multi_buffer.h"
#include "common/buf/reader.h"
#include "common/buf/rw.h"
#include "common/buf/writer.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/rand/rand.h"

namespace quarl::vision {

namespace asio = boost::asio;

namespace {

constexpr uint8_t kFlagLast = 0x80;
constexpr uint8_t kFlagTls = 0x40;
constexpr uint8_t kFlagTls12Or13 = 0x20;
constexpr uint8_t kFlagTls13 = 0x10;
constexpr uint8_t kFlagDirectCopy = 0x08;

constexpr size_t kFrameHeader = 5;

// A handshake record (16 03 ..) whose first message is a ClientHello (01).
bool IsClientHello(std::span<const std::byte> b) {
  return b.size() >= 6 && b[0] == std::byte{0x16} && b[1] == std::byte{0x03} &&
         b[5] == std::byte{0x01};
}

uint16_t U16(std::byte hi, std::byte lo) {
  return uint16_t(std::to_integer<uint16_t>(hi) << 8 | std::to_integer<uint16_t>(lo));
}

}  // namespace

int32_t PaddingLength(size_t n) {
  if (n >= 900) return 0;
  return int32_t(900 - n) + int32_t(rand::Intn(500));
}

VConn::VConn(Context ctx, std::shared_ptr<buf::Conn> conn, int32_t header_len,
             FindSecurityLayer find_security)
    : ctx_(std::move(ctx)),
      conn_(std::move(conn)),
      reader_conn_(conn_),
      find_security_(std::move(find_security)),
      header_len_(header_len) {}

asio::awaitable<Result<size_t>> VConn::Write(std::span<const std::byte> src) {
  if (has_sent_last_) {
    auto n = co_await conn_->Write(src);
    co_return n;
  }
  auto n = co_await VisionWrite(src);
  co_return n;
}

asio::awaitable<Result<size_t>> VConn::VisionWrite(std::span<const std::byte> b) {
  if (--remaining_times_ <= 0) {
    auto n = co_await EncodeAndWrite(true, b);
    co_return n;
  }
  if (b.empty()) {
    auto n = co_await EncodeAndWrite(false, b);
    co_return n;
  }
  if (is_tls_ == 0) {
    std::span<const std::byte> payload = b;
    if (!header_written_) {
      if (b.size() < size_t(header_len_)) {
        co_return Err(errors::New("unexpected length of initial traffic"));
      }
      if (b.size() == size_t(header_len_)) {
        auto n = co_await EncodeAndWrite(false, b);
        co_return n;
      }
      payload = b.subspan(size_t(header_len_));
    }
    const bool tls = IsClientHello(payload);
    log::FromContext(ctx_).Debug("peekClientHello", log::F("isTls", tls));
    if (!tls) {
      is_tls_ = -1;
      auto n = co_await EncodeAndWrite(true, b);
      co_return n;
    }
    is_tls_ = 1;
  }
  const int8_t tls12 = is_tls12_or13_.load(std::memory_order_acquire);
  const int8_t tls13 = is_tls13_.load(std::memory_order_acquire);
  // The server has seen the target's answer and it is no TLS 1.3 to hide: stop padding.
  bool last = false;
  if (tls12 != 0) last = tls12 == -1 || tls13 == -1;
  auto n = co_await EncodeAndWrite(last, b);
  co_return n;
}

asio::awaitable<Result<size_t>> VConn::EncodeAndWrite(bool last, std::span<const std::byte> b) {
  if (last) has_sent_last_ = true;
  const size_t header = header_written_ ? 0 : size_t(header_len_);
  std::span<const std::byte> content = b.subspan(header);
  // At least one frame, also for an empty write; more when the content overflows the length.
  do {
    const size_t c = std::min(content.size(), kMaxFrameContent);
    const bool final_piece = c == content.size();
    const size_t front = header_written_ ? 0 : header;
    const size_t n = front + c;
    const int32_t padding = PaddingLength(n);
    buf::Buffer frame = buf::Buffer::NewForMinWritable(int32_t(n + kFrameHeader) + padding);
    if (front > 0) frame.Write(b.first(front));
    uint8_t flags = 0;
    if (last && final_piece) flags |= kFlagLast;
    if (is_tls_ == 1) flags |= kFlagTls;
    const std::byte head[kFrameHeader] = {std::byte{flags}, std::byte(c >> 8), std::byte(c),
                                          std::byte(uint32_t(padding) >> 8), std::byte(padding)};
    frame.Write(head);
    frame.Write(content.first(c));
    if (padding > 0) {
      auto zeros = frame.Extend(padding);
      std::fill(zeros.begin(), zeros.end(), std::byte{0});
    }
    header_written_ = true;
    auto written = co_await conn_->Write(frame.Bytes());
    frame.Release();
    if (!written) co_return Err(written.error());
    content = content.subspan(c);
  } while (!content.empty());
  co_return b.size();
}

asio::awaitable<Result<size_t>> VConn::Read(std::span<std::byte> dst) {
  if (dst.empty()) co_return size_t(0);
  for (;;) {
    if (Unframed()) {
      if (!raw_input_.IsEmpty()) {
        auto [rest, n] = buf::SplitBytes(std::move(raw_input_), dst);
        raw_input_ = std::move(rest);
        co_return n;
      }
      auto n = co_await reader_conn_->Read(dst);
      co_return n;
    }
    auto n = co_await VisionRead(dst);
    if (!n) co_return n;
    if (*n > 0) co_return n;
  }
}

asio::awaitable<Result<size_t>> VConn::VisionRead(std::span<std::byte> p) {
  if (remaining_content_ == 0) {
    std::array<std::byte, kFrameHeader> h;
    if (Error e = co_await buf::ReadFull(*reader_conn_, h)) {
      co_return Err(errors::Wrap("cannot read a vision header{}", e));
    }
    DecodeHeader(h);
  }
  const size_t want = std::min(p.size(), size_t(remaining_content_));
  if (want > 0) {
    if (Error e = co_await buf::ReadFull(*reader_conn_, p.first(want))) {
      co_return Err(errors::Wrap("cannot read desired content{}", e));
    }
    remaining_content_ -= int32_t(want);
  }
  if (remaining_content_ == 0 && padding_len_ > 0) {
    buf::NoOpWriter garbage;
    const int64_t padding = padding_len_;
    padding_len_ = 0;
    if (Error e = co_await garbage.ReadFullFrom(*reader_conn_, padding)) {
      co_return Err(errors::Wrap("cannot read padding{}", e));
    }
  }
  if (Unframed() && enable_receiving_direct_copy_ && !ReadsDirect()) {
    if (Error e = StartDirectCopy()) co_return Err(e);
  }
  co_return want;
}

void VConn::DecodeHeader(std::span<const std::byte, 5> h) {
  const uint8_t flags = std::to_integer<uint8_t>(h[0]);
  const uint16_t content = U16(h[1], h[2]);
  const uint16_t padding = U16(h[3], h[4]);
  has_received_last_ = (flags & kFlagLast) != 0;
  if (has_received_last_) enable_receiving_direct_copy_ = (flags & kFlagDirectCopy) != 0;
  if (content != 0) {
    int8_t unknown = 0;
    is_tls12_or13_.compare_exchange_strong(unknown, (flags & kFlagTls12Or13) ? 1 : -1,
                                           std::memory_order_acq_rel);
    unknown = 0;
    is_tls13_.compare_exchange_strong(unknown, (flags & kFlagTls13) ? 1 : -1,
                                      std::memory_order_acq_rel);
  }
  remaining_content_ = content;
  padding_len_ = padding;
  if (log::Enabled(log::Level::kDebug)) {
    log::FromContext(ctx_).Debug(fmt::format(
        "client got a header: isLast={}, isTls12Or13={}, isTls13={}, enableDC={}, contentLen={}, "
        "paddingLen={}",
        (flags & kFlagLast) != 0, (flags & kFlagTls12Or13) != 0, (flags & kFlagTls13) != 0,
        (flags & kFlagDirectCopy) != 0, content, padding));
  }
}

Error VConn::StartDirectCopy() {
  log::FromContext(ctx_).Debug("startDirectCopy", log::F("isReading", true));
  // Held bytes of every layer that holds some come first, outermost first.
  buf::MultiBuffer held;
  std::shared_ptr<buf::Conn> c = conn_;
  while (auto* mb = dynamic_cast<buf::MbConn*>(c.get())) {
    held = buf::MergeMulti(std::move(held), mb->TakeMb());
    c = mb->Inner();
  }
  std::shared_ptr<SecurityLayer> security;
  if (find_security_) security = find_security_(*c);
  if (!security) {
    held.Release();
    return errors::New("unexpected concrete type of conn0");
  }
  raw_input_ = buf::MergeMulti(std::move(held), security->TakeRawInput());
  reader_conn_ = security->NetConn();
  return Error();
}

asio::awaitable<Result<buf::MultiBuffer>> VConn::ReadMultiBuffer() {
  buf::Buffer b = buf::Buffer::New();
  auto n = co_await Read(b.Writable());
  if (!n) co_return Err(n.error());
  b.Extend(int32_t(*n));
  co_return buf::MultiBuffer(std::move(b));
}

asio::awaitable<Error> VConn::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (mb.Len() == 0) {
    mb.Release();
    const std::span<const std::byte> nothing;
    auto n = co_await Write(nothing);
    if (!n) co_return n.error();
    co_return Error();
  }
  for (buf::Buffer& b : mb) {
    if (b.IsEmpty()) continue;
    auto n = co_await Write(b.Bytes());
    if (!n) {
      mb.Release();
      co_return n.error();
    }
    b.Release();
  }
  mb.Release();
  co_return Error();
}

buf::Unwrap VConn::OkayToUnwrapReader() {
  // Not yet, rather than never, while frames or taken-over bytes remain: the relay settles on the
  // first "never" and would then keep this layer in the path after the switch, so the direct
  // copy could never be spliced.
  if (!Unframed() || !raw_input_.IsEmpty()) return buf::Unwrap::kNotYet;
  return InnerReader() ? buf::Unwrap::kNow : buf::Unwrap::kNever;
}

buf::Reader* VConn::InnerReader() { return reader_conn_ ? reader_conn_->AsReader() : nullptr; }

buf::Unwrap VConn::OkayToUnwrapWriter() {
  if (!has_sent_last_) return buf::Unwrap::kNotYet;
  return InnerWriter() ? buf::Unwrap::kNow : buf::Unwrap::kNever;
}

buf::Writer* VConn::InnerWriter() { return conn_ ? conn_->AsWriter() : nullptr; }

}  // namespace quarl::vision
