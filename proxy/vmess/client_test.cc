#include "proxy/vmess/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/clock/clock.h"
#include "common/log/log.h"
#include "common/pipe/link.h"
#include "common/protocol/server_picker.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "common/udp/link.h"
#include "proxy/testing/link_dialer.h"
#include "proxy/vmess/account.h"
#include "proxy/vmess/encoding.h"
#include "proxy/vmess/testing.h"

namespace quarl::vmess {
namespace {

using proxytest::LinkDialer;
using proxytest::ServerEnd;

namespace asio = boost::asio;
using testing::Bytes;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ST = protocol::SecurityType;
using kivo::proxy::vmess::SecurityType_AES128_GCM;
using kivo::proxy::vmess::SecurityType_CHACHA20_POLY1305;
using kivo::proxy::vmess::SecurityType_LEGACY;
using kivo::proxy::vmess::SecurityType_NONE;
using kivo::proxy::vmess::SecurityType_ZERO;

const uuid::UUID kUser = uuid::StringToUUID("27848739-7e62-4138-9fd3-098a63964b6b");
constexpr int64_t kNow = 1766000000;
constexpr uint8_t kFill = 0x20;  // every random byte: P = 0, fixed keys

const net::Destination kServer =
    net::TCPDestination(net::Address::IPv4({192, 0, 2, 7}), net::Port(10086));
const net::Destination kTarget =
    net::TCPDestination(net::Address::Domain("example.org"), net::Port(80));

class ClientTest : public testutil::IoThreadTest {
 protected:
  std::shared_ptr<Client> NewClient(ST security, uint16_t alter = 0) {
    account_ = NewAccountOfID(kUser, alter, security);
    picker_ = std::make_shared<protocol::RoundRobinServerPicker>();
    picker_->AddServer(std::make_shared<protocol::ServerSpec>(kServer, account_));
    ClientSettings s;
    s.server_picker = picker_;
    s.dialer = dialer_;
    s.entropy = testing::FixedEntropy(kFill, kNow);
    s.env = EnvSettings{};
    return std::make_shared<Client>(std::move(s));
  }
  // The session a peer would reconstruct: the same randomness gives the same keys and bytes.
  std::shared_ptr<ClientSession> Mirror(bool aead) {
    return *ClientSession::New(aead, protocol::DefaultIDHash, 1,
                               testing::FixedEntropy(kFill, kNow));
  }
  protocol::RequestHeader RequestOf(const net::Destination& dst) {
    Client probe([this] {
      ClientSettings s;
      s.server_picker = picker_;
      s.dialer = dialer_;
      s.entropy = testing::FixedEntropy(kFill, kNow);
      s.env = EnvSettings{};
      return s;
    }());
    return probe.Prepare(dst, account_)->request;
  }
  std::optional<ServerEnd> WaitDial() { return dialer_->WaitDial(); }
  // Reads the request header off the server end and returns the reader of what follows.
  std::shared_ptr<buf::BufferedReader> ReadHeader(ServerEnd& end, const Bytes& want) {
    auto in = std::make_shared<buf::BufferedReader>(end.link);
    std::string got(want.size(), '\0');
    EXPECT_FALSE(io.Run(in->ReadFull(std::as_writable_bytes(std::span(got)))));
    EXPECT_EQ(testing::Hex(testing::BytesOf(got)), testing::Hex(want)) << "request header";
    return in;
  }
  // Writes a response header (with `command` data when given) and the body parts.
  void Respond(ServerEnd& end, ClientSession& m, const protocol::RequestHeader& r,
               const std::vector<std::string>& parts, const Bytes& command = {},
               bool close = true) {
    Bytes head =
        testing::ResponsePlain(m.ResponseHeaderByte(), 0, command.empty() ? 0 : 1, command);
    std::shared_ptr<crypto::StreamCipher> legacy;
    if (m.IsAEAD()) {
      head = testing::SealResponseHeader(m.ResponseBodyKey(), m.ResponseBodyIV(), head);
    } else {
      legacy = testing::CfbEncrypter(m.ResponseBodyKey(), m.ResponseBodyIV());
      auto b = std::as_writable_bytes(std::span(head));
      legacy->XORKeyStream(b, b);
    }
    auto out = std::make_shared<buf::BufferedWriter>(end.link);
    ASSERT_FALSE(io.Run(out->SetBuffered(false)));
    ASSERT_TRUE(io.Run(out->Write(std::as_bytes(std::span(head)))));
    auto w = NewBodyWriter(r, m.ResponseKeys(), out, legacy);
    ASSERT_TRUE(w);
    for (const auto& p : parts) {
      ASSERT_FALSE(io.Run((*w)->WriteMultiBuffer(testutil::FromText(p))));
    }
    if (r.option.Has(kOptionChunkStream)) {
      ASSERT_FALSE(io.Run((*w)->WriteMultiBuffer(buf::MultiBuffer())));
    }
    if (close) {
      ASSERT_FALSE(io.Run(end.link->CloseWrite()));
    }
  }
  std::string ReadBody(buf::Reader& r) {
    std::string got;
    for (;;) {
      auto mb = io.Run(r.ReadMultiBuffer());
      if (!mb) break;
      got += testutil::Text(*mb);
      mb->Release();
    }
    return got;
  }

