/*
 * Checks the Trojan wire forms byte by byte against in-memory writers and readers, without a
 * network. Most tests drive a ConnWriter or PacketWriter into a RecordingWriter, which stores each
 * write as a separate string, so they can check where writes are split as well as what they hold.
 * Packets recorded this way are also fed back through PacketReader, and recorded headers go on
 * through a Vision connection to check its framing. Coroutines run to completion on the fixture's
 * io_ thread, one call at a time, so results can be examined right after each Run.
 */
#include "proxy/trojan/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/buf/reader.h"
#include "common/testutil/buffers.h"
#include "common/vision/vconn.h"

namespace quarl::trojan {
namespace {

namespace asio = boost::asio;
using testutil::TextOfHex;

// The hex key of "password", from sha224sum(1).
constexpr char kPasswordKeyHex[] = "d6e16bfcb4fdf471f371c4b67e6f83078a9b59461cefd1ca072852f6";

// The smallest user an account can be built from: NewMemoryAccount reads only Secret, so the empty
// Uid and null Counter are never used by it.
class FixedUser final : public i::User {
 public:
  explicit FixedUser(std::string secret) : secret_(std::move(secret)) {}
  std::string Uid() const override { return {}; }
  std::string Secret() const override { return secret_; }
  std::shared_ptr<std::atomic<uint64_t>> Counter() const override { return nullptr; }

 private:
  std::string secret_;
};

// Goes through NewMemoryAccount instead of filling in the struct, so the headers in these tests
// carry a key that the real derivation produced.
std::shared_ptr<const MemoryAccount> PasswordAccount() {
  return NewMemoryAccount(std::make_shared<FixedUser>("password"));
}

// A writer that keeps every write as one text, or fails while `fail` is set.
class RecordingWriter final : public buf::Writer {
 public:
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    // The text is taken before the release, since the buffers hold the bytes. The release comes
    // before the failure check so that a failing write gives its buffers back as well.
    std::string text = testutil::Text(mb);
    mb.Release();
    // A failed write is not recorded, so `writes` holds only what would have reached the peer.
    if (fail) co_return errors::New("broken pipe");
    writes.push_back(std::move(text));
    co_return Error();
  }
  std::vector<std::string> writes;
  bool fail = false;
};

// A connection that keeps every write as one text; nothing is read from it.
class RecordingConn final : public buf::Conn {
 public:
  asio::awaitable<Result<size_t>> Read(std::span<std::byte>) override {
    co_return Err(errors::Eof());
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    // The bytes are copied, because the span belongs to the caller and need not outlive the call.
    writes.emplace_back(reinterpret_cast<const char*>(src.data()), src.size());
    co_return src.size();
  }
  asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  Error SetReadDeadline(clock::TimePoint) override { return Error(); }
  Error SetWriteDeadline(clock::TimePoint) override { return Error(); }
  Error Close() override { return Error(); }
  std::vector<std::string> writes;
};

// One write through a Vision connection and the frame it must leave as: its flags (-1: written
// unframed) and the range of its padding length. The write's content is the frame's content.
struct VisionWrite {
  std::string data;
  int flags;
  // Both bounds are inclusive, and equal bounds demand an exact padding length. They are not
  // looked at for an unframed write.
  size_t padding_min = 0;
  size_t padding_max = 0;
};

// The start of a TLS handshake record holding a ClientHello.
const std::string kClientHello =
    TextOfHex("16 03 01 02 00 01 00 01 fc 03 03") + std::string(40, 'c');

net::Destination V4(uint16_t port, net::Network n = net::Network::TCP) {
  return {net::Address::IPv4({192, 0, 2, 1}), net::Port(port), n};
}
net::Destination V6(uint16_t port) {
  return {net::Address::IPv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
          net::Port(port), net::Network::TCP};
}
net::Destination Name(std::string name, uint16_t port, net::Network n = net::Network::TCP) {
  return {net::Address::Domain(std::move(name)), net::Port(port), n};
}

class TrojanProtocolTest : public testutil::LeakCheck {
 protected:
  // Writes `frames` through a fresh Vision connection, the first behind `header`, and checks each
  // write's frame: flags, content, padding of zeros within its range; an unframed write as is.
  void CheckVisionWrites(const std::string& header, int32_t header_len,
                         const std::vector<VisionWrite>& frames) {
    auto conn = std::make_shared<RecordingConn>();
    // The header length tells the connection how many leading bytes of the first write are the
    // request header. Those must come out unchanged, with the first frame starting right behind
    // them.
    vision::VConn v(context::Background(), conn, header_len, {});
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE("write " + std::to_string(i + 1));
      const VisionWrite& want = frames[i];
      const std::string data = i == 0 ? header + want.data : want.data;
      auto n = io_.Run(v.Write(testutil::BytesOf(data)));
      ASSERT_TRUE(n) << n.error().Message();
      // One write in must give exactly one write out; this also makes the index below valid.
      ASSERT_EQ(conn->writes.size(), i + 1);
      const std::string& w = conn->writes[i];
      // An unframed write has no frame fields to parse, so it is compared whole and the rest of
      // the loop is skipped.
      if (want.flags < 0) {
        EXPECT_EQ(w, want.data) << "unframed after the last frame";
        continue;
      }
      const size_t skip = i == 0 ? header.size() : 0;
      ASSERT_GE(w.size(), skip + 5);
      if (i == 0) {
        EXPECT_EQ(w.substr(0, skip), header);
      }
      const auto* p = reinterpret_cast<const uint8_t*>(w.data()) + skip;
      // A frame is one flags byte, a two-byte content length, a two-byte padding length, both
      // big-endian, then content and padding. For 100 bytes of content the length bytes are 00 64,
      // and content starts at offset 5.
      const size_t content = size_t(p[1]) << 8 | p[2];
      const size_t padding = size_t(p[3]) << 8 | p[4];
      EXPECT_EQ(p[0], want.flags);
      EXPECT_EQ(content, want.data.size());
      EXPECT_GE(padding, want.padding_min);
      EXPECT_LE(padding, want.padding_max);
      // The total must match exactly, so nothing may follow the padding. As an assertion it also
      // stops the test before the substr calls below could start past the end of a short write.
      ASSERT_EQ(w.size(), skip + 5 + content + padding);
      EXPECT_EQ(w.substr(skip + 5, content), want.data);
      EXPECT_EQ(w.substr(skip + 5 + content), std::string(padding, '\0'));
      // Checked after every framed write, so the connection must not report its last frame early:
      // the state has to turn true with the frame whose flags include 0x80.
      EXPECT_EQ(v.HasSentLast(), (want.flags & 0x80) != 0);
    }
  }
  testutil::IoThread io_;
};

