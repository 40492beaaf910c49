#pragma once

// The Shadowsocks 2022 wire format, client side: methods and keys, session subkeys, the TCP request
// and response streams, and the UDP packets with their replay protection.
//
// TCP. The request stream is a random salt, a fixed header chunk (type 0, Unix seconds, length of
// the next chunk), a variable header chunk (SOCKS address and port, padding length, padding, first
// payload), then pairs of length and payload chunks. Every chunk is sealed separately under the
// stream's subkey with a 12-byte little-endian counter nonce. The response stream is a salt, one
// fixed header chunk (type 1, Unix seconds, the request's salt, length of the first payload chunk),
// then payload and length chunks. Timestamps are read from the injectable clock.
//
// UDP. AES methods: a 16-byte separate header (session ID, packet ID big-endian) as one AES block
// under the PSK, then the body sealed under the session's subkey with header bytes 4..16 as nonce.
// ChaCha method: a random 24-byte nonce, then the whole message (session and packet IDs first)
// sealed with XChaCha20-Poly1305 under the PSK itself.
//
// Objects here serve one stream direction or one session and are not safe for concurrent use.

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/buf/io.h"
#include "common/buf/multi_buffer.h"
#include "common/buf/reader.h"
#include "common/clock/clock.h"
#include "common/crypto/cipher.h"
#include "common/errors/errors.h"
#include "common/net/address.h"

namespace quarl::shadowsocks2022 {

enum class Cipher : uint8_t { kAes128Gcm, kAes256Gcm, kChacha20Poly1305 };

inline constexpr std::string_view kMethodAes128Gcm = "2022-blake3-aes-128-gcm";
inline constexpr std::string_view kMethodAes256Gcm = "2022-blake3-aes-256-gcm";
inline constexpr std::string_view kMethodChacha20Poly1305 = "2022-blake3-chacha20-poly1305";

// Header types.
inline constexpr uint8_t kTypeClient = 0;
inline constexpr uint8_t kTypeServer = 1;
// Messages whose timestamp is further than this from ours are replays.
inline constexpr int64_t kMaxTimeDifferenceSeconds = 30;
inline constexpr size_t kMaxPaddingLength = 900;
inline constexpr size_t kMaxPayloadChunk = 0xFFFF;
inline constexpr size_t kTagSize = 16;
inline constexpr char kSubkeyContext[] = "shadowsocks 2022 session subkey";

// Choices of this client where the protocol leaves it free.
// A request without first payload carries random padding of 1 to this many bytes; a request with
// payload carries none (the protocol asks for one of the two).
inline constexpr size_t kRequestPaddingMax = kMaxPaddingLength;
// Packet IDs this far below the highest seen are refused as too old (WireGuard's window).
inline constexpr uint64_t kReplayWindowSize = 8192 - 64;
// A client packet carries no padding.
inline constexpr uint16_t kPacketPadding = 0;
// The most a packet adds to its payload: nonce or separate header, session and packet IDs, type,
// timestamp, padding length and padding, the longest address, the tag.
inline constexpr size_t kMaxPacketOverhead = 24 + 16 + 1 + 8 + 2 + kPacketPadding + 259 + kTagSize;
// The most payload chunks one response read yields.
inline constexpr int kMaxChunksPerRead = 16;
// A third server session is refused while the old one was heard from within this time.
inline constexpr clock::Duration kOldServerSessionLife = std::chrono::seconds(60);

// The response stream's header failures; each fails the flow.
const Error& ErrBadHeaderType();
const Error& ErrBadTimestamp();
const Error& ErrBadRequestSalt();

// "unknown method <name>" for anything but the three methods.
Result<Cipher> ParseMethod(std::string_view name);
// Key (and salt) length of a method: 16 for AES-128-GCM, 32 otherwise.
size_t KeySize(Cipher cipher);

// The configured key in standard Base64 of exactly KeySize bytes: white space trimmed (nothing
// left: "missing psk"); Base64 of at least that many bytes gives its first bytes; anything else
// (not Base64, too short) the first bytes of the BLAKE3 hash of the trimmed text.
Result<std::string> ToBase64PSK(Cipher cipher, std::string_view key);

// Strict standard Base64 (padding required, no other characters); nullopt when `text` is not.
std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text);
std::string EncodeBase64(std::span<const uint8_t> bytes);