  std::shared_ptr<LinkDialer> dialer_ = std::make_shared<LinkDialer>();
  std::shared_ptr<const MemoryAccount> account_;
  std::shared_ptr<protocol::RoundRobinServerPicker> picker_;
};

TEST_F(ClientTest, FlowCarriesBothWaysForEverySecurity) {
  struct Case {
    ST security;
    uint16_t alter;
  };
  for (const Case& c : std::vector<Case>{{SecurityType_AES128_GCM, 0},
                                         {SecurityType_CHACHA20_POLY1305, 0},
                                         {SecurityType_NONE, 0},
                                         {SecurityType_ZERO, 0},
                                         {SecurityType_LEGACY, 4}}) {
    SCOPED_TRACE(int(c.security));
    auto client = NewClient(c.security, c.alter);
    const bool aead = c.alter == 0;
    auto [user_end, client_end] = pipe::NewLinks(1 << 22, false);
    ASSERT_FALSE(io.Run(user_end->WriteMultiBuffer(testutil::MbOf({"GET / HTTP/1.0\r\n\r\n"}))));
    auto done = testutil::Start(io.NewStrand(),
                                client->HandleFlow(context::Background(), kTarget, client_end));
    auto server = WaitDial();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->dst, kServer);

    const protocol::RequestHeader r = RequestOf(kTarget);
    auto mirror = Mirror(aead);
    auto header = mirror->EncodeRequestHeaderBytes(r);
    ASSERT_TRUE(header);
    Bytes want = header->wire;
    if (!aead) want.resize(16);  // the legacy auth hash takes one of the alternative ids
    auto in = std::make_shared<buf::BufferedReader>(server->link);
    std::string got_header(header->wire.size(), '\0');
    ASSERT_FALSE(io.Run(in->ReadFull(std::as_writable_bytes(std::span(got_header)))));
    if (aead) {
      EXPECT_EQ(testing::Hex(testing::BytesOf(got_header)), testing::Hex(want));
    } else {
      EXPECT_EQ(got_header.substr(16), testing::Str(std::span(header->wire).subspan(16)));
    }
    EXPECT_EQ(server->writes->load(), 1) << "header and first data in one write";

    auto body = NewBodyReader(context::Background(), r, mirror->RequestKeys(), in);
    ASSERT_TRUE(body);
    ASSERT_FALSE(io.Run(user_end->CloseWrite()));
    EXPECT_EQ(ReadBody(**body), "GET / HTTP/1.0\r\n\r\n");

    Respond(*server, *mirror, r, {"HTTP/1.0 200 OK\r\n\r\n", std::string(30000, 'b')});
    EXPECT_EQ(ReadBody(*user_end), "HTTP/1.0 200 OK\r\n\r\n" + std::string(30000, 'b'));
    Error err = done.get();
    EXPECT_FALSE(err) << err.Message();
  }
}

TEST_F(ClientTest, DamagedResponseEndsTheFlowWithItsText) {
  struct Case {
    const char* name;
    int damage_at;  // byte of the response flipped; -1: the first body chunk
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {"length", 2, "Failed To Decrypt Length"},
           {"header", 20, "Failed To Decrypt Payload"},
           {"chunk", -1, "rightToLeft failed, "},
       }) {
    SCOPED_TRACE(c.name);
    auto client = NewClient(SecurityType_AES128_GCM);
    auto [user_end, client_end] = pipe::NewLinks(1 << 22, false);
    auto done = testutil::Start(io.NewStrand(),
                                client->HandleFlow(context::Background(), kTarget, client_end));
    auto server = WaitDial();
    ASSERT_TRUE(server);
    const protocol::RequestHeader r = RequestOf(kTarget);
    auto mirror = Mirror(true);
    // The whole response is built on a side link, damaged, then handed over.
    auto [side_a, side_b] = pipe::NewLinks(1 << 22, false);
    ServerEnd side{kServer, side_a, nullptr};
    Respond(side, *mirror, r, {"payload that will not arrive"}, {}, false);
    side_a->Close();
    std::string wire;
    for (;;) {
      auto mb = io.Run(side_b->ReadMultiBuffer());
      if (!mb) break;
      wire += testutil::Text(*mb);
      mb->Release();
    }
    const size_t at = c.damage_at >= 0 ? size_t(c.damage_at) : 18 + 4 + 16 + 3;
    wire[at] ^= 0x01;
    ASSERT_FALSE(io.Run(server->link->WriteMultiBuffer(testutil::FromText(wire))));
    ASSERT_FALSE(io.Run(server->link->CloseWrite()));
    Error err = done.get();
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr(c.text));
    if (c.damage_at >= 0) {
      // The drain's report comes first, joined with the header's error.
      EXPECT_THAT(err.Message(), StartsWith("failed to read header, unable to drain connection"));
    }
    auto mb = io.Run(user_end->ReadMultiBufferTimeout(std::chrono::milliseconds(0)));
    EXPECT_TRUE(!mb || mb->IsEmpty()) << "data of a damaged response reached the user";
    if (mb) mb->Release();
    server->link->Close();
    user_end->Close();
    client_end->Close();
  }
}