// The wire bytes of the account key, the request header, the UDP packet and the Vision frames'
// padding and last flag, one row each.
TEST_F(TrojanProtocolTest, WireVectors) {
  const std::string key = kPasswordKeyHex;
  struct Vector {
    std::string name;
    net::Destination dst;
    bool vision;
    std::string payload;  // empty: the request header; else one packet of this payload
    size_t want_len;
    std::string want_hex;
    // Not empty: writes through one Vision connection, the first behind the request header in
    // the same write, as the client's buffered writer hands them over.
    std::vector<VisionWrite> frames = {};
  };
  // The first write's length counts the request header: 68 + 51 bytes.
  const size_t first_n = 68 + kClientHello.size();
  // With 68 header bytes and 51 of content, first_n is 119, so the padding must lie between 781
  // and 1280. If the header were not counted, the range would start at 849.
  const VisionWrite client_hello{kClientHello, 0x40, 900 - first_n, 900 - first_n + 499};
  const std::string a100(100, 'a');
  std::vector<VisionWrite> ten = {client_hello};
  // The loop adds kFramedWrites - 2 plain frames, from index 2 up to but not including
  // kFramedWrites. With the ClientHello before them and the last frame after them, that makes
  // exactly kFramedWrites framed writes.
  for (int i = 2; i < vision::kFramedWrites; ++i) ten.push_back({a100, 0x40, 800, 1299});
  // 0xC0 is the usual 0x40 with the last flag 0x80 added; the write after it must leave unframed.
  ten.push_back({a100, 0xC0, 800, 1299});
  ten.push_back({"app data", -1});
  const std::vector<Vector> vectors = {
      {"header IPv4", V4(443), false, "", 68, "0d0a 01 01 c0000201 01bb 0d0a"},
      {"header IPv6", V6(80), false, "", 80,
       "0d0a 01 04 20010db8000000000000000000000001 0050 0d0a"},
      {"header name", Name("example.com", 8443), false, "", 65 + 11,
       "0d0a 01 03 0b 6578616d706c652e636f6d 20fb 0d0a"},
      {"header UDP target", V4(53, net::Network::UDP), false, "", 68,
       "0d0a 03 01 c0000201 0035 0d0a"},
      {"header with vision", V4(443), true, "", 68, "0d0a 01 01 c0000201 01bb 0000"},
      {"packet IPv4, 10 bytes", V4(53, net::Network::UDP), false, "0123456789", 21,
       "01 c0000201 0035 000a 0d0a 30313233343536373839"},
      {"packet name", Name("a.b", 7), false, "x", 4 + 3 + 4 + 1, "03 03 612e62 0007 0001 0d0a 78"},
      {"packet IPv6", V6(80), false, "yz", 19 + 4 + 2,
       "04 20010db8000000000000000000000001 0050 0002 0d0a 797a"},
      {"vision padding: the first write counts the header",
       V4(443),
       true,
       "",
       68,
       "0d0a 01 01 c0000201 01bb 0000",
       {client_hello}},
      {"vision padding: 100 bytes get 800 to 1299",
       V4(443),
       true,
       "",
       68,
       "0d0a 01 01 c0000201 01bb 0000",
       {client_hello, {a100, 0x40, 800, 1299}}},
      {"vision padding: 900 bytes get none",
       V4(443),
       true,
       "",
       68,
       "0d0a 01 01 c0000201 01bb 0000",
       {client_hello, {std::string(900, 'b'), 0x40, 0, 0}}},
      {"vision: the tenth framed write carries the last flag", V4(443), true, "", 68,
       "0d0a 01 01 c0000201 01bb 0000", ten},
  };
  auto account = PasswordAccount();
  // Header rows list their bytes only from the first CR LF onwards and put this key in front, so a
  // wrong key stops the test here instead of failing each of them.
  ASSERT_EQ(std::string(account->key.begin(), account->key.end()), key);
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    auto rec = std::make_shared<RecordingWriter>();
    auto conn_writer = std::make_shared<ConnWriter>(rec, v.dst, account, v.vision);
    // An empty payload marks a header row. Such a row calls WriteHeader directly, so the header is
    // seen without any data behind it.
    if (v.payload.empty()) {
      ASSERT_FALSE(io_.Run(conn_writer->WriteHeader()));
      ASSERT_EQ(rec->writes.size(), 1u);
      EXPECT_EQ(rec->writes[0].size(), v.want_len);
      // HeaderLen takes no Vision argument, so the rows with Vision also show that the ending 00
      // 00 leaves the length as it is.
      EXPECT_EQ(HeaderLen(v.dst), int32_t(v.want_len));
      EXPECT_EQ(rec->writes[0], key + TextOfHex(v.want_hex));
      // The header just recorded, not a hand-made one, is what goes in front of the first Vision
      // write.
      if (!v.frames.empty()) CheckVisionWrites(rec->writes[0], HeaderLen(v.dst), v.frames);
      continue;
    }
    PacketWriter packets(conn_writer);
    udp::Packet p;
    p.payload = testutil::BufferOf(v.payload);
    p.target = v.dst;
    ASSERT_FALSE(io_.Run(packets.WritePacket(std::move(p))));
    ASSERT_EQ(rec->writes.size(), 2u) << "header, then the packet in a write of its own";
    EXPECT_EQ(rec->writes[1].size(), v.want_len);
    EXPECT_EQ(rec->writes[1], TextOfHex(v.want_hex));

    // And the reader takes the same bytes back, the address as the source.
    auto reader =
        PacketReader(std::make_shared<buf::MultiBufferContainer>(testutil::MbOf({rec->writes[1]})));
    auto got = io_.Run(reader.ReadPacket());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(testutil::Text(got->payload), v.payload);
    // The network is UDP even for the rows whose destination was built as TCP, since the reader
    // sets it itself.
    EXPECT_EQ(got->source, (net::Destination{v.dst.address, v.dst.port, net::Network::UDP}));
  }
}

