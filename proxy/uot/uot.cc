#include "proxy/uot/uot.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <string>
#include <utility>

#include "common/buf/writer.h"

namespace quarl::uot {

namespace asio = boost::asio;

namespace {

constexpr uint8_t kIPv4 = 0;
constexpr uint8_t kIPv6 = 1;
constexpr uint8_t kDomain = 2;

uint16_t Be16(const std::byte* p) {
  return uint16_t(std::to_integer<uint16_t>(p[0]) << 8 | std::to_integer<uint16_t>(p[1]));
}

void PutBe16(std::byte* p, uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v & 0xFF);
}

Result<net::Address> DomainAddress(std::string_view name) {
  net::Address ip = net::ParseIPFromString(name);
  if (ip.IsIP()) return ip;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) {
      return Err(errors::New(fmt::format("invalid domain name: {}", name)));
    }
  }
  return net::Address::Domain(std::string(name));
}

Error UnknownType(uint8_t t) { return errors::New(fmt::format("unknown address type: {:b}", t)); }

// Puts the address, port and payload length in front of the payload, in its headroom.
Error Frame(buf::Buffer& payload, const net::Address& address, net::Port port) {
  auto len = AddressLength(address);
  if (!len) return len.error();
  if (payload.Len() > 0xFFFF) return errors::New("packet too large");
  const uint16_t n = uint16_t(payload.Len());
  std::span<std::byte> head = payload.RetreatStart(*len + 2);
  PutAddress(head.first(size_t(*len)), address, port);
  PutBe16(head.data() + *len, n);
  return Error();
}

// Takes exactly dst.size() bytes from the front of `mb` when that many are there.
bool Take(buf::MultiBuffer& mb, std::span<std::byte> dst) {
  if (mb.Len() < int32_t(dst.size())) return false;
  auto [rest, n] = buf::SplitBytes(std::move(mb), dst);
  mb = std::move(rest);
  return n == dst.size();
}

// Cuts n bytes from the front of `mb` into one buffer of their own (held in `mb` beforehand).
buf::Buffer Cut(buf::MultiBuffer& mb, int32_t n) {
  buf::Buffer b = buf::Buffer::NewForMinWritable(n);
  auto [rest, got] = buf::SplitBytes(std::move(mb), b.Extend(n));
  mb = std::move(rest);
  (void)got;
  return b;
}

// A stream whose reader and writer are separate objects.
class SplitStream final : public buf::ReaderWriter {
 public:
  SplitStream(std::shared_ptr<buf::Reader> r, std::shared_ptr<buf::Writer> w)
      : r_(std::move(r)), w_(std::move(w)) {}
  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    return r_->ReadMultiBuffer();
  }
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    return w_->WriteMultiBuffer(std::move(mb));
  }
  asio::awaitable<Error> CloseWrite() override { return w_->CloseWrite(); }

 private:
  std::shared_ptr<buf::Reader> r_;
  std::shared_ptr<buf::Writer> w_;
};

class PacketSession final : public udp::PacketReaderWriter {
 public:
  PacketSession(std::shared_ptr<UotReader> r, std::shared_ptr<UotWriter> w)
      : r_(std::move(r)), w_(std::move(w)) {}
  asio::awaitable<Result<udp::Packet>> ReadPacket() override { return r_->ReadPacket(); }
  asio::awaitable<Error> WritePacket(udp::Packet p) override {
    return w_->WritePacket(std::move(p));
  }

 private:
  std::shared_ptr<UotReader> r_;
  std::shared_ptr<UotWriter> w_;
};

}  // namespace

Result<int32_t> AddressLength(const net::Address& address) {
  if (address.IsIPv4()) return 1 + 4 + 2;
  if (address.IsIPv6()) return 1 + 16 + 2;
  if (address.IsDomain()) {
    std::string_view d = address.Domain();
    if (d.size() >= 256) {
      return Err(errors::New(fmt::format("super long domain is not supported: {}", d)));
    }
    return int32_t(1 + 1 + d.size() + 2);
  }
  return Err(errors::New("unknown address type"));
}