TEST_F(ClientTest, TargetWithoutAddressIsRefusedAfterTheDial) {
  auto client = NewClient(SecurityType_AES128_GCM);
  auto [user_end, client_end] = pipe::NewLinks(1 << 20, false);
  Error err = io.Run(client->HandleFlow(context::Background(), net::Destination{}, client_end));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "target not specified");
  EXPECT_TRUE(dialer_->Next().has_value());
  dialer_->fail = true;
  err = io.Run(client->HandleFlow(context::Background(), kTarget, client_end));
  EXPECT_THAT(err.Message(), StartsWith("failed to find an available destination, "));
}

TEST_F(ClientTest, PrepareChoosesCommandAndHeaderForm) {
  NewClient(SecurityType_AES128_GCM);
  Client client([this] {
    ClientSettings s;
    s.server_picker = picker_;
    s.dialer = dialer_;
    s.env = EnvSettings{};
    return s;
  }());
  auto mux = net::TCPDestination(net::Address::Domain("v1.mux.cool"), net::Port(9527));
  EXPECT_EQ(client.Prepare(mux, account_)->request.command, protocol::RequestCommand::Mux);
  mux.network = net::Network::UDP;
  EXPECT_EQ(client.Prepare(mux, account_)->request.command, protocol::RequestCommand::Mux);
  EXPECT_EQ(
      client
          .Prepare(net::UDPDestination(net::Address::IPv4({8, 8, 8, 8}), net::Port(53)), account_)
          ->request.command,
      protocol::RequestCommand::UDP);
  EXPECT_TRUE(client.Prepare(kTarget, account_)->session->IsAEAD());
  EXPECT_FALSE(client.Prepare(kTarget, NewAccountOfID(kUser, 2, SecurityType_AES128_GCM))
                   ->session->IsAEAD());
  Client forced([this] {
    ClientSettings s;
    s.server_picker = picker_;
    s.dialer = dialer_;
    s.env = EnvSettings{.aead_disabled = true};
    return s;
  }());
  EXPECT_FALSE(forced.Prepare(kTarget, account_)->session->IsAEAD());
  Client padded([this] {
    ClientSettings s;
    s.server_picker = picker_;
    s.dialer = dialer_;
    s.env = EnvSettings{.padding = true};
    return s;
  }());
  EXPECT_EQ(
      padded.Prepare(kTarget, NewAccountOfID(kUser, 0, SecurityType_NONE))->request.option.Value(),
      0x0D);
}

