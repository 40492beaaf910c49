/*
 * Builds and reads both wire forms. A TCP request sends its salt in the clear, then wraps the
 * writer in an encrypting stream whose first write is the address header; a response reads the
 * peer's salt, checks it, and only then yields a decrypting stream. A datagram is built and opened
 * whole within a single buffer. A response that fails the salt check is drained by an amount
 * derived from the account's key before the error is returned. The UDP classes join the datagram
 * functions to a byte writer and a byte reader.
 */
#include "proxy/shadowsocks/protocol.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>

#include "common/crypto/primitives/checksum.h"
#include "common/protocol/address.h"
#include "common/rand/rand.h"

namespace quarl::shadowsocks {

namespace asio = boost::asio;

namespace {

// Keys the drainer's seed, so that the drain size tells nothing about the key itself.
constexpr std::string_view kDrainerLabel = "ss-wait";
// The size excludes the literal's terminating zero, so exactly seven bytes enter the HMAC in
// DrainerSeed; a longer or shorter label would change the seed of each key.
static_assert(kDrainerLabel.size() == 7);

// Gives null when the request has no account or one of another type; callers test for that before
// touching the cipher.
std::shared_ptr<const MemoryAccount> AccountOf(const protocol::RequestHeader& request) {
  return std::dynamic_pointer_cast<const MemoryAccount>(request.account);
}

Error FillRandom(std::span<std::byte> out) {
  return rand::CryptoFill(std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()));
}

}  // namespace

Error WriteAddressHeader(buf::Buffer& b, const net::Address& address, net::Port port) {
  return protocol::kSocksAddressParser.WriteAddressPort(b, address, port);
}

Result<ParsedAddress> ParseAddressHeader(std::span<const std::byte> data) {
  auto parsed = protocol::kSocksAddressParser.ParseAddressPort(data);
  if (!parsed) {
    // Inside a datagram or a decrypted chunk a missing address is always a cut one.
    if (errors::Is(parsed.error(), errors::Eof())) return Err(buf::ErrUnexpectedEof());
    return Err(parsed.error());
  }
  return ParsedAddress{std::move(parsed->first.address), parsed->first.port, parsed->second};
}

Result<std::vector<std::byte>> NewRequestSalt(const MemoryAccount& account) {
  std::vector<std::byte> iv(size_t(account.GetCipher().IVSize()));
  if (iv.empty()) return iv;
  if (Error e = FillRandom(iv)) return Err(e);
  // The remapping has to come before CheckIV, so that the filter sees the bytes that go on the
  // wire and not the ones drawn at first. The min keeps the six-byte front within a shorter salt.
  if (account.ReducedIVEntropy()) {
    RemapToPrintable(std::span(iv).first(std::min<size_t>(6, iv.size())));
  }
  if (Error e = account.CheckIV(iv)) return Err(errors::Base("failed to mark outgoing iv", e));
  return iv;
}

asio::awaitable<Result<std::shared_ptr<buf::Writer>>> WriteTCPRequest(
    const protocol::RequestHeader& request, std::shared_ptr<buf::Writer> writer) {
  auto account = AccountOf(request);
  if (!account) co_return Err(errors::New("not a shadowsocks account"));
  auto salt = NewRequestSalt(*account);
  if (!salt) co_return Err(salt.error());
  co_return co_await WriteTCPRequest(request, std::move(writer), std::move(*salt));
}

asio::awaitable<Result<std::shared_ptr<buf::Writer>>> WriteTCPRequest(
    const protocol::RequestHeader& request, std::shared_ptr<buf::Writer> writer,
    std::vector<std::byte> iv) {
  auto account = AccountOf(request);
  if (!account) co_return Err(errors::New("not a shadowsocks account"));
  const Cipher& cipher = account->GetCipher();
  // Checked before the first write, so a salt of the wrong length fails with nothing sent.
  if (iv.size() != size_t(cipher.IVSize())) co_return Err(errors::New("salt of the wrong size"));
  // The salt goes through the plain writer, because the peer needs it to derive the keys for what
  // follows. This must happen before the writer is moved into the encrypting stream below.
  if (!iv.empty()) {
    buf::Buffer salt = buf::Buffer::New();
    salt.Write(iv);
    buf::MultiBuffer salt_mb(std::move(salt));
    if (Error e = co_await writer->WriteMultiBuffer(std::move(salt_mb))) {
      co_return Err(errors::Base("failed to write IV", e));
    }
  }
  auto w = cipher.NewEncryptionWriter(account->KeyBytes(), iv, std::move(writer));
  if (!w) co_return Err(errors::Base("failed to create encoding stream", w.error()));
  buf::Buffer header = buf::Buffer::New();
  if (Error e = WriteAddressHeader(header, request.address, request.port)) {
    co_return Err(errors::Base("failed to write address", e));
  }
  buf::MultiBuffer header_mb(std::move(header));
  // Sent through the encrypting stream, so the header is sealed ahead of any payload. The caller
  // gets the same stream back and goes on from its state after the header.
  if (Error e = co_await (*w)->WriteMultiBuffer(std::move(header_mb))) {
    co_return Err(errors::Base("failed to write header", e));
  }
  co_return std::move(*w);
}

