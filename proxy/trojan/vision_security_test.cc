#include "proxy/trojan/vision_security.h"

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>

#include <string>

#include "common/buf/rw.h"
#include "common/buf/socket_conn.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "transport/security/tls/config.h"
#include "transport/security/tls/conn.h"
#include "transport/security/tls/test_certs.h"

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

TEST(VisionSecurityTest, DirectCopyOverLibsslReadsTheBytesItTookAheadFirst) {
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

  asio::local::stream_protocol::socket a(io.Context()), b(io.Context());
  asio::local::connect_pair(a, b);
  auto client_raw = std::make_shared<buf::UnixConn>(std::move(a));
  auto server_raw = std::make_shared<buf::UnixConn>(std::move(b));
  auto server = tls::Conn::Server(server_raw, *server_config);
  auto client = tls::Conn::Client(client_raw, *client_config);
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

}  // namespace
}  // namespace quarl::trojan