TEST_F(ClientTest, SwitchAccountKeepsSecurityAndExpiresAfterValidMin) {
  clock::ManualTime manual;
  log::Capture logs(log::Level::kInfo, {.format = log::Format::kConsole});
  auto client = NewClient(SecurityType_CHACHA20_POLY1305);
  auto [user_end, client_end] = pipe::NewLinks(1 << 22, false);
  ASSERT_FALSE(io.Run(user_end->WriteMultiBuffer(testutil::MbOf({"ping"}))));
  auto done = testutil::Start(io.NewStrand(),
                              client->HandleFlow(context::Background(), kTarget, client_end));
  auto server = WaitDial();
  ASSERT_TRUE(server);
  ASSERT_FALSE(io.Run(user_end->CloseWrite()));
  const protocol::RequestHeader r = RequestOf(kTarget);
  auto mirror = Mirror(true);
  Respond(*server, *mirror, r, {"ok"},
          testing::SwitchAccountData("", 20000, Bytes(16, 0x5A), 0, 0, 3));
  EXPECT_EQ(ReadBody(*user_end), "ok");
  Error err = done.get();
  EXPECT_FALSE(err) << err.Message();

  // Round robin over the configured server and the announced one (the server's own address).
  std::vector<net::Destination> picked;
  std::shared_ptr<const protocol::Account> announced;
  for (int i = 0; i < 2; ++i) {
    auto s = picker_->PickServer();
    picked.push_back(s->Destination());
    if (s->Destination().port.Value() == 20000) announced = s->GetProtocolSetting();
  }
  EXPECT_THAT(picked, ::testing::UnorderedElementsAre(
                          kServer, net::TCPDestination(kServer.address, net::Port(20000))));
  ASSERT_TRUE(announced);
  const auto* a = dynamic_cast<const MemoryAccount*>(announced.get());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Security(), SecurityType_CHACHA20_POLY1305) << "never lowered to LEGACY";
  // The announcement is logged at INFO with where it points, never with the id it carries.
  int announcements = 0;
  for (const auto& line : logs.Lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("5a5a5a5a"))) << line;
    if (line.find("vmess server announced another server") == std::string::npos) continue;
    ++announcements;
    EXPECT_THAT(line, HasSubstr(" INF "));
    EXPECT_THAT(line, HasSubstr("host=" + kServer.address.String()));
    EXPECT_THAT(line, HasSubstr("port=20000"));
  }
  EXPECT_EQ(announcements, 1);

  testutil::Advance(io, std::chrono::minutes(3) - std::chrono::seconds(1));
  int announced_picks = 0;
  for (int i = 0; i < 4; ++i)
    announced_picks += picker_->PickServer()->Destination().port.Value() == 20000;
  EXPECT_EQ(announced_picks, 2);
  testutil::Advance(io, std::chrono::seconds(2));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(picker_->PickServer()->Destination(), kServer);
}

TEST_F(ClientTest, ProxyDialSendsHeaderWithInitialDataAndReadsLazily) {
  auto client = NewClient(SecurityType_AES128_GCM);
  auto conn = io.Run(client->ProxyDial(context::Background(), kTarget, testutil::MbOf({"first"})));
  ASSERT_TRUE(conn) << conn.error().Message();
  auto server = dialer_->Next();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->writes->load(), 1);
  const protocol::RequestHeader r = RequestOf(kTarget);
  auto mirror = Mirror(true);
  auto in = ReadHeader(*server, mirror->EncodeRequestHeaderBytes(r)->wire);
  ASSERT_FALSE(io.Run((*conn)->WriteMultiBuffer(testutil::MbOf({" second"}))));
  ASSERT_FALSE(io.Run((*conn)->CloseWrite()));
  auto body = NewBodyReader(context::Background(), r, mirror->RequestKeys(), in);
  EXPECT_EQ(ReadBody(**body), "first second");
  Respond(*server, *mirror, r, {"answer"});
  EXPECT_EQ(ReadBody(**conn), "answer");
  EXPECT_FALSE((*conn)->Close());
}