// The same key gives the same seed: HMAC-SHA256 yields 32 bytes, which the CRC folds into the 32
// bits the generator is seeded with.
uint32_t DrainerSeed(Key key) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kDrainerLabel.data(), int(kDrainerLabel.size()),
       reinterpret_cast<const unsigned char*>(key.data()), key.size(), mac, &len);
  return crypto::Crc32(std::span<const uint8_t>(mac, len));
}

// The seed fixes both base and extra_max; only the last draw differs between connections. Base
// lies in 54 to 3319 and the addition in 0 to 63, so the size is at most 3382. With base 1000 and
// extra_max 10, connections of that key drain 1000 to 1010 bytes.
Drainer::Drainer(uint32_t seed) {
  std::mt19937_64 gen(seed);
  const int64_t base = 54 + int64_t(gen() % 3266);
  const int64_t extra_max = int64_t(gen() % 64);
  drain_size_ = base + rand::Intn(extra_max + 1);
}

// Both ends of this coroutine return an error, and the text tells them apart. With 2500 bytes left
// and full reads, the requests are for 1024, 1024 and 452 bytes, so nothing past the drain size is
// consumed.
asio::awaitable<Error> Drainer::Drain(buf::ByteReader& reader) {
  std::array<std::byte, 1024> sink;
  while (Left() > 0) {
    const size_t want = size_t(std::min<int64_t>(Left(), int64_t(sink.size())));
    auto n = co_await reader.Read(std::span(sink.data(), want));
    if (!n) co_return errors::Wrap("unable to drain connection {}", n.error());
    AcknowledgeReceive(int64_t(*n));
  }
  co_return errors::New("drained connection");
}

asio::awaitable<Result<std::shared_ptr<buf::Reader>>> ReadTCPResponse(
    std::shared_ptr<const MemoryAccount> account, std::shared_ptr<buf::BufferedReader> reader,
    std::vector<std::byte> own_salt) {
  Drainer drainer(DrainerSeed(account->KeyBytes()));
  const Cipher& cipher = account->GetCipher();
  std::vector<std::byte> iv(size_t(cipher.IVSize()));
  if (!iv.empty()) {
    if (Error e = co_await reader->ReadFull(iv)) {
      co_return Err(errors::Base("failed to read IV", e));
    }
    // The salt counts towards the drain size: with a size of 60 and a salt of 32, only 28 more
    // bytes are discarded.
    drainer.AcknowledgeReceive(int64_t(iv.size()));
  }
  Error bad_salt;
  // Our own salt coming back is an echo, whatever the filter would say (and it says nothing
  // without the IV check).
  if (!iv.empty() && iv == own_salt) bad_salt = errors::New("IV is not unique");
  // Runs only when the salt is no echo. An empty own_salt cannot equal a salt that was read, so
  // callers that leave it out rely on this check alone.
  if (!bad_salt) bad_salt = account->CheckIV(iv);
  if (Error e = bad_salt) {
    Error failed = errors::Base("failed iv check", e);
    if (drainer.Left() == 0) co_return Err(failed);
    Error drained = co_await drainer.Drain(*reader);
    // Both errors are joined, so the text shows how the drain ended as well as why the salt was
    // refused.
    co_return Err(errors::Join(drained, failed));
  }
  co_return cipher.NewDecryptionReader(account->KeyBytes(), iv, std::move(reader));
}