// A header that does not fit its buffer fails as "buffer full" wherever it stops: before the key,
// inside the address (whose own "buffer too small" is recognised by identity) or before the end.
TEST_F(TrojanProtocolTest, HeaderThatDoesNotFitIsBufferFull) {
  auto account = PasswordAccount();
  const auto dst = net::TCPDestination(net::Address::Domain("example.com"), net::Port(443));
  // Key 56 and CRLF and command 3, address 1 + 1 + 11 + 2, then 2: 76 bytes in all.
  for (int32_t room : {0, 58, 59, 62, 73, 74, 75}) {
    SCOPED_TRACE(room);
    buf::Buffer b = buf::Buffer::New();
    // Extend marks the front of the buffer as used, leaving exactly `room` bytes free. The key
    // block needs 59, so 0 and 58 stop before it; 59, 62 and 73 leave fewer than the 15 bytes the
    // address needs; 74 and 75 have room for the address but not for the two closing bytes.
    b.Extend(b.Available() - room);
    Error e = EncodeHeader(b, *account, dst, false);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), "buffer full");
    b.Release();
  }
  buf::Buffer b = buf::Buffer::New();
  // Exactly 76 free bytes must be enough, which shows that the checks do not ask for one byte too
  // many.
  b.Extend(b.Available() - 76);
  EXPECT_FALSE(EncodeHeader(b, *account, dst, false));
  b.Release();
}