TEST_F(ClientTest, DialWithInitialDataIsAByteStream) {
  auto client = NewClient(SecurityType_LEGACY);
  auto conn =
      io.Run(client->DialWithInitialData(context::Background(), kTarget, testutil::BytesOf("hi")));
  ASSERT_TRUE(conn) << conn.error().Message();
  auto server = dialer_->Next();
  ASSERT_TRUE(server);
  const protocol::RequestHeader r = RequestOf(kTarget);
  auto mirror = Mirror(true);
  auto in = ReadHeader(*server, mirror->EncodeRequestHeaderBytes(r)->wire);
  ASSERT_FALSE(io.Run((*conn)->CloseWrite()));
  auto body = NewBodyReader(context::Background(), r, mirror->RequestKeys(), in);
  EXPECT_EQ(ReadBody(**body), "hi");
  Respond(*server, *mirror, r, {"there"});
  std::string got;
  std::array<std::byte, 64> tmp;
  for (;;) {
    auto n = io.Run((*conn)->Read(tmp));
    if (!n) break;
    got.append(reinterpret_cast<const char*>(tmp.data()), *n);
  }
  EXPECT_EQ(got, "there");
  (*conn)->Close();
}

TEST_F(ClientTest, HeaderLeavesAloneAfterTenMillisecondsWithoutData) {
  clock::ManualTime manual;
  auto client = NewClient(SecurityType_AES128_GCM);
  auto [user_end, client_end] = pipe::NewLinks(1 << 20, false);
  auto done = testutil::Start(io.NewStrand(),
                              client->HandleFlow(context::Background(), kTarget, client_end));
  auto server = WaitDial();
  ASSERT_TRUE(server);
  testutil::Advance(io, std::chrono::milliseconds(9));
  io.Drain();
  EXPECT_EQ(server->writes->load(), 0);
  testutil::Advance(io, std::chrono::milliseconds(1));
  const protocol::RequestHeader r = RequestOf(kTarget);
  auto mirror = Mirror(true);
  auto in = ReadHeader(*server, mirror->EncodeRequestHeaderBytes(r)->wire);
  EXPECT_EQ(server->writes->load(), 1) << "the header alone";
  ASSERT_FALSE(io.Run(user_end->WriteMultiBuffer(testutil::MbOf({"late"}))));
  ASSERT_FALSE(io.Run(user_end->CloseWrite()));
  auto body = NewBodyReader(context::Background(), r, mirror->RequestKeys(), in);
  EXPECT_EQ(ReadBody(**body), "late");
  server->link->Close();
  user_end->Close();
  EXPECT_TRUE(done.get());
}

// A packet connection whose session is already over; it notes whether it was closed.
class EndedConn final : public udp::UdpConn {
 public:
  asio::awaitable<Result<udp::Packet>> ReadPacket() override {
    co_return Err(errors::New("session over"));
  }
  asio::awaitable<Error> WritePacket(udp::Packet) override { co_return Error(); }
  Error Close() override {
    closed = true;
    return Error();
  }
  bool closed = false;
};

TEST_F(ClientTest, UdpSessionsGoThroughThePacketConnectionOfTheClient) {
  NewClient(SecurityType_AES128_GCM);
  std::shared_ptr<i::FlowHandler> seen;
  auto ended = std::make_shared<EndedConn>();
  ClientSettings s;
  s.server_picker = picker_;
  s.dialer = dialer_;
  s.env = EnvSettings{};
  s.packet_conn = [&](task::Executor, Context, std::shared_ptr<i::FlowHandler> h) {
    seen = std::move(h);
    return std::shared_ptr<udp::UdpConn>(ended);
  };
  auto client = std::make_shared<Client>(std::move(s));
  auto [a, b] = udp::NewLink(16);
  Error err = io.Run(client->HandlePacketConn(context::Background(), net::Destination{}, a));
  EXPECT_TRUE(err);
  EXPECT_EQ(seen.get(), static_cast<i::FlowHandler*>(client.get()));
  EXPECT_TRUE(ended->closed);
  seen.reset();

  ClientSettings bare;
  bare.server_picker = picker_;
  bare.dialer = dialer_;
  bare.env = EnvSettings{};
  auto without = std::make_shared<Client>(std::move(bare));
  auto conn = io.Run(without->ListenPacket(context::Background(), net::Destination{}));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "vmess: UDP sessions are not available");
}

}  // namespace
}  // namespace quarl::vmess
