/*
 * Recognises a PROXY protocol header at the start of a byte stream and makes the connection behind
 * it report the announced addresses. ParseProxyHeader is stateless: it matches the signature,
 * hands over to ParseV1 or ParseV2, and answers kNeedMore until enough bytes are there. ReadHeader
 * calls it on everything received so far after each read, then stores the outcome for good in
 * err_, header_ and held_. Read and ClientAddr both go through ReadHeader first, so whichever
 * comes first consumes the header and the other finds the stored result.
 */
#include "transport/listener/proxy_protocol.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>

namespace quarl::transport {

namespace {

constexpr std::string_view kV1Signature = "PROXY ";
constexpr std::array<uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                  0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr size_t kV2HeaderLength = 16;

const Error& ErrV1TooLong() {
  static const Error e = errors::New("proxy protocol v1 header too long");
  return e;
}
const Error& ErrV1Invalid() {
  static const Error e = errors::New("invalid proxy protocol v1 header");
  return e;
}
const Error& ErrV2VersionCommand() {
  static const Error e = errors::New("unsupported proxy protocol version or command");
  return e;
}
const Error& ErrV2Family() {
  static const Error e = errors::New("unsupported proxy protocol address family or transport");
  return e;
}
const Error& ErrV2Length() {
  static const Error e = errors::New("invalid proxy protocol v2 address length");
  return e;
}

// Leaves length at 0 and the header at its defaults, so a caller must look at status before using
// either.
ProxyParse Fail(const Error& err) {
  ProxyParse p;
  p.status = ProxyParse::Status::kError;
  p.err = err;
  return p;
}

// The index is not checked: callers must have compared it with the size first.
uint8_t At(std::span<const std::byte> d, size_t i) { return static_cast<uint8_t>(d[i]); }

// Whether `data` (possibly short) agrees with the v1 or the v2 signature so far.
bool PrefixOf(std::span<const std::byte> data, const uint8_t* sig, size_t sig_len) {
  // Compares just the bytes both sides have: "PROX" agrees with "PROXY " over 4 bytes. The two
  // signatures differ in their first byte, so non-empty data agrees with at most one.
  size_t n = std::min(data.size(), sig_len);
  return std::memcmp(data.data(), sig, n) == 0;
}

// Accepts 0 to 65535 in decimal digits. from_chars takes no sign for an unsigned value, so "-1"
// fails, and the end check refuses trailing characters as in "80x".
std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

ProxyParse ParseV1(std::span<const std::byte> data) {
  const char* text = reinterpret_cast<const char*>(data.data());
  // The LF must lie within the first 107 bytes. 107 bytes without one can no longer become a valid
  // line, so the parser fails there instead of letting the caller buffer on.
  size_t limit = std::min(data.size(), kProxyV1MaxLength);
  const char* nl = static_cast<const char*>(std::memchr(text, '\n', limit));
  if (nl == nullptr) {
    if (data.size() >= kProxyV1MaxLength) return Fail(ErrV1TooLong());
    return {};
  }
  size_t nl_at = static_cast<size_t>(nl - text);
  if (nl_at == 0 || text[nl_at - 1] != '\r') return Fail(ErrV1Invalid());
  std::string_view line(text, nl_at - 1);

  // Splits on single spaces and keeps empty fields, so a doubled space makes seven parts where
  // TCP4 and TCP6 need six, and the line is refused.
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (true) {
    size_t sp = line.find(' ', pos);
    parts.push_back(line.substr(pos, sp == std::string_view::npos ? sp : sp - pos));
    if (sp == std::string_view::npos) break;
    pos = sp + 1;
  }
  if (parts.size() < 2 || parts[0] != "PROXY") return Fail(ErrV1Invalid());

  ProxyParse p;
  p.status = ProxyParse::Status::kDone;
  p.length = nl_at + 1;
  p.header.version = 1;
  // Whatever follows UNKNOWN is ignored, but length still covers the whole line, so none of it
  // reaches the reader as data.
  if (parts[1] == "UNKNOWN") {
    p.header.local = true;
    return p;
  }
  bool v4 = parts[1] == "TCP4";
  if ((!v4 && parts[1] != "TCP6") || parts.size() != 6) return Fail(ErrV1Invalid());
  net::Address src = net::ParseIPFromString(parts[2]);
  net::Address dst = net::ParseIPFromString(parts[3]);
  // An IPv4 text under TCP6 (or the reverse) is refused: the family is part of the header.
  auto family_ok = [&](const net::Address& a, std::string_view t) {
    if (!a) return false;
    bool has_colon = t.find(':') != std::string_view::npos;
    return v4 ? (a.IsIPv4() && !has_colon) : has_colon;
  };
  if (!family_ok(src, parts[2]) || !family_ok(dst, parts[3])) return Fail(ErrV1Invalid());
  auto sport = ParsePort(parts[4]);
  auto dport = ParsePort(parts[5]);
  if (!sport || !dport) return Fail(ErrV1Invalid());
  p.header.source = net::TCPDestination(src, *sport);
  p.header.destination = net::TCPDestination(dst, *dport);
  return p;
}

ProxyParse ParseV2(std::span<const std::byte> data) {
  if (data.size() < kV2HeaderLength) return {};
  uint8_t ver_cmd = At(data, 12);
  // The high four bits are the version and the low four the command: 0x21 is version 2 with
  // addresses that count, 0x20 is a LOCAL header.
  if ((ver_cmd >> 4) != 2 || (ver_cmd & 0x0F) > 1) return Fail(ErrV2VersionCommand());
  bool local = (ver_cmd & 0x0F) == 0;
  uint8_t family = At(data, 13) >> 4;
  uint8_t transport = At(data, 13) & 0x0F;
  // High byte first: 0x00 0x11 is 17. The largest value, 65535, bounds a whole header at 65551
  // bytes.
  size_t len = (size_t(At(data, 14)) << 8) | At(data, 15);
  // Checked before waiting for the address block, so an unsupported header fails at once. LOCAL
  // skips the check because its addresses are not used.
  if (!local && (family > 3 || transport > 2)) return Fail(ErrV2Family());
  if (data.size() < kV2HeaderLength + len) return {};

  ProxyParse p;
  p.status = ProxyParse::Status::kDone;
  // Covers the full declared block, including anything after the addresses: 12 address bytes and a
  // 5-byte TLV give 16 + 17 = 33.
  p.length = kV2HeaderLength + len;
  p.header.version = 2;
  // Unix addresses do not name an IP client; the socket's own addresses stay.
  if (local || family == 0 || family == 3) {
    if (!local && family == 3 && len < 216) return Fail(ErrV2Length());
    p.header.local = true;
    return p;
  }
  if (transport == 0) return Fail(ErrV2Family());
  auto addr = data.subspan(kV2HeaderLength, len);
  const net::Network network = transport == 1 ? net::Network::TCP : net::Network::UDP;
  // The block holds source IP, destination IP, source port, destination port. IPv4 puts them at 0,
  // 4, 8 and 10 and needs 12 bytes; IPv6 at 0, 16, 32 and 34 and needs 36.
  size_t ip_len = family == 1 ? 4 : 16;
  if (len < 2 * ip_len + 4) return Fail(ErrV2Length());
  auto ip = [&](size_t off) {
    return net::IPAddress(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(addr.data()) + off, ip_len));
  };
  auto port = [&](size_t off) {
    return net::Port(uint16_t((At(addr, off) << 8) | At(addr, off + 1)));
  };
  p.header.source = net::Destination{ip(0), port(2 * ip_len), network};
  p.header.destination = net::Destination{ip(ip_len), port(2 * ip_len + 2), network};
  return p;
}

}  // namespace

