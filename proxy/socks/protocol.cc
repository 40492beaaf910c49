/*
 * Speaks both ends of the SOCKS protocol and packs its UDP datagrams. On the server side,
 * Handshake reads the two bytes that versions 4 and 5 share, then stays in the version 5 path or
 * hands over to Handshake4; either way it replies to the client and returns a RequestHeader.
 * ClientHandshake plays the opposite role, and its optional result is the relay address for UDP.
 * Messages are put together by small append helpers that report lack of room as an error.
 * UDPReader and UDPWriter wrap the datagram codec, one packet per read or write.
 */
#include "proxy/socks/protocol.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/net/endpoint.h"
#include "common/protocol/address.h"
#include "common/udp/rw.h"
#include "proxy/socks/server.h"

namespace quarl::socks {

namespace asio = boost::asio;
using protocol::RequestCommand;
using protocol::RequestHeader;

// An account of another type makes the pointer cast yield null, so it compares unequal instead of
// throwing.
bool User::Equals(const protocol::Account& other) const {
  const auto* u = dynamic_cast<const User*>(&other);
  return u && u->Name == Name && u->Secret == Secret;
}

namespace {

std::span<const std::byte> AsBytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// High byte first: 0x04 0x38 gives 4 * 256 + 56 = 1080. The caller guarantees two readable bytes.
uint16_t Be16(const std::byte* p) {
  return uint16_t((std::to_integer<uint16_t>(p[0]) << 8) | std::to_integer<uint16_t>(p[1]));
}

// Appends raw bytes; a Buffer that cannot take them all is a caller's mistake reported as an error.
Error Append(buf::Buffer& b, std::span<const std::byte> bytes) {
  // The room is checked before anything is written, so a failed append leaves no partial field
  // behind.
  if (b.Available() < int32_t(bytes.size())) return errors::New("buffer too small");
  b.Write(bytes);
  return Error();
}

Error AppendByte(buf::Buffer& b, uint8_t v) {
  std::byte x{v};
  return Append(b, std::span(&x, 1));
}

// The buffer is taken by value so that it lives in the coroutine frame while the write is
// suspended. It is released after a failed write as well as a good one.
asio::awaitable<Error> WriteBuffer(buf::ByteWriter& w, buf::Buffer b) {
  Error err = co_await buf::WriteAllBytes(w, b.Bytes());
  b.Release();
  co_return err;
}

// A two-byte message (method reply, authentication status).
asio::awaitable<Error> WritePair(buf::ByteWriter& w, uint8_t first, uint8_t second) {
  const std::byte tmp[2] = {std::byte{first}, std::byte{second}};
  co_return co_await buf::WriteAllBytes(w, std::span<const std::byte>(tmp, 2));
}

}  // namespace

// ---- address codec ----

asio::awaitable<Result<net::AddressPort>> ReadAddressPort(buf::ByteReader& r) {
  return protocol::kSocksAddressParser.ReadAddressPort(r);
}

Result<std::pair<net::AddressPort, size_t>> ParseAddressPort(std::span<const std::byte> bytes) {
  return protocol::kSocksAddressParser.ParseAddressPort(bytes);
}

Error WriteAddressPort(buf::Buffer& b, const net::Address& a, net::Port p) {
  // No address at all: the unspecified IPv4 address, as replies without one use.
  const net::Address& written = a ? a : net::Address::AnyIP();
  return protocol::kSocksAddressParser.WriteAddressPort(b, written, p);
}

// ---- small readers and writers ----

asio::awaitable<Result<std::pair<std::string, std::string>>> ReadUsernamePassword(
    buf::ByteReader& r) {
  // The wire form is version, name length, name, password length, password. For 01 03 "bob" 02
  // "pw", the first read gives a three-byte name, and head[0] is then reused to hold the 2.
  std::array<std::byte, 2> head{};
  if (Error e = co_await buf::ReadFull(r, head)) co_return Err(e);
  std::string name(std::to_integer<size_t>(head[1]), '\0');
  if (Error e = co_await buf::ReadFull(r, std::as_writable_bytes(std::span(name)))) {
    co_return Err(e);
  }
  if (Error e = co_await buf::ReadFull(r, std::span(head.data(), 1))) co_return Err(e);
  std::string password(std::to_integer<size_t>(head[0]), '\0');
  if (Error e = co_await buf::ReadFull(r, std::as_writable_bytes(std::span(password)))) {
    co_return Err(e);
  }
  co_return std::pair{std::move(name), std::move(password)};
}

asio::awaitable<Result<std::string>> ReadUntilNull(buf::ByteReader& r) {
  std::string out;
  // Reading one byte at a time takes nothing beyond the terminator, which matters because another
  // field may follow. The terminator counts towards the limit, so the longest string accepted is
  // kSize - 1 bytes.
  for (int32_t i = 0; i < buf::kSize; ++i) {
    std::byte c{};
    if (Error e = co_await buf::ReadFull(r, std::span(&c, 1))) co_return Err(e);
    if (c == std::byte{0}) co_return out;
    out.push_back(char(c));
  }
  co_return Err(errors::New("buffer overrun"));
}

namespace {

// The longest SOCKS 5 reply: version, status, a reserved byte and the address.
using Socks5Reply = std::array<std::byte, 3 + protocol::AddressParser::kMaxSize>;

// Encodes a reply into `out`; returns its length.
Result<size_t> PutSocks5Response(Socks5Reply& out, uint8_t rep, const net::Address& a,
                                 net::Port p) {
  out[0] = std::byte{kSocks5Version};
  out[1] = std::byte{rep};
  out[2] = std::byte{0x00};
  // No address at all: the unspecified IPv4 address, as replies without one use.
  const net::Address& written = a ? a : net::Address::AnyIP();
  // Put starts after the three fixed bytes, hence the 3 added to its length. An IPv4 address takes
  // 1 type byte, 4 address bytes and 2 port bytes, so that reply is 3 + 7 = 10 bytes.
  auto n = protocol::kSocksAddressParser.Put(std::span(out).subspan(3), written, p);
  if (!n) return n;
  return 3 + *n;
}

}  // namespace

asio::awaitable<Error> WriteSocks5Response(buf::ByteWriter& w, uint8_t rep, const net::Address& a,
                                           net::Port p) {
  // The array is sized for the longest address and left uninitialised; the span below limits the
  // write to the n bytes that were encoded.
  Socks5Reply out;
  auto n = PutSocks5Response(out, rep, a, p);
  if (!n) co_return n.error();
  const std::span<const std::byte> bytes(out.data(), *n);
  co_return co_await buf::WriteAllBytes(w, bytes);
}

asio::awaitable<Error> WriteSocks4Response(buf::ByteWriter& w, uint8_t cd, const net::Address& a,
                                           net::Port p) {
  // The reply is eight bytes: a zero, the result code, the port with its high byte first, and four
  // address bytes. Each append runs only if those before it succeeded, so the first error is the
  // one returned.
  buf::Buffer b = buf::Buffer::New();
  Error err = AppendByte(b, 0x00);
  if (!err) err = AppendByte(b, cd);
  if (!err) err = AppendByte(b, uint8_t(p.Value() >> 8));
  if (!err) err = AppendByte(b, uint8_t(p.Value() & 0xFF));
  // SOCKS 4 has room for four address bytes only.
  std::array<uint8_t, 4> ip{};
  // Any address that is not IPv4 leaves the four bytes zero, which the client sees as 0.0.0.0.
  if (a.IsIPv4()) std::copy_n(a.IP().begin(), 4, ip.begin());
  if (!err) err = Append(b, std::as_bytes(std::span(ip)));
  if (err) co_return err;
  co_return co_await WriteBuffer(w, std::move(b));
}

// ---- server handshake ----

asio::awaitable<Result<RequestHeader>> ServerSession::Handshake(buf::ByteReader& reader,
                                                                buf::ByteWriter& writer) {
  // This wrapper dies when the handshake returns, so bytes read ahead into it would be lost to the
  // session. With kNone they stay in `reader`. Callers that want read-ahead pass their own
  // HandshakeBytes to the other overload.
  HandshakeBytes in(reader, HandshakeBytes::ReadAhead::kNone);
  co_return co_await Handshake(in, writer);
}

namespace {

// The index counts from the first byte not yet taken, so it shifts after each Consume. The caller
// must have made i + 1 bytes ready.
uint8_t ByteAt(const HandshakeBytes& in, size_t i) {
  return std::to_integer<uint8_t>(in.Ready()[i]);
}

// What one write of `bytes` left unwritten, having taken `sent` of them (or failed). A reply this
// small goes out in one write as a rule, and only the rest, if any, needs the loop of
// WriteAllBytes.
std::span<const std::byte> Unsent(std::span<const std::byte> bytes, const Result<size_t>& sent) {
  // A failed write yields an empty rest, so the caller keeps the error and does not write again.
  // If 1 of 2 bytes went out, the rest is the second byte. The min keeps subspan in range should a
  // writer report more than it was given.
  if (!sent) return {};
  return bytes.subspan(std::min(*sent, bytes.size()));
}

}  // namespace

// Each step takes its bytes where they lie when they are all there, and waits for them otherwise;
// a client that sends its request with its greeting is answered without a wait between.
asio::awaitable<Result<RequestHeader>> ServerSession::Handshake(HandshakeBytes& in,
                                                                buf::ByteWriter& writer) {
  if (!in.Has(2)) {
    if (Error e = co_await in.Fill(2)) co_return Err(errors::Base("insufficient header", e));
  }
  // Both versions begin with two bytes, but the second one is the method count in version 5 and
  // the command in version 4. Its meaning is therefore settled only after the version check.
  const uint8_t version = ByteAt(in, 0);
  const uint8_t second = ByteAt(in, 1);
  in.Consume(2);
  if (version == kSocks4Version) co_return co_await Handshake4(second, in, writer);
  if (version != kSocks5Version) {
    co_return Err(errors::New(fmt::format("unknown Socks version: {}", version)));
  }

  // The methods the client offers.
  const size_t nmethods = second;
  if (!in.Has(nmethods)) {
    if (Error e = co_await in.Fill(nmethods)) {
      co_return Err(errors::Base("failed to read auth methods", e));
    }
  }
  // The server accepts one method, set by its configuration, and the client's order of preference
  // plays no part. A client offering both gets the password method when a password is required. A
  // client offering zero methods matches nothing and is refused.
  const uint8_t wanted = server_.PasswordRequired() ? kAuthPassword : kAuthNone;
  const std::span<const std::byte> methods = in.Ready().first(nmethods);
  const bool offered = std::any_of(methods.begin(), methods.end(), [&](std::byte m) {
    return std::to_integer<uint8_t>(m) == wanted;
  });
  // The span `methods` points into the buffer of `in`, so it must be scanned before later steps
  // fill that buffer further.
  in.Consume(nmethods);
  std::array<std::byte, 2> choice = {std::byte{kSocks5Version}, std::byte{kAuthNoAcceptable}};
  const std::span<const std::byte> choice_bytes(choice);
  if (!offered) {
    // The result of this write is dropped: the handshake fails either way, and the missing method
    // is the error worth reporting.
    co_await buf::WriteAllBytes(writer, choice_bytes);
    co_return Err(errors::New("no matching auth method"));
  }
  choice[1] = std::byte{wanted};
  {
    const Result<size_t> sent = co_await writer.Write(choice_bytes);
    Error e = sent ? Error() : sent.error();
    if (const std::span<const std::byte> rest = Unsent(choice_bytes, sent); !rest.empty()) {
      e = co_await buf::WriteAllBytes(writer, rest);
    }
    if (e) co_return Err(errors::Base("failed to write auth response", e));
  }
  std::shared_ptr<const i::User> user;
  // Without password authentication `user` stays null, and the request returned at the end carries
  // no user.
  if (wanted == kAuthPassword) {
    QUARL_CO_ASSIGN_OR_RETURN(user, co_await AuthPassword(in, writer));
  }

  // The request: version, command, a reserved byte, then the address.
  if (!in.Has(3)) {
    if (Error e = co_await in.Fill(3)) co_return Err(errors::Base("failed to read request", e));
  }
  const uint8_t cmd = ByteAt(in, 1);
  in.Consume(3);
  const net::Address& any = net::Address::AnyIP();
  RequestHeader req;
  req.version = 5;
  switch (cmd) {
    // The two Tor lookup commands take the same path as a connect: their target is parsed, a
    // success reply is sent and the request goes on as TCP.
    case kCmdConnect:
    case kCmdTorResolve:
    case kCmdTorResolvePtr:
      req.command = RequestCommand::TCP;
      break;
    case kCmdBind:
      // Commands are refused before the address is read, so its bytes are still untaken in `in`
      // when the error returns.
      co_await WriteSocks5Response(writer, kStatusCmdNotSupported, any, 0);
      co_return Err(errors::New("TCP bind is not supported."));
    case kCmdUDPAssociate:
      if (!server_.UdpEnabled()) {
        co_await WriteSocks5Response(writer, kStatusCmdNotSupported, any, 0);
        co_return Err(errors::New("UDP is not enabled."));
      }
      req.command = RequestCommand::UDP;
      break;
    default:
      co_await WriteSocks5Response(writer, kStatusCmdNotSupported, any, 0);
      co_return Err(errors::New(fmt::format("unknown command {}", cmd)));
  }
  // The address, piece by piece as a stream read would take it, so that a client that stops
  // part-way fails the same way.
  const protocol::AddressParser& parser = protocol::kSocksAddressParser;
  // Nothing is consumed inside the loop, so NextPiece sees the address from its first byte on
  // every pass, and begin and end count from there. Passing begin to Fill tells a stream that ends
  // between two pieces (Eof) from one that ends inside a piece (ErrUnexpectedEof). The loop ends
  // once the last piece is wholly ready.
  for (;;) {
    auto piece = parser.NextPiece(in.Ready());
    if (!piece) co_return Err(errors::Base("failed to read address", piece.error()));
    if (piece->last && in.Has(piece->end)) break;
    if (Error e = co_await in.Fill(piece->end, piece->begin)) {
      co_return Err(errors::Base("failed to read address", e));
    }
  }
  auto target = parser.ParseAddressPort(in.Ready());
  if (!target) co_return Err(errors::Base("failed to read address", target.error()));
  // Just the address and port are taken here. Bytes the client sent after its request remain ready
  // in `in`, for TakeRest to hand on.
  in.Consume(target->second);

  net::Address reply = local_address_;
  if (req.command == RequestCommand::UDP) {
    if (server_.UdpReplyAddress()) {
      reply = server_.UdpReplyAddress();
    } else if (local_address_ == net::Address::LocalHostIP() ||
               local_address_ == net::Address::LocalHostIPv6()) {
      reply = client_.address;
    }
  }
  if (req.command == RequestCommand::UDP) {
    // The association is made before the success reply goes out, because the client may send
    // datagrams as soon as it sees that reply. It is built from the client's address and the port
    // named in the request.
    association_ = server_.Associate(client_.address, target->first.port);
  }
  Socks5Reply out;
  auto n = PutSocks5Response(out, kStatusSuccess, reply, local_port_);
  Error written = n ? Error() : n.error();
  if (!written) {
    const std::span<const std::byte> out_bytes(out.data(), *n);
    const Result<size_t> sent = co_await writer.Write(out_bytes);
    if (!sent) written = sent.error();
    if (const std::span<const std::byte> rest = Unsent(out_bytes, sent); !rest.empty()) {
      written = co_await buf::WriteAllBytes(writer, rest);
    }
  }
  // A client that did not get the whole reply will not use the association, so it is dropped here
  // instead of lasting as long as the session.
  if (written) {
    association_.reset();
    co_return Err(written);
  }
  req.address = std::move(target->first.address);
  req.port = target->first.port;
  req.user = std::move(user);
  co_return req;
}

asio::awaitable<Result<RequestHeader>> ServerSession::Handshake4(uint8_t cmd,
                                                                 buf::ByteReader& reader,
                                                                 buf::ByteWriter& writer) {
  const net::Address& any = net::Address::AnyIP();
  if (server_.PasswordRequired()) {
    // SOCKS 4 has no way to authenticate; its user id proves nothing.
    co_await WriteSocks4Response(writer, kSocks4Rejected, any, 0);
    co_return Err(errors::New("socks 4 is not allowed when auth is required."));
  }
  // The version and command were taken by the caller, so these six bytes are the port followed by
  // the IPv4 address: 00 50 0A 00 00 02 means port 80 at 10.0.0.2.
  std::array<std::byte, 6> head{};
  if (Error e = co_await buf::ReadFull(reader, head)) {
    co_return Err(errors::Base("insufficient header", e));
  }
  const net::Port port(Be16(head.data()));
  // The user id is read past and ignored.
  if (auto user_id = co_await ReadUntilNull(reader); !user_id) co_return Err(user_id.error());
  net::Address target;
  if (head[2] == std::byte{0}) {
    auto domain = co_await ReadUntilNull(reader);
    if (!domain) co_return Err(errors::Base("failed to read domain for socks 4a", domain.error()));
    target = net::Address::Domain(std::move(*domain));
  } else {
    target = net::IPAddress(std::span(reinterpret_cast<const uint8_t*>(head.data() + 2), 4));
  }
  // The command is checked after the whole request has been taken, so a truncated request reports
  // its read error even if its command is unsupported too.
  if (cmd != kCmdConnect) {
    co_await WriteSocks4Response(writer, kSocks4Rejected, any, 0);
    co_return Err(errors::New(fmt::format("unsupported command: {}", cmd)));
  }
  if (Error e = co_await WriteSocks4Response(writer, kSocks4Granted, any, 0)) co_return Err(e);
  RequestHeader req;
  req.version = 4;
  req.command = RequestCommand::TCP;
  req.address = std::move(target);
  req.port = port;
  co_return req;
}

asio::awaitable<Result<std::shared_ptr<const i::User>>> ServerSession::AuthPassword(
    buf::ByteReader& reader, buf::ByteWriter& writer) {
  // If the credentials cannot be read in full, the client gets no status message; one is sent only
  // after a lookup has been made.
  auto creds = co_await ReadUsernamePassword(reader);
  if (!creds) {
    co_return Err(
        errors::Base("failed to read username and password for authentication", creds.error()));
  }
  auto user = server_.GetUser(creds->first, creds->second);
  if (!user) {
    // Any status other than zero means refusal, which is also how ClientHandshake reads it.
    co_await WritePair(writer, kAuthVersion, 0xFF);
    co_return Err(errors::New("invalid username or password"));
  }
  if (Error e = co_await WritePair(writer, kAuthVersion, 0x00)) {
    co_return Err(errors::Base("failed to write auth response", e));
  }
  co_return user;
}

// ---- client handshake ----

asio::awaitable<Result<std::optional<net::Destination>>> ClientHandshake(
    const RequestHeader& request, buf::ByteReader& reader, buf::ByteWriter& writer,
    bool delay_auth_write) {
  // A missing account and an account of another type both give null here, and the handshake then
  // offers no authentication.
  const auto* account = dynamic_cast<const User*>(request.account.get());
  const uint8_t method = account ? kAuthPassword : kAuthNone;
  buf::Buffer auth;
  if (account) {
    // Each length is one byte on the wire; longer credentials cannot be sent at all.
    if (account->Name.size() > 255 || account->Secret.size() > 255) {
      co_return Err(errors::New("username or password longer than 255 bytes"));
    }
    // The credentials are encoded before the first write, so a failure here leaves the connection
    // untouched.
    auth = buf::Buffer::New();
    Error err = AppendByte(auth, kAuthVersion);
    if (!err) err = AppendByte(auth, uint8_t(account->Name.size()));
    if (!err) err = Append(auth, AsBytes(account->Name));
    if (!err) err = AppendByte(auth, uint8_t(account->Secret.size()));
    if (!err) err = Append(auth, AsBytes(account->Secret));
    if (err) co_return Err(err);
  }
  {
    buf::Buffer b = buf::Buffer::New();
    Error err = AppendByte(b, kSocks5Version);
    if (!err) err = AppendByte(b, 0x01);
    if (!err) err = AppendByte(b, method);
    // Without the delay, credentials travel in the same write as the greeting, before the server
    // has chosen a method, which saves a round trip. For "bob" and "pw" that is 3 + 8 = 11 bytes
    // at once; with the delay, 3 bytes go first and the 8 follow the server's choice.
    if (!err && account && !delay_auth_write) err = Append(b, auth.Bytes());
    if (err) co_return Err(err);
    if (Error e = co_await WriteBuffer(writer, std::move(b))) co_return Err(e);
  }
  std::array<std::byte, 3> head{};
  if (Error e = co_await buf::ReadFull(reader, std::span(head.data(), 2))) co_return Err(e);
  if (std::to_integer<uint8_t>(head[0]) != kSocks5Version) {
    co_return Err(errors::New(
        fmt::format("unexpected server version: {}", std::to_integer<uint8_t>(head[0]))));
  }
  // The greeting offered a single method, so any other answer, including the one for no acceptable
  // method, ends the handshake.
  if (std::to_integer<uint8_t>(head[1]) != method) {
    co_return Err(errors::New("auth method not supported."));
  }
  if (account) {
    if (delay_auth_write) {
      if (Error e = co_await WriteBuffer(writer, std::move(auth))) co_return Err(e);
    }
    if (Error e = co_await buf::ReadFull(reader, std::span(head.data(), 2))) co_return Err(e);
    if (head[1] != std::byte{0}) {
      co_return Err(errors::New(
          fmt::format("server rejects account: {}", std::to_integer<uint8_t>(head[1]))));
    }
  }
  {
    buf::Buffer b = buf::Buffer::New();
    Error err = AppendByte(b, kSocks5Version);
    if (!err) {
      // Every command other than UDP is sent as a connect.
      err = AppendByte(b, request.command == RequestCommand::UDP ? kCmdUDPAssociate : kCmdConnect);
    }
    if (!err) err = AppendByte(b, 0x00);
    if (!err) err = WriteAddressPort(b, request.address, request.port);
    if (err) co_return Err(err);
    if (Error e = co_await WriteBuffer(writer, std::move(b))) co_return Err(e);
  }
  // This read uses all three bytes of `head`: version, status and a reserved byte. On a rejection
  // the address that follows is left unread.
  if (Error e = co_await buf::ReadFull(reader, head)) co_return Err(e);
  if (head[1] != std::byte{0}) {
    co_return Err(
        errors::New(fmt::format("server rejects request: {}", std::to_integer<uint8_t>(head[1]))));
  }
  // The bound address is read for TCP as well, although its value is then unused; left in the
  // stream, its bytes would be taken for the start of the target's data.
  QUARL_CO_ASSIGN_OR_RETURN(auto bound, co_await ReadAddressPort(reader));
  if (request.command == RequestCommand::UDP) {
    co_return std::optional<net::Destination>(net::UDPDestination(bound.address, bound.port));
  }
  co_return std::optional<net::Destination>();
}

// ---- UDP ----

Result<RequestHeader> DecodeUDPPacket(buf::Buffer& b) {
  // The length check makes the access to byte 2 and the subspan from byte 3 valid;
  // ParseAddressPort deals with addresses that are cut short.
  if (b.Len() < 5) return Err(errors::New("insufficient length of packet."));
  if (b.Bytes()[2] != std::byte{0}) return Err(errors::New("discarding fragmented payload."));
  auto parsed = ParseAddressPort(b.Bytes().subspan(3));
  if (!parsed) return Err(errors::Base("failed to read UDP header", parsed.error()));
  // Advancing past the header leaves just the payload in `b`. For an IPv4 source that is 3 + 7 =
  // 10 bytes. It happens after a successful parse, so a rejected packet keeps its bytes.
  b.Advance(int32_t(3 + parsed->second));
  RequestHeader req;
  req.version = 5;
  req.command = RequestCommand::UDP;
  req.address = std::move(parsed->first.address);
  req.port = parsed->first.port;
  return req;
}

Result<buf::Buffer> EncodeUDPPacketFromAddress(const net::Destination& dst,
                                               std::span<const std::byte> payload) {
  // RSV, FRAG, ATYP, the address and the port; a domain carries its length byte.
  size_t header = 3 + 1 + 2;
  // These sizes must agree with what WriteAddressPort writes, since they decide how much room is
  // left for the payload. The totals are 10 bytes for IPv4, 22 for IPv6 and 16 for a
  // nine-character domain.
  if (dst.address.IsIPv4()) {
    header += 4;
  } else if (dst.address.IsIPv6()) {
    header += 16;
  } else {
    header += 1 + dst.address.Domain().size();
  }
  if (payload.size() > size_t(udp::kMaxDatagram)) {
    return Err(
        errors::New(fmt::format("payload of {} bytes does not fit in a datagram", payload.size())));
  }
  // A pooled buffer for the usual datagram, one of the datagram's size for a large one.
  buf::Buffer b = buf::Buffer::NewForMinWritable(int32_t(header + payload.size()));
  Error err = Append(b, std::array<std::byte, 3>{});
  if (!err) err = WriteAddressPort(b, dst.address, dst.port);
  if (err) return Err(err);
  // The result is not checked because the buffer was requested with room for header and payload
  // together.
  b.Write(payload);
  return b;
}

Result<buf::Buffer> EncodeUDPPacket(const RequestHeader& request,
                                    std::span<const std::byte> payload) {
  return EncodeUDPPacketFromAddress(request.Destination(), payload);
}

asio::awaitable<Result<std::pair<buf::Buffer, RequestHeader>>> UDPReader::ReadOne() {
  buf::Buffer b = buf::Buffer::New();
  // One read is taken to be one whole datagram, so `reader_` must keep packet boundaries; a byte
  // stream that splits or joins packets would break the decoding.
  auto n = co_await reader_->Read(b.Writable());
  if (!n) co_return Err(n.error());
  b.Extend(int32_t(*n));
  auto req = DecodeUDPPacket(b);
  if (!req) co_return Err(req.error());
  co_return std::pair{std::move(b), std::move(*req)};
}

asio::awaitable<Result<buf::MultiBuffer>> UDPReader::ReadMultiBuffer() {
  // The source address is dropped here; callers that need it use ReadPacket.
  QUARL_CO_ASSIGN_OR_RETURN(auto one, co_await ReadOne());
  co_return buf::MultiBuffer(std::move(one.first));
}

asio::awaitable<Result<udp::Packet>> UDPReader::ReadPacket() {
  QUARL_CO_ASSIGN_OR_RETURN(auto one, co_await ReadOne());
  udp::Packet p;
  p.payload = std::move(one.first);
  // The source is the address named in the packet's SOCKS header, not the relay that delivered it.
  p.source = net::UDPDestination(one.second.address, one.second.port);
  co_return p;
}

asio::awaitable<Result<size_t>> UDPReader::Read(std::span<std::byte> dst) {
  QUARL_CO_ASSIGN_OR_RETURN(auto one, co_await ReadOne());
  // The packet's buffer ends with this call, so payload beyond the size of `dst` is not kept for
  // the next read.
  co_return one.first.Read(dst);
}

asio::awaitable<Result<size_t>> UDPWriter::Write(std::span<const std::byte> payload) {
  QUARL_CO_ASSIGN_OR_RETURN(auto b, EncodeUDPPacket(request_, payload));
  if (Error e = co_await WriteBuffer(*writer_, std::move(b))) co_return Err(e);
  // The count returned is the caller's payload without the SOCKS header, so it matches the size
  // that was passed in.
  co_return payload.size();
}

asio::awaitable<Result<size_t>> UDPWriter::WriteTo(std::span<const std::byte> payload,
                                                   const asio::ip::udp::endpoint& to) {
  // Working on a copy leaves `request_` as it was, so a later Write still goes to the original
  // target.
  RequestHeader req = request_;
  req.command = RequestCommand::UDP;
  req.address = net::AddressFromAsio(to.address());
  req.port = net::Port(to.port());
  QUARL_CO_ASSIGN_OR_RETURN(auto b, EncodeUDPPacket(req, payload));
  if (Error e = co_await WriteBuffer(*writer_, std::move(b))) co_return Err(e);
  co_return payload.size();
}

}  // namespace quarl::socks