// The array type fixes the length at 56, so only the characters need checking. The inputs include
// an empty password and one outside ASCII, which is hashed as the bytes it is stored in.
TEST_F(TrojanProtocolTest, KeyIsAlwaysFiftySixLowerCaseHexCharacters) {
  for (std::string_view password : {"", "password", "ÄÖÜ", "a much longer password than usual"}) {
    auto key = HexSha224(password);
    for (char c : key) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
  }
  EXPECT_NE(HexSha224(""), HexSha224("password"));
}

TEST_F(TrojanProtocolTest, FailedHeaderWriteIsRetriedByTheNextWrite) {
  auto rec = std::make_shared<RecordingWriter>();
  ConnWriter w(rec, V4(443), PasswordAccount(), false);
  rec->fail = true;
  Error e = io_.Run(w.WriteMultiBuffer(testutil::MbOf({"hello"})));
  ASSERT_TRUE(e);
  // The caller sees the fixed text and not the writer's own "broken pipe".
  EXPECT_EQ(e.Message(), "failed to write request header");
  EXPECT_FALSE(w.HeaderSent());
  EXPECT_EQ(w.OkayToUnwrapWriter(), buf::Unwrap::kNotYet);
  rec->fail = false;
  ASSERT_FALSE(io_.Run(w.WriteMultiBuffer(testutil::MbOf({"again"}))));
  EXPECT_TRUE(w.HeaderSent());
  // Two writes, the header and "again": the "hello" of the failed call was released and is not
  // sent later.
  ASSERT_EQ(rec->writes.size(), 2u);
  EXPECT_EQ(rec->writes[0].size(), 68u);
  EXPECT_EQ(rec->writes[1], "again");
  // Once out, the header never goes again.
  ASSERT_FALSE(io_.Run(w.WriteHeader()));
  ASSERT_FALSE(io_.Run(w.WriteMultiBuffer(testutil::MbOf({"more"}))));
  // Only "more" was added; the repeated WriteHeader succeeded without writing.
  EXPECT_EQ(rec->writes.size(), 3u);
}

TEST_F(TrojanProtocolTest, PacketWriterLimits) {
  struct Case {
    std::string name;
    net::Destination dst;
    size_t payload;
    std::string want_error;  // empty: written
    size_t want_len = 0;     // of the packet written
  };
  const std::vector<Case> cases = {
      {"name of 255 bytes", Name(std::string(255, 'a'), 1), 1, "", 1 + 1 + 255 + 2 + 4 + 1},
      {"name of 256 bytes", Name(std::string(256, 'a'), 1), 1,
       "Super long domain is not supported: " + std::string(256, 'a')},
      {"no address", net::Destination{}, 1, "Unknown address type."},
      {"largest payload", V4(9), 65535, "", 7 + 4 + 65535},
      {"one byte too many", V4(9), 65536, "payload too large for a Trojan packet: 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<RecordingWriter>();
    // The header's target is a plain IPv4 address, different from the packet's destination, so an
    // address error in a case can only come from the packet.
    PacketWriter w(std::make_shared<ConnWriter>(rec, V4(1), PasswordAccount(), false));
    const std::vector<std::byte> payload(c.payload, std::byte{'p'});
    auto n = io_.Run(w.WriteTo(payload, c.dst));
    if (c.want_error.empty()) {
      ASSERT_TRUE(n) << n.error().Message();
      EXPECT_EQ(*n, c.payload);
      // The first write is the request header and the second is the packet. A name of 255 bytes
      // gives 259 for the address, 4 for length and CR LF and 1 of payload, 264 in all.
      ASSERT_EQ(rec->writes.size(), 2u);
      EXPECT_EQ(rec->writes[1].size(), c.want_len);
    } else {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().Message(), c.want_error);
      EXPECT_TRUE(rec->writes.empty()) << "nothing, not even the header, went out";
    }
  }
}

