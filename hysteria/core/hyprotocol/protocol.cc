#include "hysteria/core/hyprotocol/protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/buf/reader.h"
#include "common/rand/rand.h"

namespace quarl::hyprotocol {

namespace {

inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

bool NameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void SetHeader(http3::Headers& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const http3::Header& h) { return NameEquals(h.name, name); });
  headers.push_back(http3::Header{std::string(name), std::move(value)});
}

// Reads exactly `n` bytes into a text; the stream's own error when it ends early.
boost::asio::awaitable<Result<std::string>> ReadText(buf::ByteReader& r, size_t n) {
  std::string out(n, '\0');
  if (n == 0) co_return out;
  auto dst = std::span<std::byte>(reinterpret_cast<std::byte*>(out.data()), n);
  Error err = co_await buf::ReadFull(r, dst);
  if (err) co_return Err(err);
  co_return out;
}

// Reads and drops `n` bytes.
boost::asio::awaitable<Error> Discard(buf::ByteReader& r, size_t n) {
  std::array<std::byte, 512> scratch;
  while (n > 0) {
    size_t step = std::min(n, scratch.size());
    Error err = co_await buf::ReadFull(r, std::span(scratch).first(step));
    if (err) co_return err;
    n -= step;
  }
  co_return Error();
}

