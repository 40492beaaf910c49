#include "proxy/trojan/vision_security.h"

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>

#include <string>

#include "common/buf/reader.h"
#include "common/buf/rw.h"
#include "common/buf/socket_conn.h"
#include "common/pipe/link.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "proxy/trojan/client.h"
#include "transport/security/tls/config.h"
#include "transport/security/tls/conn.h"
#include "transport/security/tls/test_certs.h"
#include "transport/security/tls13/config.h"
#include "transport/security/tls13/conn.h"

namespace quarl::trojan {
namespace {

namespace asio = boost::asio;
namespace pb = kivo::transport::security::tls;

std::string Frame(uint8_t flags, const std::string& content) {
  return std::string(1, char(flags)) + char(content.size() >> 8) + char(content.size() & 0xFF) +
         std::string(2, '\0') + content;
}

// A server that answers the handshake, sends two frames in one record (the second the last, with
// direct copy) and then writes raw bytes on the socket beneath its TLS layer at once, so that the
// client's TLS layer takes them from the socket together with that record.
asio::awaitable<Error> Serve(std::shared_ptr<tls::Conn> tls, std::shared_ptr<buf::Conn> raw,
                             std::string raw_bytes) {
  if (Error e = co_await tls->Handshake()) co_return e;
  const std::string frames = Frame(0x00, "first-") + Frame(0x88, "last-");
  auto w = co_await tls->Write(testutil::BytesOf(frames));
  if (!w) co_return w.error();
  auto r = co_await raw->Write(testutil::BytesOf(raw_bytes));
  if (!r) co_return r.error();
  co_return co_await raw->CloseWrite();
}

TEST(VisionSecurityTest, DirectCopyReadsTheBytesTheTlsClientTookAheadFirst) {
  testutil::IoThread io;
  using tls::testing::MakeCert;
  const tls::testing::TestCert ca = MakeCert({.name = "Test Root", .ca = true});
  const tls::testing::TestCert leaf = MakeCert({.name = "a.test"}, &ca);
  pb::TlsConfig server_pb;
  auto* cert = server_pb.add_certificates();
  cert->set_certificate(leaf.cert_pem);
  cert->set_key(leaf.key_pem);
  pb::TlsConfig client_pb;
  client_pb.set_disable_system_root(true);
  client_pb.add_root_cas(ca.cert_pem);
  client_pb.set_server_name("a.test");
  auto server_config = tls::GetTLSConfig(&server_pb);
  auto client_config = tls::GetTLSConfig(&client_pb);
  ASSERT_TRUE(server_config && client_config);

  // Raw bytes of several buffers' worth, so the hand-over spans buffers too.
  std::string raw_bytes;
  for (int i = 0; raw_bytes.size() < 30000; ++i) raw_bytes += "raw-" + std::to_string(i) + ";";

  // The libssl client and the own TLS 1.3 client, each against the libssl server.
  tls13::ClientConfig own_config;
  own_config.server_name = "a.test";
  own_config.insecure_skip_verify = true;
  auto own = std::make_shared<const tls13::ClientConfig>(std::move(own_config));
  for (const bool libssl : {true, false}) {
    SCOPED_TRACE(libssl ? "libssl client" : "own TLS 1.3 client");
    asio::local::stream_protocol::socket a(io.Context()), b(io.Context());
    asio::local::connect_pair(a, b);
    auto client_raw = std::make_shared<buf::UnixConn>(std::move(a));
    auto server_raw = std::make_shared<buf::UnixConn>(std::move(b));
    auto server = tls::Conn::Server(server_raw, *server_config);
    std::shared_ptr<security::SecureConn> client;
    if (libssl) {
      client = tls::Conn::Client(client_raw, *client_config);
    } else {
      client = tls13::Conn::Client(client_raw, own);
    }
    auto served = testutil::Start(io.NewStrand(), Serve(server, server_raw, raw_bytes));
    // The client waits for all of it to be sent before it reads the records.
    ASSERT_FALSE(io.Run(client->Handshake()));
    ASSERT_FALSE(served.get());

    vision::VConn v(context::Background(), client, 0, VisionSecurityLayers());
    std::string got;
    Error end;
    for (;;) {
      auto mb = io.Run(v.ReadMultiBuffer());
      if (!mb) {
        end = mb.error();
        break;
      }
      got += testutil::Text(*mb);
      mb->Release();
    }
    EXPECT_TRUE(errors::Is(end, errors::Eof())) << end.Message();
    EXPECT_TRUE(v.ReadsDirect());
    EXPECT_EQ(got, "first-last-" + raw_bytes);
  }
}

// The server of a Trojan flow with Vision, as far as this test needs it: it reads the request
// header and the client's first frame, answers with a frame that reports a TLS 1.3 ServerHello,
// then its last frame with direct copy, and then writes raw bytes beneath its TLS layer. What the
// client sent is handed back through `seen`.
asio::awaitable<Error> ServeVision(std::shared_ptr<tls::Conn> tls, std::shared_ptr<buf::Conn> raw,
                                   std::shared_ptr<std::string> seen) {
  if (Error e = co_await tls->Handshake()) co_return e;
  std::string header(76, '\0');
  if (Error e = co_await buf::ReadFull(*tls, std::as_writable_bytes(std::span(header)))) {
    co_return e;
  }
  std::array<std::byte, 5> h;
  if (Error e = co_await buf::ReadFull(*tls, h)) co_return e;
  const size_t content = size_t(h[1]) << 8 | size_t(h[2]);
  const size_t padding = size_t(h[3]) << 8 | size_t(h[4]);
  std::string body(content + padding, '\0');
  if (Error e = co_await buf::ReadFull(*tls, std::as_writable_bytes(std::span(body)))) {
    co_return e;
  }
  *seen = header + std::string(1, char(h[0])) + body.substr(0, content);
  const std::string frames = Frame(0x30, "server-hello;") + Frame(0x88, "last;");
  auto w = co_await tls->Write(testutil::BytesOf(frames));
  if (!w) co_return w.error();
  auto r = co_await raw->Write(testutil::BytesOf("raw-records"));
  if (!r) co_return r.error();
  co_return co_await raw->CloseWrite();
}

// Dials the one TLS client connection the test made.
class OneConnDialer final : public i::Dialer {
 public:
  explicit OneConnDialer(std::shared_ptr<buf::Conn> conn) : conn_(std::move(conn)) {}
  asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context, net::Destination) override {
    co_return conn_;
  }