const Error& ErrNoProxyHeader() {
  static const Error e = errors::New("proxy protocol header missing");
  return e;
}

ProxyParse ParseProxyHeader(std::span<const std::byte> data) {
  if (data.empty()) return {};
  if (PrefixOf(data, reinterpret_cast<const uint8_t*>(kV1Signature.data()), kV1Signature.size())) {
    if (data.size() < kV1Signature.size()) return {};
    return ParseV1(data);
  }
  if (PrefixOf(data, kV2Signature.data(), kV2Signature.size())) {
    if (data.size() < kV2Signature.size()) return {};
    return ParseV2(data);
  }
  return Fail(ErrNoProxyHeader());
}

boost::asio::awaitable<Error> ProxyProtocolConn::ReadHeader() {
  // Calls must not overlap: read_ turns true only after the loop, so a second caller arriving
  // during the inner read would also take bytes from the stream.
  if (read_) co_return err_;
  std::array<std::byte, 512> chunk;
  while (true) {
    auto n = co_await inner_->Read(chunk);
    if (!n) {
      err_ = errors::Wrap("failed to read proxy protocol header: {}", n.error());
      break;
    }
    held_.insert(held_.end(), chunk.begin(), chunk.begin() + *n);
    ProxyParse p = ParseProxyHeader(held_);
    if (p.status == ProxyParse::Status::kNeedMore) continue;
    if (p.status == ProxyParse::Status::kError) {
      err_ = p.err;
      held_.clear();
      break;
    }
    header_ = p.header;
    // held_ still contains the header, and the position steps over it. When nothing followed the
    // header, it equals the size and Read goes straight to inner_.
    held_pos_ = p.length;
    break;
  }
  read_ = true;
  co_return err_;
}