Result<buf::Buffer> EncodeUDPPacket(const protocol::RequestHeader& request,
                                    std::span<const std::byte> payload) {
  auto account = AccountOf(request);
  if (!account) return Err(errors::New("not a shadowsocks account"));
  const Cipher& cipher = account->GetCipher();
  buf::Buffer b = buf::Buffer::New();
  const int32_t iv_size = cipher.IVSize();
  if (iv_size > 0) {
    // The random bytes are written straight into the buffer's front, where the receiver looks for
    // the salt. Unlike NewRequestSalt, this path neither remaps them nor calls CheckIV.
    if (Error e = FillRandom(b.Extend(iv_size))) return Err(e);
  }
  if (Error e = WriteAddressHeader(b, request.address, request.port)) {
    return Err(errors::Base("failed to write address", e));
  }
  // Room for the payload and the tag: a datagram that cannot be sealed in one buffer is refused
  // rather than cut.
  const int32_t tag = cipher.IsAEAD() ? 16 : 0;
  // Salt and header are already in the buffer, so Available is what remains for payload and tag.
  // Of 8132 bytes, a 16-byte salt and a 7-byte IPv4 header leave 8109, enough for 8093 payload
  // bytes and a 16-byte tag.
  if (int64_t(payload.size()) + tag > b.Available()) {
    return Err(errors::New(fmt::format("UDP payload too large: {}", payload.size())));
  }
  b.Write(payload);
  if (Error e = cipher.EncodePacket(account->KeyBytes(), b)) {
    return Err(errors::Base("failed to encrypt UDP payload", e));
  }
  return b;
}

Result<protocol::RequestHeader> DecodeUDPPacket(const std::shared_ptr<const MemoryAccount>& account,
                                                buf::Buffer& b) {
  const Cipher& cipher = account->GetCipher();
  // A datagram of just the salt is refused too, as it holds no sealed data. For a cipher without
  // salt this turns away the empty datagram.
  if (b.Len() <= cipher.IVSize()) {
    return Err(errors::New("insufficient data: " + std::to_string(b.Len())));
  }
  if (Error e = cipher.DecodePacket(account->KeyBytes(), b)) {
    return Err(errors::Base("failed to decrypt UDP payload", e));
  }
  // Decryption can succeed and leave no plaintext; the mask below writes to the first byte and
  // needs one to be there.
  if (b.IsEmpty()) return Err(errors::Base("failed to parse address", buf::ErrUnexpectedEof()));
  // Servers may set flags in the upper half of the type byte.
  b.Bytes()[0] &= std::byte{0x0F};
  auto addr = ParseAddressHeader(b.Bytes());
  if (!addr) return Err(errors::Base("failed to parse address", addr.error()));
  // Drops the address header, so the caller's buffer now begins at the payload.
  b.Advance(int32_t(addr->size));
  protocol::RequestHeader request;
  request.command = protocol::RequestCommand::UDP;
  request.account = account;
  request.user = account->User();
  request.address = std::move(addr->address);
  request.port = addr->port;
  return request;
}

asio::awaitable<Error> UDPWriter::Send(const net::Address& address, net::Port port,
                                       std::span<const std::byte> payload) {
  // Works on a copy, so a packet to another target leaves the default target used by Write
  // unchanged.
  protocol::RequestHeader request = request_;
  request.address = address;
  request.port = port;
  auto packet = EncodeUDPPacket(request, payload);
  if (!packet) co_return packet.error();
  buf::Buffer b = std::move(*packet);
  // The buffer has to stay alive across this suspension, since the writer is given only a view of
  // its bytes. It is released afterwards whether or not the write succeeded.
  auto n = co_await writer_->Write(b.Bytes());
  b.Release();
  co_return n ? Error() : n.error();
}

asio::awaitable<Error> UDPWriter::WritePacket(udp::Packet p) {
  Error e = co_await Send(p.target.address, p.target.port, p.payload.Bytes());
  // Released only after Send has finished, because Send reads the payload through a span.
  p.payload.Release();
  co_return e;
}

asio::awaitable<Result<size_t>> UDPWriter::Write(std::span<const std::byte> src) {
  if (Error e = co_await Send(request_.address, request_.port, src)) co_return Err(e);
  // Reports the payload's length, not the longer length of the datagram that carried it.
  co_return src.size();
}

asio::awaitable<Result<udp::Packet>> UDPReader::ReadPacket() {
  buf::Buffer b = buf::Buffer::New();
  auto n = co_await reader_->Read(b.Writable());
  if (!n) co_return Err(n.error());
  // Writable exposes the free room without changing the length, so the bytes read join the buffer
  // only here. DecodeUDPPacket depends on that length.
  b.Extend(int32_t(*n));
  auto request = DecodeUDPPacket(user_, b);
  if (!request) co_return Err(request.error());
  udp::Packet p;
  p.payload = std::move(b);
  p.source = net::UDPDestination(std::move(request->address), request->port);
  co_return p;
}

// Drops the source address; callers that need to know who sent the payload use ReadPacket.
asio::awaitable<Result<buf::MultiBuffer>> UDPReader::ReadMultiBuffer() {
  auto p = co_await ReadPacket();
  if (!p) co_return Err(p.error());
  co_return buf::MultiBuffer(std::move(p->payload));
}

}  // namespace quarl::shadowsocks