void PutAddress(std::span<std::byte> dst, const net::Address& address, net::Port port) {
  size_t at = 0;
  if (address.IsIP()) {
    dst[at++] = std::byte(address.IsIPv4() ? kIPv4 : kIPv6);
    for (uint8_t v : address.IP()) dst[at++] = std::byte(v);
  } else {
    std::string_view d = address.Domain();
    dst[at++] = std::byte(kDomain);
    dst[at++] = std::byte(d.size());
    for (char c : d) dst[at++] = std::byte(c);
  }
  PutBe16(dst.data() + at, port.Value());
}

asio::awaitable<Result<net::AddressPort>> ReadAddress(buf::ByteReader& r) {
  std::array<std::byte, 256> b;
  if (Error e = co_await buf::ReadFull(r, std::span(b.data(), 1))) co_return Err(e);
  const uint8_t type = std::to_integer<uint8_t>(b[0]);
  net::AddressPort out;
  switch (type) {
    case kIPv4:
    case kIPv6: {
      const size_t len = type == kIPv4 ? 4 : 16;
      if (Error e = co_await buf::ReadFull(r, std::span(b.data(), len))) co_return Err(e);
      out.address = net::IPAddress(std::span(reinterpret_cast<const uint8_t*>(b.data()), len));
      break;
    }
    case kDomain: {
      if (Error e = co_await buf::ReadFull(r, std::span(b.data(), 1))) co_return Err(e);
      const size_t len = std::to_integer<size_t>(b[0]);
      if (Error e = co_await buf::ReadFull(r, std::span(b.data(), len))) co_return Err(e);
      auto a = DomainAddress(std::string_view(reinterpret_cast<const char*>(b.data()), len));
      if (!a) co_return Err(a.error());
      out.address = std::move(*a);
      break;
    }
    default:
      co_return Err(UnknownType(type));
  }
  if (Error e = co_await buf::ReadFull(r, std::span(b.data(), 2))) co_return Err(e);
  out.port = net::Port(Be16(b.data()));
  co_return out;
}

Result<buf::Buffer> RequestHeader(bool is_connect, const net::Destination& target) {
  auto len = AddressLength(target.address);
  if (!len) return Err(len.error());
  buf::Buffer b = buf::Buffer::New();
  std::span<std::byte> out = b.Extend(1 + *len);
  out[0] = std::byte(is_connect ? 1 : 0);
  PutAddress(out.subspan(1), target.address, target.port);
  return b;
}

asio::awaitable<Error> Serve(Context ctx, std::shared_ptr<buf::ReaderWriter> flow,
                             std::shared_ptr<i::Handler> handler) {
  auto reader = std::make_shared<buf::BufferedReader>(flow);
  std::byte flag{};
  if (Error e = co_await reader->ReadFull(std::span(&flag, 1))) {
    co_return errors::Wrap("failed to read isConnect flag: {}", e);
  }
  auto addr = co_await ReadAddress(*reader);
  if (!addr) co_return errors::Wrap("failed to read destination: {}", addr.error());
  net::Destination dst = net::UDPDestination(std::move(addr->address), addr->port);
  if (flag != std::byte{0}) {
    auto stream =
        std::make_shared<SplitStream>(std::make_shared<buf::LengthPacketReader>(reader),
                                      std::make_shared<buf::MultiLengthPacketWriter>(flow));
    co_return co_await handler->HandleFlow(std::move(ctx), std::move(dst), std::move(stream));
  }
  auto session = std::make_shared<PacketSession>(std::make_shared<UotReader>(reader),
                                                 std::make_shared<UotWriter>(flow));
  co_return co_await handler->HandlePacketConn(std::move(ctx), std::move(dst), std::move(session));
}

asio::awaitable<Result<udp::Packet>> UotReader::ReadPacket() {
  auto addr = co_await ReadAddress(*r_);
  if (!addr) co_return Err(addr.error());
  std::array<std::byte, 2> len;
  if (Error e = co_await buf::ReadFull(*r_, len)) co_return Err(e);
  const int32_t n = Be16(len.data());
  buf::Buffer b = buf::Buffer::NewForMinWritable(n);
  if (Error e = co_await buf::ReadFull(*r_, b.Extend(n))) co_return Err(e);
  udp::Packet p;
  p.payload = std::move(b);
  p.target = net::UDPDestination(std::move(addr->address), addr->port);
  co_return p;
}

