/*
 * Builds and parses the Trojan framing on top of a byte stream. On the way out a datagram passes
 * through PacketWriter::WriteTo, which lays out one complete packet, then through ConnWriter,
 * which puts the request header in front of the first write and afterwards forwards buffers
 * untouched. On the way in PacketReader takes the same fields off the stream in wire order and
 * shares no state with the writers. Failures travel as returned errors, and buffers still held at
 * that point are released before returning.
 */
#include "proxy/trojan/protocol.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <utility>

#include "common/buf/buffer.h"
#include "common/buf/multi_buffer.h"
#include "common/buf/reader.h"
#include "common/protocol/address.h"

namespace quarl::trojan {

namespace asio = boost::asio;

namespace {

constexpr std::byte kCR{0x0D};
constexpr std::byte kLF{0x0A};
constexpr uint8_t kCommandTCP = 0x01;
constexpr uint8_t kCommandUDP = 0x03;

const Error& ErrBufferFull() {
  static const Error e = errors::New("buffer full");
  return e;
}

// The codec's size of an address part, with the packet writer's own texts for what it refuses.
Result<size_t> AddressPartSize(const net::Address& a) {
  // These sizes cover type byte, address and two port bytes: 1 + 4 + 2 for IPv4 and 1 + 16 + 2 for
  // IPv6. A name adds a length byte, so "a.b" takes 3 + 4 = 7. That length byte is also why 255 is
  // the limit.
  switch (a.Family()) {
    case net::AddressFamily::IPv4:
      return 7;
    case net::AddressFamily::IPv6:
      return 19;
    case net::AddressFamily::Domain:
      if (a.Domain().size() > 255) {
        return Err(errors::New("Super long domain is not supported: " + std::string(a.Domain())));
      }
      return a.Domain().size() + 4;
    default:
      return Err(errors::New("Unknown address type."));
  }
}

}  // namespace

std::array<char, 56> HexSha224(std::string_view password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), digest, &len, EVP_sha224(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<char, 56> out{};
  // SHA-224 yields 28 bytes and each becomes two characters, high half first: 0xd6 gives 'd' then
  // '6'.
  for (size_t i = 0; i < 28; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return out;
}

std::shared_ptr<const MemoryAccount> NewMemoryAccount(std::shared_ptr<const i::User> user) {
  auto a = std::make_shared<MemoryAccount>();
  // A null user is accepted and counts as an empty password, so the key is always filled in.
  a->password = user ? user->Secret() : std::string();
  a->key = HexSha224(a->password);
  a->user = std::move(user);
  return a;
}

Error EncodeHeader(buf::Buffer& b, const MemoryAccount& account, const net::Destination& target,
                   bool use_vision) {
  const auto fits = [&b](size_t n) { return b.Available() >= int32_t(n); };
  // Key, CR LF and command are checked as one block of 59 bytes, so none of them is written unless
  // all fit. A later failure leaves the earlier parts in the buffer.
  if (!fits(account.key.size() + 3)) return ErrBufferFull();
  b.Write(std::as_bytes(std::span(account.key)));
  const std::byte line[3] = {
      kCR, kLF, std::byte{target.network == net::Network::UDP ? kCommandUDP : kCommandTCP}};
  b.Write(line);
  if (Error e = protocol::kSocksAddressParser.WriteAddressPort(b, target.address, target.port)) {
    if (errors::Is(e, protocol::ErrBufferTooSmall())) return ErrBufferFull();
    return e;
  }
  if (!fits(2)) return ErrBufferFull();
  const std::byte end_crlf[2] = {kCR, kLF};
  const std::byte end_vision[2] = {std::byte{0}, std::byte{0}};
  b.Write(use_vision ? std::span<const std::byte>(end_vision)
                     : std::span<const std::byte>(end_crlf));
  return Error();
}

int32_t HeaderLen(const net::Destination& dst) {
  // The key's content has no effect on the length, and both endings are two bytes, so a blank
  // account without Vision measures every header.
  static const MemoryAccount scratch_account{};
  buf::Buffer b = buf::Buffer::New();
  if (EncodeHeader(b, scratch_account, dst, false)) return 0;
  return b.Len();
}

asio::awaitable<Error> ConnWriter::WriteHeader() {
  if (header_sent_) co_return Error();
  buf::Buffer b = buf::Buffer::New();
  if (Error e = EncodeHeader(b, *account_, target_, use_vision_)) co_return e;
  Error e = co_await writer_->WriteMultiBuffer(buf::MultiBuffer(std::move(b)));
  // The flag changes only after the awaited write succeeds. A second task entering during the wait
  // would still see it unset and send another header, so calls must not overlap.
  if (!e) header_sent_ = true;
  co_return e;
}

asio::awaitable<Error> ConnWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (!header_sent_) {
    if (Error e = co_await WriteHeader()) {
      mb.Release();
      co_return errors::New("failed to write request header");
    }
  }
  co_return co_await writer_->WriteMultiBuffer(std::move(mb));
}

asio::awaitable<Result<size_t>> ConnWriter::Write(std::span<const std::byte> src) {
  buf::MultiBuffer mb = buf::MergeBytes(buf::MultiBuffer(), src);
  if (Error e = co_await WriteMultiBuffer(std::move(mb))) co_return Err(e);
  co_return src.size();
}

asio::awaitable<Result<size_t>> PacketWriter::WriteTo(std::span<const std::byte> payload,
                                                      const net::Destination& dst) {
  // Size and address are checked before the ConnWriter is touched, so a refused packet does not
  // trigger the request header either.
  if (payload.size() > kMaxPacketPayload) {
    co_return Err(errors::New(
        fmt::format("payload too large for a Trojan packet: {} bytes", payload.size())));
  }
  auto address_size = AddressPartSize(dst.address);
  if (!address_size) co_return Err(address_size.error());
  // Four bytes hold length and CR LF: ten bytes to an IPv4 address need 7 + 4 + 10 = 21.
  const size_t total = *address_size + 4 + payload.size();
  buf::Buffer b = buf::Buffer::NewForMinWritable(int32_t(total));
  if (Error e = protocol::kSocksAddressParser.WriteAddressPort(b, dst.address, dst.port)) {
    co_return Err(e);
  }
  // Big-endian length; the conversion to a byte keeps the low eight bits, so 300 becomes 01 2C.
  const std::byte length_crlf[4] = {std::byte(payload.size() >> 8), std::byte(payload.size()), kCR,
                                    kLF};
  b.Write(length_crlf);
  b.Write(payload);
  Error e = co_await writer_->WriteMultiBuffer(buf::MultiBuffer(std::move(b)));
  if (e) co_return Err(e);
  co_return payload.size();
}

asio::awaitable<Error> PacketWriter::WritePacket(udp::Packet p) {
  if (p.payload.IsEmpty()) {
    p.payload.Release();
    co_return Error();
  }
  auto n = co_await WriteTo(p.payload.Bytes(), p.target);
  p.payload.Release();
  if (!n) co_return n.error();
  co_return Error();
}

asio::awaitable<Error> PacketWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  for (buf::Buffer& b : mb) {
    if (b.IsEmpty()) continue;
    auto n = co_await WriteTo(b.Bytes(), dest_);
    if (!n) {
      // Packets already written stay sent; only the remaining buffers are dropped.
      mb.Release();
      co_return n.error();
    }
    b.Release();
  }
  mb.Release();
  co_return Error();
}