void PutText(std::vector<uint8_t>& out, std::string_view text) {
  uint8_t len[8];
  size_t n = PutVarint(len, text.size());
  out.insert(out.end(), len, len + n);
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

std::string Padding(PaddingRange range) {
  size_t n = range.min + size_t(rand::Intn(int64_t(range.max - range.min)));
  std::string out(n, '\0');
  for (char& c : out) c = kPaddingAlphabet[size_t(rand::Intn(int64_t(kPaddingAlphabet.size())))];
  return out;
}

Error NewProtocolError(std::string message) {
  std::string text = "protocol error: " + message;
  return errors::NewTyped(ProtocolError{std::move(message)}, std::move(text));
}

size_t VarintLen(uint64_t v) {
  if (v < (uint64_t{1} << 6)) return 1;
  if (v < (uint64_t{1} << 14)) return 2;
  if (v < (uint64_t{1} << 30)) return 4;
  if (v <= kMaxVarint) return 8;
  throw std::invalid_argument(fmt::format("{:#x} doesn't fit into 62 bits", v));
}

size_t PutVarint(uint8_t* out, uint64_t v) {
  static constexpr uint8_t kPrefix[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xc0};
  size_t n = VarintLen(v);
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(v >> (8 * (n - 1 - i)));
  out[0] |= kPrefix[n];
  return n;
}

boost::asio::awaitable<Result<uint64_t>> ReadVarint(buf::ByteReader& r) {
  std::array<std::byte, 8> b;
  Error err = co_await buf::ReadFull(r, std::span(b).first(1));
  if (err) co_return Err(err);
  size_t n = size_t{1} << (uint8_t(b[0]) >> 6);
  if (n > 1) {
    err = co_await buf::ReadFull(r, std::span(b).subspan(1, n - 1));
    if (err) co_return Err(err);
  }
  uint64_t v = uint8_t(b[0]) & 0x3f;
  for (size_t i = 1; i < n; ++i) v = v << 8 | uint8_t(b[i]);
  co_return v;
}

// ---- authentication ----

std::optional<std::string_view> HeaderValue(const http3::Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (NameEquals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

bool ParseBool(std::string_view t) {
  return t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True";
}

uint64_t ParseRate(std::string_view text) {
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return v;
}

void AuthRequestToHeader(http3::Headers& headers, std::string_view auth, uint64_t rx) {
  SetHeader(headers, kHeaderAuth, std::string(auth));
  SetHeader(headers, kHeaderCCRX, std::to_string(rx));
  SetHeader(headers, kHeaderPadding, Padding(kAuthRequestPadding));
}

AuthRequest AuthRequestFromHeader(const http3::Headers& headers) {
  AuthRequest out;
  out.auth = std::string(HeaderValue(headers, kHeaderAuth).value_or(""));
  out.rx = ParseRate(HeaderValue(headers, kHeaderCCRX).value_or(""));
  return out;
}

void AuthResponseToHeader(http3::Headers& headers, bool udp_enabled, uint64_t rx, bool rx_auto) {
  SetHeader(headers, kHeaderUDP, udp_enabled ? "true" : "false");
  SetHeader(headers, kHeaderCCRX, rx_auto ? std::string(kAutoRx) : std::to_string(rx));
  SetHeader(headers, kHeaderPadding, Padding(kAuthResponsePadding));
}

AuthResponse AuthResponseFromHeader(const http3::Headers& headers) {
  AuthResponse out;
  out.udp_enabled = ParseBool(HeaderValue(headers, kHeaderUDP).value_or(""));
  std::string_view rx = HeaderValue(headers, kHeaderCCRX).value_or("");
  if (rx == kAutoRx) {
    out.rx_auto = true;
  } else {
    out.rx = ParseRate(rx);
  }
  return out;
}

// ---- TCP request and response ----

std::vector<uint8_t> EncodeTCPRequest(std::string_view address) {
  std::string padding = Padding(kTCPRequestPadding);
  std::vector<uint8_t> out;
  out.reserve(VarintLen(kFrameTypeTCPRequest) + VarintLen(address.size()) + address.size() +
              VarintLen(padding.size()) + padding.size());
  uint8_t ft[8];
  size_t n = PutVarint(ft, kFrameTypeTCPRequest);
  out.insert(out.end(), ft, ft + n);
  PutText(out, address);
  PutText(out, padding);
  return out;
}

std::vector<uint8_t> EncodeTCPResponse(bool ok, std::string_view message) {
  std::string padding = Padding(kTCPResponsePadding);
  std::vector<uint8_t> out;
  out.reserve(1 + VarintLen(message.size()) + message.size() + VarintLen(padding.size()) +
              padding.size());
  out.push_back(ok ? 0 : 1);
  PutText(out, message);
  PutText(out, padding);
  return out;
}

boost::asio::awaitable<Error> WriteTCPRequest(buf::ByteWriter& w, std::string_view address) {
  std::vector<uint8_t> b = EncodeTCPRequest(address);
  auto written = co_await w.Write(std::as_bytes(std::span(b)));
  co_return ErrorOf(written);
}

boost::asio::awaitable<Error> WriteTCPResponse(buf::ByteWriter& w, bool ok,
                                               std::string_view message) {
  std::vector<uint8_t> b = EncodeTCPResponse(ok, message);
  auto written = co_await w.Write(std::as_bytes(std::span(b)));
  co_return ErrorOf(written);
}

boost::asio::awaitable<Result<std::string>> ReadTCPRequest(buf::ByteReader& r) {
  auto addr_len = co_await ReadVarint(r);
  if (!addr_len) co_return Err(addr_len.error());
  if (*addr_len == 0 || *addr_len > kMaxAddressLength) {
    co_return Err(NewProtocolError("invalid address length"));
  }
  auto addr = co_await ReadText(r, size_t(*addr_len));
  if (!addr) co_return Err(addr.error());
  auto pad_len = co_await ReadVarint(r);
  if (!pad_len) co_return Err(pad_len.error());
  if (*pad_len > kMaxPaddingLength) co_return Err(NewProtocolError("invalid padding length"));
  Error err = co_await Discard(r, size_t(*pad_len));
  if (err) co_return Err(err);
  co_return std::move(*addr);
}

boost::asio::awaitable<Result<TCPResponse>> ReadTCPResponse(buf::ByteReader& r) {
  std::array<std::byte, 1> status;
  Error err = co_await buf::ReadFull(r, status);
  if (err) co_return Err(err);
  auto msg_len = co_await ReadVarint(r);
  if (!msg_len) co_return Err(msg_len.error());
  if (*msg_len > kMaxMessageLength) co_return Err(NewProtocolError("invalid message length"));
  auto msg = co_await ReadText(r, size_t(*msg_len));
  if (!msg) co_return Err(msg.error());
  auto pad_len = co_await ReadVarint(r);
  if (!pad_len) co_return Err(pad_len.error());
  if (*pad_len > kMaxPaddingLength) co_return Err(NewProtocolError("invalid padding length"));
  err = co_await Discard(r, size_t(*pad_len));
  if (err) co_return Err(err);
  co_return TCPResponse{status[0] == std::byte{0}, std::move(*msg)};
}

// ---- UDP messages ----

size_t UDPMessage::HeaderSize() const {
  return kUDPFixedHeader + VarintLen(addr.size()) + addr.size();
}

ptrdiff_t UDPMessage::Serialize(std::span<uint8_t> out) const {
  size_t size = Size();
  if (out.size() < size) return -1;
  uint8_t* p = out.data();
  p[0] = uint8_t(session_id >> 24);
  p[1] = uint8_t(session_id >> 16);
  p[2] = uint8_t(session_id >> 8);
  p[3] = uint8_t(session_id);
  p[4] = uint8_t(packet_id >> 8);
  p[5] = uint8_t(packet_id);
  p[6] = frag_id;
  p[7] = frag_count;
  p += kUDPFixedHeader;
  p += PutVarint(p, addr.size());
  if (!addr.empty()) std::memcpy(p, addr.data(), addr.size());
  p += addr.size();
  if (!data.empty()) std::memmove(p, data.data(), data.size());
  return ptrdiff_t(size);
}

Result<UDPMessage> ParseUDPMessage(std::span<const uint8_t> d) {
  if (d.size() < kUDPFixedHeader + 1) return Err(errors::Eof());
  UDPMessage m;
  m.session_id = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
  m.packet_id = uint16_t(d[4] << 8 | d[5]);
  m.frag_id = d[6];
  m.frag_count = d[7];
  size_t pos = kUDPFixedHeader;
  size_t n = size_t{1} << (d[pos] >> 6);
  if (d.size() - pos < n) return Err(errors::Eof());
  uint64_t addr_len = d[pos] & 0x3f;
  for (size_t i = 1; i < n; ++i) addr_len = addr_len << 8 | d[pos + i];
  pos += n;
  if (addr_len == 0 || addr_len > kMaxAddressLength) {
    return Err(NewProtocolError("invalid address length"));
  }
  // At least one payload byte must follow the address.
  if (addr_len >= d.size() - pos) return Err(NewProtocolError("invalid message length"));
  m.addr.assign(reinterpret_cast<const char*>(d.data() + pos), size_t(addr_len));
  pos += size_t(addr_len);
  m.data = d.subspan(pos);
  return m;
}

std::vector<UDPMessage> FragUDPMessage(const UDPMessage& m, size_t max_size) {
  std::vector<UDPMessage> out;
  if (m.Size() <= max_size) {
    UDPMessage whole;
    whole.session_id = m.session_id;
    whole.packet_id = m.packet_id;
    whole.frag_id = m.frag_id;
    whole.frag_count = m.frag_count;
    whole.addr = m.addr;
    whole.data = m.data;
    out.push_back(std::move(whole));
    return out;
  }
  size_t header = m.HeaderSize();
  if (max_size <= header) return out;
  size_t room = max_size - header;
  size_t count = (m.data.size() + room - 1) / room;
  if (count > 255) return out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    UDPMessage f;
    f.session_id = m.session_id;
    f.packet_id = m.packet_id;
    f.frag_id = uint8_t(i);
    f.frag_count = uint8_t(count);
    f.addr = m.addr;
    size_t start = i * room;
    f.data = m.data.subspan(start, std::min(room, m.data.size() - start));
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<UDPMessage> Defragger::Feed(UDPMessage m) {
  if (m.frag_count < 2) return m;
  if (m.frag_id >= m.frag_count) return std::nullopt;
  if (m.packet_id == packet_id_ && frags_.size() == m.frag_count) {
    auto& slot = frags_[m.frag_id];
    if (slot) return std::nullopt;
    slot.emplace(m.data.begin(), m.data.end());
    ++count_;
    size_ += m.data.size();
    if (count_ < frags_.size()) return std::nullopt;
    std::vector<uint8_t> joined;
    joined.reserve(size_);
    for (auto& f : frags_) joined.insert(joined.end(), f->begin(), f->end());
    frags_.clear();
    count_ = 0;
    size_ = 0;
    m.owned = std::move(joined);
    m.data = m.owned;
    m.frag_id = 0;
    m.frag_count = 1;
    return m;
  }
  packet_id_ = m.packet_id;
  frags_.assign(m.frag_count, std::nullopt);
  frags_[m.frag_id].emplace(m.data.begin(), m.data.end());
  count_ = 1;
  size_ = m.data.size();
  return std::nullopt;
}

}  // namespace quarl::hyprotocol