// A method with its pre-shared key.
struct Method {
  Cipher cipher{};
  std::vector<uint8_t> psk;
  size_t KeySize() const { return shadowsocks2022::KeySize(cipher); }
};

// From a method name and a Base64 key of the method's size.
Result<Method> NewMethod(std::string_view name, std::string_view base64_psk);

// BLAKE3 derive_key(kSubkeyContext, psk || salt), as long as the key.
std::vector<uint8_t> SessionSubkey(std::span<const uint8_t> psk, std::span<const uint8_t> salt);
// The stream AEAD of a method (AES-GCM or ChaCha20-Poly1305) under the subkey of `salt`.
Result<std::shared_ptr<crypto::AEAD>> NewSessionAead(const Method& m,
                                                     std::span<const uint8_t> salt);

// The 12-byte little-endian counter nonce of a stream direction.
class CounterNonce {
 public:
  std::span<const std::byte> Next();

 private:
  std::array<std::byte, 12> now_{};
  bool started_ = false;
};

// ---- TCP ----

// The request side of a flow. The first write (WriteMultiBuffer or WriteHeader) sends salt, both
// header chunks and as much first payload as fits in one write to the connection; later writes
// send length and payload chunks.
class RequestWriter final : public buf::Writer {
 public:
  // `salt` is KeySize bytes; tests give a fixed one, flows a random one (NewSalt).
  RequestWriter(std::shared_ptr<buf::ByteWriter> conn, Method method, net::Address address,
                net::Port port, std::vector<uint8_t> salt);

  static Result<std::vector<uint8_t>> NewSalt(const Method& m);
  const std::vector<uint8_t>& Salt() const { return salt_; }
  bool HeaderSent() const { return header_sent_; }

  // Sends the header with `first` as initial payload (empty: padding instead).
  boost::asio::awaitable<Error> WriteHeader(buf::MultiBuffer first);
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  boost::asio::awaitable<Error> CloseWrite() override;

  // The bytes of the first write, for `first`: exposed for tests.
  Result<std::vector<std::byte>> EncodeHeader(std::span<const std::byte> first);

 private:
  // Appends a length chunk and a payload chunk for each piece of up to kMaxPayloadChunk bytes.
  Error AppendChunks(std::vector<std::byte>& out, std::span<const std::byte> payload);
  Error AppendSealed(std::vector<std::byte>& out, std::span<const std::byte> plain);

  std::shared_ptr<buf::ByteWriter> conn_;
  std::shared_ptr<buf::Writer> writer_;  // conn_ as a buffer writer (gathered writes)
  Method method_;
  net::Address address_;
  net::Port port_;
  std::vector<uint8_t> salt_;
  std::shared_ptr<crypto::AEAD> aead_;
  Error aead_error_;
  CounterNonce nonce_;
  bool header_sent_ = false;
};

// The response side of a flow: checks the header at the first read (type, timestamp within
// kMaxTimeDifferenceSeconds of the clock, the request's salt), then yields the payload. Received
// bytes wait in pooled buffers and payload chunks are opened straight into the pooled buffers
// handed out; one read yields the first payload chunk and those whole behind it (up to
// kMaxChunksPerRead), so that a fast stream is passed on in few writes.
class ResponseReader final : public buf::Reader {
 public:
  ResponseReader(std::shared_ptr<buf::ByteReader> conn, Method method,
                 std::vector<uint8_t> request_salt);

  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;