asio::awaitable<Error> UotWriter::WritePacket(udp::Packet p) {
  if (Error e = Frame(p.payload, p.source.address, p.source.port)) {
    p.payload.Release();
    co_return e;
  }
  buf::MultiBuffer mb(std::move(p.payload));
  co_return co_await w_->WriteMultiBuffer(std::move(mb));
}

UotReaderWriter::UotReaderWriter(std::shared_ptr<buf::ReaderWriter> rw, net::Destination target)
    : rw_(std::move(rw)), target_(std::move(target)) {
  target_.network = net::Network::UDP;
}

asio::awaitable<Result<buf::MultiBuffer>> UotReaderWriter::ReadMultiBuffer() {
  if (pending_) co_return Err(pending_);
  buf::MultiBuffer out;
  if (!header_done_) {
    auto header = RequestHeader(true, target_);
    if (!header) co_return Err(header.error());
    out.PushBack(std::move(*header));
    header_done_ = true;
  }
  auto mb = co_await rw_->ReadMultiBuffer();
  if (!mb) {
    if (out.IsEmpty()) co_return Err(mb.error());
    // The header goes out now; the error follows with the next read.
    pending_ = mb.error();
    co_return out;
  }
  for (buf::Buffer& b : *mb) {
    if (b.IsNull()) continue;
    if (b.Len() > 0xFFFF) {
      b.Release();  // no length field can carry it
      continue;
    }
    const uint16_t n = uint16_t(b.Len());
    PutBe16(b.RetreatStart(2).data(), n);
    out.PushBack(std::move(b));
  }
  co_return out;
}

asio::awaitable<Error> UotReaderWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  left_ = buf::MergeMulti(std::move(left_), std::move(mb));
  buf::MultiBuffer out;
  for (;;) {
    if (left_.IsEmpty()) break;
    if (!packet_len_) {
      std::array<std::byte, 2> len;
      if (!Take(left_, len)) break;
      packet_len_ = Be16(len.data());
      continue;
    }
    if (left_.Len() < int32_t(*packet_len_)) break;
    const int32_t n = *packet_len_;
    packet_len_.reset();
    if (n == 0) continue;
    out.PushBack(Cut(left_, n));
  }
  if (left_.IsEmpty()) left_.Release();
  if (out.Size() == 0) co_return Error();
  co_return co_await rw_->WriteMultiBuffer(std::move(out));
}

UotPacketReaderWriter::UotPacketReaderWriter(std::shared_ptr<udp::PacketReaderWriter> rw,
                                             net::Destination target)
    : rw_(std::move(rw)), target_(std::move(target)) {}

asio::awaitable<Result<buf::MultiBuffer>> UotPacketReaderWriter::ReadMultiBuffer() {
  buf::MultiBuffer out;
  if (!header_sent_) {
    auto header = RequestHeader(false, target_);
    if (!header) co_return Err(header.error());
    out.PushBack(std::move(*header));
  }
  auto p = co_await rw_->ReadPacket();
  if (!p) co_return Err(p.error());
  if (Error e = Frame(p->payload, p->target.address, p->target.port)) {
    p->payload.Release();
    co_return Err(e);
  }
  header_sent_ = true;
  out.PushBack(std::move(p->payload));
  co_return out;
}

