#include "transport/protocols/websocket/frames.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <thread>

#include "common/testutil/testutil.h"
#include "transport/http1/test_peer.h"
#include "transport/listener/listen.h"
#include "transport/listener/test_util.h"
#include "transport/protocols/websocket/close_status.h"
#include "transport/protocols/websocket/conn.h"
#include "transport/protocols/websocket/websocket.h"

namespace quarl::websocket {
namespace {

namespace asio = boost::asio;
namespace bws = boost::beast::websocket;
using http1::testing::LoopbackDialer;
using http1::testing::RawPeer;

std::span<const std::byte> B(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}
std::string S(const std::vector<char>& v) { return std::string(v.begin(), v.end()); }

TEST(WebsocketFrames, ParseHeader) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: parses, or is short when `len` is -1
    int64_t len;
    size_t size;
    uint8_t opcode;
    bool fin;
    bool masked;
  };
  for (const Case& c : {
           Case{"empty", "", "", -1, 0, 0, false, false},
           Case{"one byte", "\x82", "", -1, 0, 0, false, false},
           Case{"binary", std::string("\x82\x05", 2), "", 5, 2, 2, true, false},
           Case{"continuation", std::string("\x00\x00", 2), "", 0, 2, 0, false, false},
           Case{"16-bit length", std::string("\x02\x7e\x10\x00", 4), "", 4096, 4, 2, false, false},
           Case{"16-bit length cut", std::string("\x02\x7e\x10", 3), "", -1, 0, 0, false, false},
           Case{"64-bit length", std::string("\x82\x7f\0\0\0\0\0\x01\0\0", 10), "", 65536, 10, 2,
                true, false},
           Case{"masked", std::string("\x82\x85\x01\x02\x03\x04", 6), "", 5, 6, 2, true, true},
           Case{"masked key cut", std::string("\x82\x85\x01\x02\x03", 5), "", -1, 0, 0, false,
                false},
           Case{"ping", std::string("\x89\x7d", 2), "", 125, 2, 9, true, false},
           Case{"reserved bit", std::string("\xc2\x00", 2),
                "websocket: reserved bits set in a frame", 0, 0, 0, false, false},
           Case{"unknown opcode", std::string("\x83\x00", 2), "websocket: unknown opcode 3", 0, 0,
                0, false, false},
           Case{"long ping", std::string("\x89\x7e\x00\x7e", 4), "websocket: bad control frame", 0,
                0, 0, false, false},
           Case{"fragmented close", std::string("\x08\x00", 2), "websocket: bad control frame", 0,
                0, 0, false, false},
           Case{"length top bit", std::string("\x82\x7f\x80\0\0\0\0\0\0\0", 10),
                "websocket: frame length out of range", 0, 0, 0, false, false},
       }) {
    auto h = ParseHeader(B(c.bytes));
    if (!c.error.empty()) {
      ASSERT_FALSE(h.has_value()) << c.name;
      EXPECT_EQ(h.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(h.has_value()) << c.name << ": " << h.error().Message();
    if (c.len < 0) {
      EXPECT_FALSE(h->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(h->has_value()) << c.name;
    const FrameHeader& f = **h;
    EXPECT_EQ(f.len, static_cast<uint64_t>(c.len)) << c.name;
    EXPECT_EQ(f.size, c.size) << c.name;
    EXPECT_EQ(f.opcode, c.opcode) << c.name;
    EXPECT_EQ(f.fin, c.fin) << c.name;
    EXPECT_EQ(f.masked, c.masked) << c.name;
  }
}

// Every length form, masked and not, reads back as written; a mask applied in pieces is the mask
// applied whole.
TEST(WebsocketFrames, AppendFrameReadsBack) {
  MaskKeys keys;
  for (size_t len : {size_t(0), size_t(1), size_t(125), size_t(126), size_t(4096), size_t(65535),
                     size_t(65536), size_t(70001)}) {
    for (bool masked : {false, true}) {
      std::string payload(len, '\0');
      for (size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(i * 7 + 3);
      std::vector<char> out;
      AppendFrame(out, kBinary, true, B(payload), masked ? &keys : nullptr);
      auto h = ParseHeader(std::as_bytes(std::span(out)));
      ASSERT_TRUE(h.has_value() && h->has_value()) << len;
      const FrameHeader& f = **h;
      EXPECT_EQ(f.len, len);
      EXPECT_EQ(f.masked, masked);
      EXPECT_EQ(f.size + len, out.size());
      std::string body(out.begin() + static_cast<ptrdiff_t>(f.size), out.end());
      if (masked) {
        std::span<std::byte> bytes = std::as_writable_bytes(std::span(body.data(), body.size()));
        size_t off = 0;
        for (size_t at = 0; at < bytes.size();) {
          size_t n = std::min<size_t>(bytes.size() - at, at % 11 + 1);
          off = MaskBytes(bytes.subspan(at, n), f.key, off);
          at += n;
        }
        if (len >= 16) {
          EXPECT_NE(S(out).substr(f.size), payload);
        }
      }
      EXPECT_TRUE(body == payload) << len << (masked ? " masked" : "");
    }
  }
}

class WebsocketFramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = std::make_shared<transport::Config>();
    WebsocketConfig c;
    c.set_path("/ws");
    config->protocol = std::make_shared<WebsocketConfig>(c);
    auto l = io_.Run(transport::Listen(transport::testing::Loopback(), config));
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    listener_ = *l;
  }
  void TearDown() override {
    if (listener_) listener_->Close();
  }
  // A raw client past the handshake, and the server's connection.
  std::shared_ptr<buf::Conn> Handshake(RawPeer& peer) {
    peer.Connect(listener_->Addr().port.Value());
    peer.Send(
        "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    EXPECT_TRUE(peer.ReadHead().starts_with("HTTP/1.1 101"));
    auto server = io_.Run(listener_->Accept());
    EXPECT_TRUE(server.has_value());
    return server.has_value() ? *server : nullptr;
  }
  // A client frame with the all-zero key, which leaves the payload as it is.
  static std::string ClientFrame(uint8_t b0, std::string_view payload) {
    std::string f(1, static_cast<char>(b0));
    f += static_cast<char>(0x80 | payload.size());
    f += std::string(4, '\0');
    f += payload;
    return f;
  }

  testutil::IoThread io_;
  std::shared_ptr<i::NetListener> listener_;
};

// A server's message of 10000 bytes goes in frames of 4096, 4096 and 1808: binary, then
// continuations, FIN on the last, unmasked.
TEST_F(WebsocketFramingTest, MessageFrames) {
  RawPeer peer;
  auto server = Handshake(peer);
  ASSERT_TRUE(server);
  std::string data(10000, 'x');
  ASSERT_TRUE(io_.Run(server->Write(B(data))).has_value());
  EXPECT_EQ(peer.ReadN(4), std::string("\x02\x7e\x10\x00", 4));
  EXPECT_EQ(peer.ReadN(4096), data.substr(0, 4096));
  EXPECT_EQ(peer.ReadN(4), std::string("\x00\x7e\x10\x00", 4));
  EXPECT_EQ(peer.ReadN(4096), data.substr(0, 4096));
  EXPECT_EQ(peer.ReadN(4), std::string("\x80\x7e\x07\x10", 4));
  EXPECT_EQ(peer.ReadN(1808), data.substr(0, 1808));
  // An empty write is one empty binary message.
  ASSERT_TRUE(io_.Run(server->Write({})).has_value());
  EXPECT_EQ(peer.ReadN(2), std::string("\x82\x00", 2));
}

// Frames that arrived together come out of one buffer read, across messages, fragments, empty
// frames and a ping (answered with its payload); a read never waits once it holds data.
TEST_F(WebsocketFramingTest, OneReadTakesEveryFrameThere) {
  RawPeer peer;
  auto server = Handshake(peer);
  ASSERT_TRUE(server);
  auto reader = std::dynamic_pointer_cast<buf::Reader>(server);
  ASSERT_TRUE(reader);
  peer.Send(ClientFrame(0x82, "one") + ClientFrame(0x02, "tw") + ClientFrame(0x00, "") +
            ClientFrame(0x89, "hi") + ClientFrame(0x80, "o") + ClientFrame(0x82, "") +
            ClientFrame(0x82, "three") +
            // a frame whose payload has not all arrived
            std::string("\x82\x85\0\0\0\0fo", 8));
  std::string got;
  int reads = 0;
  while (got.size() < 13) {
    ++reads;
    auto mb = io_.Run(reader->ReadMultiBuffer());
    ASSERT_TRUE(mb.has_value()) << mb.error().Message();
    for (const auto& b : *mb)
      got += std::string(reinterpret_cast<const char*>(b.Bytes().data()), b.Bytes().size());
    mb->Release();
  }
  EXPECT_EQ(got, "onetwothreefo");
  // One send arrives whole on loopback; a second read is allowed for a machine under load.
  EXPECT_LE(reads, 2);
  EXPECT_EQ(peer.ReadN(4), std::string("\x8a\x02hi", 4));
  peer.Send("ur");
  EXPECT_EQ(io_.Run(transport::testing::ReadN(*server, 2)), "ur");
}

// A close from the peer is answered with its status and ends reads with it; so does a close
// without a status (reported as 1005, answered with 1000). Frames against the protocol fail reads
// with their error.
TEST_F(WebsocketFramingTest, PeerCloseAndBadFrames) {
  struct Case {
    std::string name;
    std::string frames;
    int close_code;  // 0: not a close
    std::string answer;
    std::string error;
  };
  for (const Case& c : {
           Case{"close 1001", ClientFrame(0x88, "\x03\xe9"), 1001, "\x88\x02\x03\xe9", ""},
           Case{"close without status", ClientFrame(0x88, ""), 1005, "\x88\x02\x03\xe8", ""},
           Case{"unmasked", std::string("\x82\x01x", 3), 0, "",
                "websocket: unmasked frame from the client"},
           Case{"continuation first", ClientFrame(0x80, "x"), 0, "",
                "websocket: continuation frame without a message"},
           Case{"message inside a message", ClientFrame(0x02, "x") + ClientFrame(0x82, "y"), 0, "",
                "websocket: a new message inside a fragmented one"},
           Case{"reserved opcode", ClientFrame(0x85, "x"), 0, "", "websocket: unknown opcode 5"},
       }) {
    RawPeer peer;
    auto server = Handshake(peer);
    ASSERT_TRUE(server) << c.name;
    peer.Send(c.frames);
    std::string data;
    Result<size_t> r = 0;
    std::array<std::byte, 64> b;
    while ((r = io_.Run(server->Read(b)))) {
      data.append(reinterpret_cast<const char*>(b.data()), *r);
    }
    EXPECT_LE(data.size(), 1u) << c.name;
    if (c.close_code != 0) {
      const CloseStatus* st = errors::As<CloseStatus>(r.error());
      ASSERT_NE(st, nullptr) << c.name << ": " << r.error().Message();
      EXPECT_EQ(st->code, c.close_code) << c.name;
      EXPECT_EQ(peer.ReadAll(), c.answer) << c.name;
      // Writes after the close are refused, and a close sends nothing more.
      EXPECT_FALSE(io_.Run(server->Write(B("late"))).has_value()) << c.name;
    } else {
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
    // The error stays.
    auto again = io_.Run(server->Read(b));
    ASSERT_FALSE(again.has_value()) << c.name;
    EXPECT_EQ(again.error().Message(), r.error().Message()) << c.name;
    server->Close();
  }
}

// Beast's own WebSocket (another implementation of the same framing) against the dialer: the
// client's masked fragments reach it whole, a ping is answered, a single 100 KB frame and a
// fragmented message are read across, and its close is answered so that its close completes.
TEST_F(WebsocketFramingTest, AgainstBeastServer) {
  asio::io_context sio;
  asio::ip::tcp::acceptor acceptor(sio, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = acceptor.local_endpoint().port();
  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + 1);
  std::string server_got;
  bool pong_seen = false;
  std::string close_error = "not closed";
  std::string after;
  std::thread server([&] {
    asio::ip::tcp::socket sock(sio);
    acceptor.accept(sock);
    bws::stream<asio::ip::tcp::socket> ws(std::move(sock));
    ws.accept();
    ws.binary(true);
    ws.control_callback([&](bws::frame_type kind, boost::beast::string_view payload) {
      if (kind == bws::frame_type::pong && payload == "p1") pong_seen = true;
    });
    boost::beast::flat_buffer fb;
    ws.read(fb);
    server_got = boost::beast::buffers_to_string(fb.data());
    ws.ping("p1");
    ws.auto_fragment(false);
    ws.write(asio::buffer(big));
    ws.auto_fragment(true);
    ws.write_buffer_bytes(1000);
    ws.write(asio::buffer(big.data(), 2500));
    // The pong comes before the message the dialer sends once it has read everything.
    fb.clear();
    ws.read(fb);
    after = boost::beast::buffers_to_string(fb.data());
    boost::system::error_code ec;
    ws.close(bws::close_code::going_away, ec);
    close_error = ec.message();
  });
  auto socket = std::make_shared<LoopbackDialer>();
  WebsocketConfig c;
  c.set_path("/");
  Dialer dialer(c, nullptr, socket);
  auto conn = io_.Run(dialer.Dial(Context(), transport::testing::Loopback(port)));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  std::shared_ptr<buf::Conn> cn = *conn;
  ASSERT_TRUE(io_.Run(cn->Write(B(big.substr(0, 9000)))).has_value());
  EXPECT_TRUE(io_.Run(transport::testing::ReadN(*cn, big.size())) == big);
  EXPECT_TRUE(io_.Run(transport::testing::ReadN(*cn, 2500)) == big.substr(0, 2500));
  ASSERT_TRUE(io_.Run(cn->Write(B("after"))).has_value());
  std::array<std::byte, 16> b;
  auto r = io_.Run(cn->Read(b));
  ASSERT_FALSE(r.has_value());
  const CloseStatus* st = errors::As<CloseStatus>(r.error());
  ASSERT_NE(st, nullptr) << r.error().Message();
  EXPECT_EQ(st->code, 1001);
  server.join();
  EXPECT_TRUE(server_got == big.substr(0, 9000));
  EXPECT_TRUE(pong_seen);
  EXPECT_EQ(after, "after");
  EXPECT_EQ(close_error, "Success");
}

}  // namespace
}  // namespace quarl::websocket