 private:
  // Reads until at least `n` bytes have arrived.
  boost::asio::awaitable<Error> Fill(size_t n);
  boost::asio::awaitable<Error> ReadHeader();
  using Fragments = boost::container::small_vector<std::span<const std::byte>, 8>;
  // The first `n` arrived bytes, where they lie.
  Fragments Front(size_t n) const;
  void Drop(size_t n);
  // Opens the chunk of `n` plain bytes at the front of the arrived bytes into `out`.
  Result<std::span<std::byte>> OpenChunk(size_t n, std::span<std::byte> out);
  // Opens the payload chunk of `n` plain bytes at the front into new pooled buffers behind `out`.
  Error OpenPayload(size_t n, buf::MultiBuffer& out);
  // Reads the length chunk when none is pending; false when it has not arrived whole yet.
  Result<bool> OpenLength(bool wait);

  std::shared_ptr<buf::Reader> conn_;  // vectored reads where the connection offers them
  Method method_;
  std::vector<uint8_t> request_salt_;
  std::shared_ptr<crypto::AEAD> aead_;
  CounterNonce nonce_;
  buf::MultiBuffer arrived_;
  size_t arrived_len_ = 0;
  bool header_read_ = false;
  // The plain length of the next payload chunk, once its length chunk (or the header) was read.
  std::optional<size_t> next_payload_;
  Error failed_;
};

// ---- UDP ----

// A sliding window of packet IDs: Check says whether an ID is new and in the window; Accept, called
// only once the packet is fully validated, records it.
class ReplayWindow {
 public:
  bool Check(uint64_t id) const;
  void Accept(uint64_t id);

 private:
  static constexpr uint64_t kRingBits = kReplayWindowSize + 64;
  std::array<uint64_t, kRingBits / 64> ring_{};
  uint64_t last_ = 0;
  bool started_ = false;
};

// What a server packet carried.
struct ServerPacket {
  net::Address address;
  net::Port port = 0;
  // Offset and length of the payload within the decoded buffer.
  size_t payload_offset = 0;
  size_t payload_size = 0;
  uint64_t server_session_id = 0;
};

// A server session answering a client session.
struct UdpServerSession {
  uint64_t id = 0;
  std::shared_ptr<crypto::AEAD> aead;  // AES methods only
  ReplayWindow window;
  clock::TimePoint last_seen{};
};

// One client UDP session: its random session ID and packet counter, and the server sessions that
// answer it (one current, one old).
class UdpSession {
 public:
  static Result<std::unique_ptr<UdpSession>> New(const Method& m);
  UdpSession(Method m, uint64_t session_id);
  ~UdpSession();

  uint64_t SessionId() const { return session_id_; }
  // A client packet to address:port carrying `payload`, into `out` (cleared first).
  Error EncodeClient(const net::Address& address, net::Port port,
                     std::span<const std::byte> payload, buf::Buffer& out);
  // Decodes a server packet in place in `packet`; the payload then lies at the returned offset.
  Result<ServerPacket> DecodeServer(std::span<std::byte> packet);

 private:
  using ServerSession = UdpServerSession;
  // The server session of `id`, made (or refused) per the current/old rule; nullptr when refused.
  ServerSession* Server(uint64_t id, bool create);
  Result<ServerPacket> ParseServerBody(std::span<std::byte> body, size_t base, ServerSession& s,
                                       uint64_t packet_id);
  // Checks the window, validates the body and only then records the packet (and a new session).
  Result<ServerPacket> Accept(std::span<std::byte> body, size_t base, uint64_t id,
                              uint64_t packet_id, std::shared_ptr<crypto::AEAD> aead);

  Method method_;
  uint64_t session_id_;
  uint64_t packet_id_ = 0;
  std::shared_ptr<crypto::AEAD> aead_;  // client session AEAD (AES) or XChaCha under the PSK
  struct Ecb;
  std::unique_ptr<Ecb> ecb_;
  std::optional<ServerSession> current_;
  std::optional<ServerSession> old_;
};

}  // namespace quarl::shadowsocks2022