 private:
  std::shared_ptr<buf::Conn> conn_;
};

class FixedUser final : public i::User {
 public:
  std::string Uid() const override { return {}; }
  std::string Secret() const override { return "password"; }
  std::shared_ptr<std::atomic<uint64_t>> Counter() const override { return nullptr; }
};

TEST(VisionSecurityTest, FlowWithVisionSwitchesToTheSocketBeneathTls) {
  testutil::IoThread io;
  using tls::testing::MakeCert;
  const tls::testing::TestCert ca = MakeCert({.name = "Test Root", .ca = true});
  const tls::testing::TestCert leaf = MakeCert({.name = "a.test"}, &ca);
  pb::TlsConfig server_pb;
  auto* cert = server_pb.add_certificates();
  cert->set_certificate(leaf.cert_pem);
  cert->set_key(leaf.key_pem);
  pb::TlsConfig client_pb;
  client_pb.set_disable_system_root(true);
  client_pb.add_root_cas(ca.cert_pem);
  client_pb.set_server_name("a.test");
  auto server_config = tls::GetTLSConfig(&server_pb);
  auto client_config = tls::GetTLSConfig(&client_pb);
  ASSERT_TRUE(server_config && client_config);

  asio::local::stream_protocol::socket a(io.Context()), b(io.Context());
  asio::local::connect_pair(a, b);
  auto server_raw = std::make_shared<buf::UnixConn>(std::move(b));
  auto server = tls::Conn::Server(server_raw, *server_config);
  auto seen = std::make_shared<std::string>();
  auto served = testutil::Start(io.NewStrand(), ServeVision(server, server_raw, seen));

  auto client = std::make_shared<Client>(ClientSettings{
      net::Address::IPv4({127, 0, 0, 1}), nullptr, NewMemoryAccount(std::make_shared<FixedUser>()),
      std::make_shared<OneConnDialer>(
          tls::Conn::Client(std::make_shared<buf::UnixConn>(std::move(a)), *client_config)),
      true});
  auto [user_end, client_end] = pipe::NewLinks(1 << 20, false);
  const std::string client_hello =
      std::string("\x16\x03\x01\x00\x20\x01", 6) + std::string(0x1F, 'h');
  ASSERT_FALSE(io.Run(user_end->WriteMultiBuffer(testutil::MbOf({client_hello}))));
  auto done = testutil::Start(
      io.NewStrand(),
      client->HandleFlow(context::Background(),
                         net::TCPDestination(net::Address::Domain("example.com"), 443),
                         client_end));
  ASSERT_FALSE(served.get());
  // The key, CR LF, command, the name and port, the zeros that say Vision; then a frame of the
  // ClientHello with the TLS flag.
  const std::string want_header = "d63dc919e201d7bc4c825630d2cf25fdc93d4b2f0d46706d29038d01\r\n" +
                                  std::string("\x01\x03\x0b", 3) + "example.com" +
                                  std::string("\x01\xbb\x00\x00", 4);
  EXPECT_EQ(*seen, want_header + "\x40" + client_hello);

  std::string got;
  for (;;) {
    auto mb = io.Run(user_end->ReadMultiBuffer());
    if (!mb) break;
    got += testutil::Text(*mb);
    mb->Release();
  }
  EXPECT_EQ(got, "server-hello;last;raw-records");
  user_end->Close();
  done.get();
}

}  // namespace
}  // namespace quarl::trojan