asio::awaitable<Error> UotPacketReaderWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  left_ = buf::MergeMulti(std::move(left_), std::move(mb));
  for (;;) {
    if (addr_type_ == kNoType) {
      std::byte t;
      if (!Take(left_, std::span(&t, 1))) break;
      const uint8_t type = std::to_integer<uint8_t>(t);
      // Anything else is no datagram's start: pass over it and look at the next byte.
      if (type == kIPv4 || type == kIPv6 || type == kDomain) addr_type_ = type;
      continue;
    }
    if (!address_) {
      std::array<std::byte, 256> b;
      if (addr_type_ == kDomain) {
        if (left_.Len() < 1) break;
        std::byte l;
        left_.Copy(std::span(&l, 1));
        const size_t len = std::to_integer<size_t>(l);
        if (left_.Len() < int32_t(1 + len)) break;
        Take(left_, std::span(b.data(), 1 + len));
        auto a = DomainAddress(std::string_view(reinterpret_cast<const char*>(b.data() + 1), len));
        if (!a) {
          left_.Release();
          co_return a.error();
        }
        address_ = std::move(*a);
      } else {
        const size_t len = addr_type_ == kIPv4 ? 4 : 16;
        if (!Take(left_, std::span(b.data(), len))) break;
        address_ = net::IPAddress(std::span(reinterpret_cast<const uint8_t*>(b.data()), len));
      }
      continue;
    }
    if (!port_) {
      std::array<std::byte, 2> b;
      if (!Take(left_, b)) break;
      port_ = net::Port(Be16(b.data()));
      continue;
    }
    if (!packet_len_) {
      std::array<std::byte, 2> b;
      if (!Take(left_, b)) break;
      packet_len_ = Be16(b.data());
      continue;
    }
    if (left_.Len() < int32_t(*packet_len_)) break;
    const int32_t n = *packet_len_;
    udp::Packet p;
    if (n > 0) {
      p.payload = Cut(left_, n);
      p.source = net::UDPDestination(std::move(*address_), *port_);
    }
    addr_type_ = kNoType;
    address_.reset();
    port_.reset();
    packet_len_.reset();
    if (n > 0) {
      if (Error e = co_await rw_->WritePacket(std::move(p))) {
        left_.Release();
        co_return e;
      }
    }
  }
  if (left_.IsEmpty()) left_.Release();
  co_return Error();
}

i::StreamPtr Framing::WrapFlow(i::StreamPtr rw, net::Destination target) {
  return std::make_shared<UotReaderWriter>(std::move(rw), std::move(target));
}

i::StreamPtr Framing::WrapPacketConn(i::PacketStreamPtr conn, net::Destination target) {
  return std::make_shared<UotPacketReaderWriter>(std::move(conn), std::move(target));
}

}  // namespace quarl::uot

namespace quarl::singbridge {

bool IsDomainName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  bool only_digits_and_dots = true;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    if (!ok) return false;
    if (!std::isdigit(static_cast<unsigned char>(c))) only_digits_and_dots = false;
    if (++label > 63) return false;
  }
  return !only_digits_and_dots;
}

net::Destination ToDestination(const Socksaddr& addr, net::Network network) {
  net::Destination dst;
  dst.port = net::Port(addr.port);
  dst.network = network;
  if (!addr.fqdn.empty() && IsDomainName(addr.fqdn)) {
    dst.address = net::Address::Domain(addr.fqdn);
  } else if (addr.addr.IsIP()) {
    dst.address = net::IPAddress(addr.addr.IP());
    if (addr.addr.IsIPv6() && dst.address.IsIPv4()) {
      // A 16-byte address stays 16 bytes: only the zone goes.
      std::array<uint8_t, 16> ip{};
      std::copy(addr.addr.IP().begin(), addr.addr.IP().end(), ip.begin());
      dst.address = net::Address::IPv6(ip);
    }
  }
  return dst;
}

Socksaddr ToSocksaddr(const net::Destination& dst) {
  Socksaddr out;
  out.port = dst.port.Value();
  if (dst.address.IsDomain()) {
    out.fqdn = std::string(dst.address.Domain());
  } else if (dst.address.IsIP()) {
    out.addr = net::IPAddress(dst.address.IP());
    if (dst.address.IsIPv6() && out.addr.IsIPv4()) {
      std::array<uint8_t, 16> ip{};
      std::copy(dst.address.IP().begin(), dst.address.IP().end(), ip.begin());
      out.addr = net::Address::IPv6(ip);
    }
  }
  return out;
}

}  // namespace quarl::singbridge
