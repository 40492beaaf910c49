#include "proxy/vless/vision.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/buf/buffer.h"
#include "common/buf/multi_buffer.h"
#include "common/rand/rand.h"

namespace quarl::vless {

namespace asio = boost::asio;

namespace {

constexpr std::byte kAppData[3] = {std::byte{0x17}, std::byte{0x03}, std::byte{0x03}};
constexpr std::byte kTls13SupportedVersions[6] = {std::byte{0x00}, std::byte{0x2b},
                                                  std::byte{0x00}, std::byte{0x02},
                                                  std::byte{0x03}, std::byte{0x04}};

// Uniform in [0, n) from the cryptographic source; the fast source if that ever fails.
int32_t CryptoIntn(int32_t n) {
  auto r = rand::CryptoUint64();
  if (!r) return int32_t(rand::Intn(n));
  return int32_t(*r % uint64_t(n));
}

bool StartsWith(std::span<const std::byte> b, std::span<const std::byte> prefix) {
  return b.size() >= prefix.size() && std::memcmp(b.data(), prefix.data(), prefix.size()) == 0;
}

bool IsAppDataRecord(const buf::Buffer& b) {
  return b.Len() >= 6 && StartsWith(b.Bytes(), kAppData);
}

// The last position of 17 03 03 in `b`; -1 when there is none.
int32_t LastAppDataMarker(std::span<const std::byte> b) {
  for (int32_t i = int32_t(b.size()) - 3; i >= 0; --i) {
    if (b[i] == kAppData[0] && b[i + 1] == kAppData[1] && b[i + 2] == kAppData[2]) return i;
  }
  return -1;
}

bool IsKnownTls13Cipher(uint16_t c) { return c >= 0x1301 && c <= 0x1304; }

}  // namespace

int TrafficState::NumberOfPacketToFilter() {
  std::lock_guard lock(filter_mu);
  return number_of_packet_to_filter;
}

bool TrafficState::IsTLS() {
  std::lock_guard lock(filter_mu);
  return is_tls;
}

bool TrafficState::IsTLS12orAbove() {
  std::lock_guard lock(filter_mu);
  return is_tls12_or_above;
}

buf::Buffer XtlsPadding(buf::Buffer content, VisionCommand command, UserIdHolder& user_id,
                        bool long_padding) {
  const int32_t c = content.Len();
  int32_t p;
  if (long_padding && c < 900) {
    p = CryptoIntn(500) + 900 - c;
  } else {
    p = CryptoIntn(256);
  }
  p = std::max(0, std::min(p, kMaxBlockPayload - c));
  buf::Buffer out = buf::Buffer::NewForMinWritable(int32_t(user_id.size()) + 5 + c + p);
  if (!user_id.empty()) {
    out.Write(std::as_bytes(std::span(user_id)));
    user_id.clear();
  }
  std::span<std::byte> head = out.Extend(5);
  head[0] = std::byte(command);
  head[1] = std::byte(c >> 8);
  head[2] = std::byte(c & 0xff);
  head[3] = std::byte(p >> 8);
  head[4] = std::byte(p & 0xff);
  if (c > 0) out.Write(content.Bytes());
  content.Release();
  if (p > 0) std::memset(out.Extend(p).data(), 0, size_t(p));
  return out;
}

buf::Buffer XtlsUnpadding(buf::Buffer b, TrafficState& s) {
  if (s.remaining_command == -1 && s.remaining_content == -1 && s.remaining_padding == -1) {
    if (b.Len() < 21 || std::memcmp(b.Bytes().data(), s.user_uuid.data(), 16) != 0) return b;
    b.Advance(16);
    s.remaining_command = 5;
  }
  buf::Buffer out = buf::Buffer::NewForMinWritable(b.Len());
  while (!b.IsEmpty()) {
    if (s.remaining_command > 0) {
      const int32_t v = int32_t(uint8_t(b.Bytes()[0]));
      b.Advance(1);
      switch (s.remaining_command) {
        case 5:
          s.current_command = v;
          break;
        case 4:
          s.remaining_content = v << 8;
          break;
        case 3:
          s.remaining_content = s.remaining_content | v;
          break;
        case 2:
          s.remaining_padding = v << 8;
          break;
        case 1:
          s.remaining_padding = s.remaining_padding | v;
          break;
      }
      s.remaining_command--;
    } else if (s.remaining_content > 0) {
      const int32_t n = std::min(s.remaining_content, b.Len());
      out.Write(b.Bytes().first(size_t(n)));
      b.Advance(n);
      s.remaining_content -= n;
    } else {
      const int32_t n = std::max(0, std::min(s.remaining_padding, b.Len()));
      b.Advance(n);
      s.remaining_padding -= n;
    }
    if (s.remaining_command <= 0 && s.remaining_content <= 0 && s.remaining_padding <= 0) {
      if (s.current_command == 0) {
        s.remaining_command = 5;
      } else {
        s.remaining_command = -1;
        s.remaining_content = -1;
        s.remaining_padding = -1;
        if (!b.IsEmpty()) out.Write(b.Bytes());
        break;
      }
    }
  }
  b.Release();
  return out;
}

void XtlsFilterTls(const buf::MultiBuffer& mb, TrafficState& s) {
  std::lock_guard lock(s.filter_mu);
  for (const buf::Buffer& b : mb) {
    if (b.IsNull()) continue;
    if (s.number_of_packet_to_filter <= 0) break;
    s.number_of_packet_to_filter--;
    std::span<const std::byte> bytes = b.Bytes();
    const int32_t len = b.Len();
    if (len >= 6) {
      const auto at = [&bytes](int i) { return uint8_t(bytes[size_t(i)]); };
      if (at(0) == 0x16 && at(1) == 0x03 && at(2) == 0x03 && at(5) == 0x02) {
        s.remaining_server_hello = (int32_t(at(3)) << 8 | int32_t(at(4))) + 5;
        s.is_tls12_or_above = true;
        s.is_tls = true;
        if (len >= 79 && s.remaining_server_hello >= 79) {
          const int sid = at(43);
          if (45 + sid < len) s.cipher = uint16_t(at(44 + sid) << 8 | at(45 + sid));
        }
      } else if (at(0) == 0x16 && at(1) == 0x03 && at(5) == 0x01) {
        s.is_tls = true;
      }
    }
    if (s.remaining_server_hello > 0) {
      const size_t end = size_t(std::min(len, s.remaining_server_hello));
      auto hay = bytes.first(end);
      const bool found = std::search(hay.begin(), hay.end(), std::begin(kTls13SupportedVersions),
                                     std::end(kTls13SupportedVersions)) != hay.end();
      s.remaining_server_hello -= len;
      if (found) {
        if (IsKnownTls13Cipher(s.cipher)) s.enable_xtls.store(true);
        s.number_of_packet_to_filter = 0;
        return;
      }
      if (s.remaining_server_hello <= 0) {
        s.number_of_packet_to_filter = 0;
        return;
      }
    }
  }
}

buf::MultiBuffer ReshapeMultiBuffer(buf::MultiBuffer mb) {
  bool any = false;
  for (const auto& b : mb) any = any || b.Len() >= kMaxBlockPayload;
  if (!any) return mb;
  buf::MultiBuffer out;
  for (auto& b : mb) {
    buf::Buffer piece = std::move(b);
    // A transport may hand over a block larger than one pooled Buffer: keep cutting until every
    // piece fits a padded block, so no padding length goes negative and nothing is lost.
    while (piece.Len() >= kMaxBlockPayload) {
      int32_t i = LastAppDataMarker(piece.Bytes());
      if (i < 21 || i > kMaxBlockPayload) i = 4066;
      const int32_t rest_len = piece.Len() - i;
      buf::Buffer rest = buf::Buffer::NewForMinWritable(rest_len);
      rest.Write(piece.Bytes().subspan(size_t(i)));
      piece.Truncate(i);
      out.PushBack(std::move(piece));
      piece = std::move(rest);
    }
    out.PushBack(std::move(piece));
  }
  mb.Buffers().clear();
  return out;
}

VisionWriter::VisionWriter(std::shared_ptr<buf::Writer> inner, std::shared_ptr<TrafficState> state,
                           Context ctx)
    : inner_(std::move(inner)),
      state_(std::move(state)),
      ctx_(std::move(ctx)),
      write_once_user_uuid_(state_->user_uuid.begin(), state_->user_uuid.end()) {}

asio::awaitable<Error> VisionWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  TrafficState& s = *state_;
  if (s.NumberOfPacketToFilter() > 0) XtlsFilterTls(mb, s);
  if (!s.is_padding) co_return co_await inner_->WriteMultiBuffer(std::move(mb));
  if (mb.Size() == 1 && mb[0].IsNull()) {
    buf::Buffer block =
        XtlsPadding(buf::Buffer(), VisionCommand::kContinue, write_once_user_uuid_, true);
    mb.Release();
    co_return co_await inner_->WriteMultiBuffer(buf::MultiBuffer(std::move(block)));
  }
  mb = ReshapeMultiBuffer(std::move(mb));
  bool long_padding = s.IsTLS();
  const bool enable_xtls = s.enable_xtls.load();
  const VisionCommand final_command = enable_xtls ? VisionCommand::kDirect : VisionCommand::kEnd;
  const size_t n = mb.Size();
  for (size_t k = 0; k < n; ++k) {
    buf::Buffer& b = mb[k];
    const bool last = k + 1 == n;
    if (s.IsTLS() && IsAppDataRecord(b)) {
      if (enable_xtls) s.writer_switch_to_direct_copy.store(true);
      const VisionCommand cmd = last ? final_command : VisionCommand::kContinue;
      b = XtlsPadding(std::move(b), cmd, write_once_user_uuid_, long_padding);
      s.is_padding = false;
      long_padding = false;
      continue;
    }
    bool stop_early;
    {
      std::lock_guard lock(s.filter_mu);
      stop_early = !s.is_tls12_or_above && s.number_of_packet_to_filter <= 1;
    }
    if (stop_early) {
      s.is_padding = false;
      b = XtlsPadding(std::move(b), VisionCommand::kEnd, write_once_user_uuid_, long_padding);
      break;
    }
    const VisionCommand cmd = last && !s.is_padding ? final_command : VisionCommand::kContinue;
    b = XtlsPadding(std::move(b), cmd, write_once_user_uuid_, long_padding);
  }
  co_return co_await inner_->WriteMultiBuffer(std::move(mb));
}

asio::awaitable<Result<buf::MultiBuffer>> VisionReader::ReadMultiBuffer() {
  auto r = co_await inner_->ReadMultiBuffer();
  if (!r) co_return r;
  buf::MultiBuffer mb = std::move(*r);
  if (mb.IsEmpty()) co_return mb;
  TrafficState& s = *state_;
  const int filter = s.NumberOfPacketToFilter();
  if (s.within_padding_buffers || filter > 0) {
    buf::MultiBuffer out;
    for (auto& b : mb) {
      buf::Buffer u = XtlsUnpadding(std::move(b), s);
      if (!u.IsEmpty()) out.PushBack(std::move(u));
    }
    mb.Buffers().clear();
    mb = std::move(out);
    if (s.remaining_content > 0 || s.remaining_padding > 0 || s.current_command == 0) {
      s.within_padding_buffers = true;
    } else if (s.current_command == 1) {
      s.within_padding_buffers = false;
    } else if (s.current_command == 2) {
      s.within_padding_buffers = false;
      s.reader_switch_to_direct_copy.store(true);
    }
  }
  if (filter > 0) XtlsFilterTls(mb, s);
  co_return mb;
}

}  // namespace quarl::vless