boost::asio::awaitable<Result<size_t>> ProxyProtocolConn::Read(std::span<std::byte> dst) {
  if (Error err = co_await ReadHeader()) co_return Err(err);
  if (held_pos_ < held_.size()) {
    // Held bytes go out before inner_ is read again, to keep the stream in order. With 5 held and
    // room for 3, the calls return 3, then 2, then fresh data.
    size_t n = std::min(dst.size(), held_.size() - held_pos_);
    std::memcpy(dst.data(), held_.data() + held_pos_, n);
    held_pos_ += n;
    if (held_pos_ == held_.size()) {
      held_.clear();
      held_.shrink_to_fit();
      held_pos_ = 0;
    }
    co_return n;
  }
  co_return co_await inner_->Read(dst);
}

net::Destination ProxyProtocolConn::LocalAddr() const {
  if (read_ && !err_ && !header_.local) return header_.destination;
  return inner_->LocalAddr();
}

net::Destination ProxyProtocolConn::RemoteAddr() const {
  if (read_ && !err_ && !header_.local) return header_.source;
  return inner_->RemoteAddr();
}

boost::asio::awaitable<net::Destination> ProxyProtocolConn::ClientAddr() {
  // The error is dropped here because RemoteAddr falls back to the socket's peer; the next Read
  // still returns it from err_.
  co_await ReadHeader();
  co_return RemoteAddr();
}

boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> ProxyProtocolListener::Accept() {
  auto conn = co_await inner_->Accept();
  if (!conn) co_return conn;
  // Accepting does not wait for the header, so a client that is slow to send it does not hold up
  // the accept loop.
  co_return std::make_shared<ProxyProtocolConn>(std::move(*conn));
}

std::vector<std::shared_ptr<i::NetListener>> ProxyProtocolListener::AcceptorsOn(
    const std::vector<boost::asio::any_io_executor>& loops) {
  auto parts = inner_->AcceptorsOn(loops);
  // Replaces each entry in place, so every acceptor keeps its position in the list.
  for (auto& p : parts) p = std::make_shared<ProxyProtocolListener>(std::move(p));
  return parts;
}

}  // namespace quarl::transport