asio::awaitable<Result<size_t>> PacketWriter::Write(std::span<const std::byte> src) {
  auto n = co_await WriteTo(src, dest_);
  co_return n;
}

asio::awaitable<Result<udp::Packet>> PacketReader::ReadPacket() {
  auto address = co_await protocol::kSocksAddressParser.ReadAddressPort(*reader_);
  if (!address) {
    co_return Err(errors::Join(errors::New("failed to read address and port"), address.error()));
  }
  std::byte length[2];
  if (Error e = co_await buf::ReadFull(*reader_, length)) {
    co_return Err(errors::Join(errors::New("failed to read payload length"), e));
  }
  // The two bytes after the length should be CR LF; servers are not held to it.
  std::byte crlf[2];
  if (Error e = co_await buf::ReadFull(*reader_, crlf)) {
    co_return Err(errors::Join(errors::New("failed to read crlf"), e));
  }
  // The shift binds tighter than the OR, so 01 2C reads as 256 + 44 = 300.
  const int32_t n =
      int32_t(std::to_integer<uint8_t>(length[0])) << 8 | std::to_integer<uint8_t>(length[1]);
  udp::Packet p;
  p.payload = buf::Buffer::NewForMinWritable(n);
  if (n > 0) {
    auto read = co_await p.payload.ReadFullFrom(*reader_, n);
    if (!read) {
      p.payload.Release();
      co_return Err(errors::Join(errors::New("failed to read payload"), read.error()));
    }
  }
  // The wire form names no network, so the source is always marked UDP.
  p.source = net::Destination{std::move(address->address), address->port, net::Network::UDP};
  co_return p;
}

asio::awaitable<Result<buf::MultiBuffer>> PacketReader::ReadMultiBuffer() {
  auto p = co_await ReadPacket();
  if (!p) co_return Err(p.error());
  co_return buf::MultiBuffer(std::move(p->payload));
}

}  // namespace quarl::trojan