TEST_F(TrojanProtocolTest, EmptyDatagramsSendNothing) {
  auto rec = std::make_shared<RecordingWriter>();
  PacketWriter w(
      std::make_shared<ConnWriter>(rec, V4(1, net::Network::UDP), PasswordAccount(), false),
      V4(53, net::Network::UDP));
  udp::Packet p;
  p.payload = buf::Buffer::New();
  p.target = V4(53);
  // An empty datagram counts as success, not as an error.
  ASSERT_FALSE(io_.Run(w.WritePacket(std::move(p))));
  // Empty buffers stand before and between the filled ones, so skipping one must not end the loop
  // or disturb the order.
  buf::MultiBuffer mb;
  mb.PushBack(buf::Buffer::New());
  mb.PushBack(testutil::BufferOf("q1"));
  mb.PushBack(buf::Buffer::New());
  mb.PushBack(testutil::BufferOf("q2"));
  ASSERT_FALSE(io_.Run(w.WriteMultiBuffer(std::move(mb))));
  // The header and one packet for each filled buffer; a packet sent for an empty buffer would
  // raise the count.
  ASSERT_EQ(rec->writes.size(), 3u);
  EXPECT_EQ(rec->writes[1], TextOfHex("01 c0000201 0035 0002 0d0a") + "q1");
  EXPECT_EQ(rec->writes[2], TextOfHex("01 c0000201 0035 0002 0d0a") + "q2");
}

TEST_F(TrojanProtocolTest, ReaderEdgeCases) {
  struct Case {
    std::string name;
    std::string hex;
    std::string want_payload;  // when no error
    std::string want_error;    // first line of the error
  };
  const std::vector<Case> cases = {
      {"empty payload", "01 7f000001 0035 0000 0d0a", "", ""},
      {"any two bytes after the length", "01 7f000001 0035 0001 ffff 41", "A", ""},
      {"name", "03 01 61 0035 0001 0d0a 42", "B", ""},
      {"unknown type", "05 7f000001 0035 0001 0d0a 42", "", "failed to read address and port"},
      {"bad name", "03 02 2f2f 0035 0001 0d0a 42", "", "failed to read address and port"},
      {"cut in address", "01 7f00", "", "failed to read address and port"},
      {"cut in length", "01 7f000001 0035 00", "", "failed to read payload length"},
      {"cut in crlf", "01 7f000001 0035 0001 0d", "", "failed to read crlf"},
      {"cut in payload", "01 7f000001 0035 0004 0d0a 4142", "", "failed to read payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketReader r(std::make_shared<buf::MultiBufferContainer>(testutil::MbOf({TextOfHex(c.hex)})));
    // Reading through ReadMultiBuffer covers ReadPacket too, and shows that its errors are passed
    // on with their text intact.
    auto mb = io_.Run(r.ReadMultiBuffer());
    if (c.want_error.empty()) {
      ASSERT_TRUE(mb) << mb.error().Message();
      EXPECT_EQ(testutil::Text(*mb), c.want_payload);
      mb->Release();
      continue;
    }
    ASSERT_FALSE(mb);
    const std::string text = mb.error().Message();
    // A joined error puts each message on its own line: first the step that failed, then the
    // cause. Only the first line is compared, so the cause's wording may change.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.want_error) << text;
    EXPECT_NE(text.find('\n'), std::string::npos) << "the cause is joined: " << text;
  }
}

TEST_F(TrojanProtocolTest, ReaderEndsCleanlyBetweenPackets) {
  PacketReader r(std::make_shared<buf::MultiBufferContainer>(
      testutil::MbOf({TextOfHex("01 7f000001 0035 0001 0d0a 41 01 7f000001 0036 0001 0d0a 42")})));
  // Two packets lie back to back in one buffer. The second read succeeds only if the first
  // consumed exactly its own 12 bytes.
  auto a = io_.Run(r.ReadPacket());
  auto b = io_.Run(r.ReadPacket());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(testutil::Text(a->payload) + testutil::Text(b->payload), "AB");
  // The ports differ, 0x35 and 0x36, so a source left over from the first packet would show.
  EXPECT_EQ(b->source.port, net::Port(0x36));
  auto end = io_.Run(r.ReadPacket());
  ASSERT_FALSE(end);
  // The end of the stream is reported as a failure to read the address, but the joined error still
  // matches Eof, which lets a caller recognise it.
  EXPECT_TRUE(errors::Is(end.error(), errors::Eof())) << end.error().Message();
}

}  // namespace
}  // namespace quarl::trojan
