// A Hysteria 2 node reached through the realm on loopback: the inbound registers with an
// in-process rendezvous, the outbound asks it to connect, both punch, and a flow's bytes come back
// through the server's echo over QUIC on the punched sockets.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "common/buf/multi_buffer.h"
#include "common/pipe/link.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "hysteria/extras/realm/fake_transport.h"
#include "hysteria/extras/realm/records.h"
#include "hysteria/extras/realm/rendezvous_double.h"
#include "hysteria/extras/realm/stun.h"
#include "i/user.h"
#include "proxy/hysteria/inbound.h"
#include "proxy/hysteria/outbound.h"
#include "proxy/hysteria/outbound_config.h"
#include "transport/quic/endpoint/driver.h"
#include "transport/security/tls/test_certs.h"

namespace quarl::hysteria {
namespace {

namespace asio = boost::asio;
namespace ep = quic::endpoint;
using realm::HttpReply;
using realm::HttpRequest;
using realm::testing::FakeBody;

// Tells every asker the address it came from: on loopback that is the address a peer reaches.
asio::awaitable<void> ReflectStun(std::shared_ptr<ep::PacketConn> sock) {
  std::vector<uint8_t> buf(1500);
  for (;;) {
    ep::PeerAddress from;
    auto n = co_await sock->ReadFrom(buf, from);
    if (!n) co_return;
    auto m = realm::DecodeStunMessage(std::span<const uint8_t>(buf.data(), *n));
    if (!m || m->type != realm::kStunBindingRequest) continue;
    auto reply = realm::BuildBindingSuccess(m->transaction_id, realm::Unmapped(from), true);
    co_await sock->WriteTo(reply, from);
  }
}

// A rendezvous in the process: one registered server, whose event stream gets every connect as a
// punch event; a connect is answered once the server has posted its addresses for that attempt.
class Rendezvous final : public realm::HttpTransport {
 public:
  asio::awaitable<Result<HttpReply>> Do(Context ctx, HttpRequest req) override {
    const std::string base = "http://127.0.0.1:9/v1/home";
    const std::string path =
        req.url.substr(0, base.size()) == base ? req.url.substr(base.size()) : "?";
    {
      std::lock_guard lock(mu_);
      log_.push_back(req.method + " " + path);
    }
    if (req.method == "POST" && path.empty())
      co_return Reply(ctx, 200, R"({"session_id":"s-1","ttl":30})");
    if (req.method == "DELETE") co_return Reply(ctx, 204, "");
    if (path == "/heartbeat") co_return Reply(ctx, 200, "{}");
    if (path == "/events") {
      auto body = std::make_shared<FakeBody>(ctx);
      {
        std::lock_guard lock(mu_);
        events_ = body;
      }
      co_return HttpReply{200, Forward(body)};
    }
    if (path == "/connect") {
      auto want = realm::DecodeConnectResponse(req.body);
      if (!want) co_return Reply(ctx, 400, "");
      std::shared_ptr<FakeBody> events;
      {
        std::lock_guard lock(mu_);
        events = events_;
      }
      if (!events) co_return Reply(ctx, 404, "");
      events->Write("event: punch\ndata: " + req.body + "\n\n");
      for (;;) {
        {
          std::lock_guard lock(mu_);
          if (auto it = answers_.find(want->nonce); it != answers_.end()) {
            co_return Reply(ctx, 200,
                            realm::EncodeConnectRequest(it->second, want->nonce, want->obfs));
          }
        }
        if (ctx.Done()) co_return Err(ctx.Err());
        auto wait = answered_.Wait();
        auto done = ctx.Wait();
        using namespace asio::experimental::awaitable_operators;
        co_await (std::move(wait) || std::move(done));
      }
    }
    if (path.rfind("/connects/", 0) == 0) {
      auto got = realm::DecodeConnectResponse(req.body);
      {
        std::lock_guard lock(mu_);
        answers_[path.substr(10)] = got ? got->addresses : std::vector<std::string>{};
      }
      answered_.Signal();
      co_return Reply(ctx, 204, "");
    }
    co_return Reply(ctx, 404, "");
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  struct ForwardBody final : realm::HttpBody {
    std::shared_ptr<FakeBody> b;
    asio::awaitable<Result<size_t>> Read(std::span<char> dst) override {
      co_return co_await b->Read(dst);
    }
    void Close() override { b->Close(); }
  };
  static std::unique_ptr<realm::HttpBody> Forward(std::shared_ptr<FakeBody> b) {
    auto f = std::make_unique<ForwardBody>();
    f->b = std::move(b);
    return f;
  }
  static HttpReply Reply(const Context& ctx, int status, std::string body) {
    auto b = std::make_shared<FakeBody>(ctx);
    b->Write(std::move(body));
    b->End();
    return HttpReply{status, Forward(b)};
  }

  std::mutex mu_;
  std::vector<std::string> log_;
  std::shared_ptr<FakeBody> events_;
  std::map<std::string, std::vector<std::string>> answers_;
  signal::Notifier answered_;
};

class EchoOverRealm final : public i::Handler {
 public:
  asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr rw) override {
    for (;;) {
      auto mb = co_await rw->ReadMultiBuffer();
      if (!mb) {
        co_await rw->CloseWrite();
        co_return Error();
      }
      if (Error e = co_await rw->WriteMultiBuffer(std::move(*mb))) co_return e;
    }
  }
  asio::awaitable<Error> HandlePacketConn(Context, net::Destination, i::PacketStreamPtr) override {
    co_return Error();
  }
};

TEST(HysteriaRealmEndToEndTest, AFlowThroughThePunchedPath) {
  // The client's socket of both families (no IP mode) reaches the IPv4 server through the mapped
  // form of its address.
  struct Round {
    std::string obfs, client_mode, realm;
  };
  for (const Round& round :
       {Round{"", "v4", "plain"}, Round{"realm-obfs", "v4", "obfs"}, Round{"", "", "anyfamily"}}) {
    const std::string& obfs = round.obfs;
    SCOPED_TRACE(round.realm);
    // QUIC's timers (acknowledgements, loss, the close's drain) move with the test's steps.
    clock::ManualTime time;
    testutil::IoThread io;
    auto stun =
        *ep::ListenUdp(io.Executor(), ep::PeerAddress(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(io.Executor(), ReflectStun(stun), asio::detached);
    auto rendezvous = std::make_shared<Rendezvous>();
    const std::string realm_addr = "realm+http://tok@127.0.0.1:9/home?stun=127.0.0.1:" +
                                   std::to_string(stun->LocalAddress().port());

    auto cert = tls::testing::MakeCert({"localhost"});
    InboundConfig ic;
    auto* t = ic.settings.mutable_tls_config()->add_certificates();
    t->set_certificate(cert.cert_pem);
    t->set_key(cert.key_pem);
    if (!obfs.empty()) ic.settings.mutable_obfs()->mutable_salamander()->set_password(obfs);
    ic.tag = "realmServer";
    ic.ex = io.Executor();
    ic.handler = std::make_shared<EchoOverRealm>();
    ic.realm.realm_addr = realm_addr;
    ic.realm.ip_mode = "v4";
    ic.realm_transport = rendezvous;
    auto in = std::make_shared<Inbound>(std::move(ic));
    (void)in->AddUser(std::make_shared<i::ConfiguredUser>("erin", "pw-erin"));
    ASSERT_FALSE(in->Start());
    ASSERT_TRUE(
        testutil::Eventually([&] { return in->GetRealmStatus().active && in->Servers() == 1; }));

    OutboundSettings os;
    os.tag = "hy2-realm";
    os.auth = "pw-erin";
    os.tls.server_name = "localhost";
    os.tls.allow_insecure = true;
    os.salamander_password = obfs;
    os.realm.realm_addr = realm_addr;
    os.realm.ip_mode = round.client_mode;
    os.realm_transport = rendezvous;
    auto made = MakeOutbound(std::move(os));
    ASSERT_TRUE(made) << made.error().Message();
    std::shared_ptr<i::Outbound> out = *made;

    auto [ours, theirs] = pipe::NewLinks(1 << 20, false);
    const size_t kBytes = 200000;
    auto flow = [out, theirs = theirs]() -> asio::awaitable<Error> {
      const net::Destination dst = net::TCPDestination(net::Address::IPv4({127, 0, 0, 1}), 9);
      co_return co_await out->HandleFlow(context::Background(), dst, theirs);
    };
    auto relayed = asio::co_spawn(io.Executor(), flow, asio::use_future);
    auto talk = [ours = ours, kBytes]() -> asio::awaitable<size_t> {
      buf::MultiBuffer mb = testutil::Bytes(kBytes, 'r');
      Error w = co_await ours->WriteMultiBuffer(std::move(mb));
      if (w) co_return 0;
      co_await ours->CloseWrite();
      size_t got = 0;
      for (;;) {
        auto r = co_await ours->ReadMultiBuffer();
        if (!r) break;
        got += static_cast<size_t>(r->Len());
        r->Release();
      }
      co_return got;
    };
    auto got = asio::co_spawn(io.Executor(), talk, asio::use_future);
    ASSERT_TRUE(testutil::AwaitSteps(io, got, std::chrono::milliseconds(1), 20000));
    EXPECT_EQ(got.get(), kBytes);
    ASSERT_TRUE(testutil::AwaitSteps(io, relayed, std::chrono::milliseconds(1), 20000));
    Error e = relayed.get();
    EXPECT_FALSE(e) << e.Message();

    // The client's source is a punched peer with a live connection.
    i::RealmStatus st = in->GetRealmStatus();
    EXPECT_EQ(st.peers, 1);
    auto log = rendezvous->Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "POST /connect"), 1);
    std::static_pointer_cast<HysClient>(out)->Close();
    EXPECT_FALSE(in->Close());
    stun->Close();
    testutil::Advance(io, std::chrono::seconds(2));
  }
}

TEST(HysteriaRealmEndToEndTest, RealmDialFailures) {
  testutil::IoThread io;
  auto stun =
      *ep::ListenUdp(io.Executor(), ep::PeerAddress(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io.Executor(), ReflectStun(stun), asio::detached);
  const std::string stun_param = "?stun=127.0.0.1:" + std::to_string(stun->LocalAddress().port());
  const std::string connect = "POST http://127.0.0.1:9/v1/home/connect";
  struct Case {
    const char* name;
    std::string ip_mode;
    std::string stun;   // the query of the realm address
    std::string reply;  // the connect reply, empty: no request expected
    int status;
    std::string error;  // a part of the flow's error
  };
  const Case cases[] = {
      {"unknown IP mode", "ipv4", stun_param, "", 0,
       "invalid ipMode \"ipv4\" (expected v4, v6, or dual)"},
      {"unparsable server address", "v4", stun_param,
       R"({"addresses":["nope"],"nonce":"00112233445566778899aabbccddeeff","obfs":"x"})", 200,
       "invalid address \"nope\""},
      {"connect refused", "v4", stun_param, R"({"error":"not_found","message":"no server"})", 404,
       "realm server returned 404: not_found: no server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<realm::testing::FakeTransport>();
    if (!c.reply.empty()) transport->On(connect, {c.status, c.reply});
    OutboundSettings os;
    os.tag = "hy2-realm";
    os.auth = "pw";
    os.realm.realm_addr = "realm+http://tok@127.0.0.1:9/home" + c.stun;
    os.realm.ip_mode = c.ip_mode;
    os.realm_transport = transport;
    auto out = *MakeOutbound(std::move(os));
    auto [ours, theirs] = pipe::NewLinks(1 << 16, false);
    auto flow = [out, theirs = theirs]() -> asio::awaitable<Error> {
      const net::Destination dst = net::TCPDestination(net::Address::IPv4({127, 0, 0, 1}), 9);
      co_return co_await out->HandleFlow(context::Background(), dst, theirs);
    };
    Error e = io.Run(flow);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Message().find(c.error), std::string::npos) << e.Message();
    EXPECT_EQ(transport->Count(connect), c.reply.empty() ? 0u : 1u);
    std::static_pointer_cast<HysClient>(out)->Close();
  }
  stun->Close();
}

// The same path with the rendezvous an independent program: the double's HTTP and event stream
// reached by the direct HTTP transport both ends make of the realm address.
TEST(HysteriaRealmEndToEndTest, ThroughTheRendezvousDouble) {
  realm::testing::RendezvousDouble double_;
  if (std::string why = double_.Start(KIVO_REALM_RENDEZVOUS, "double-token"); !why.empty()) {
    GTEST_SKIP() << why;
  }
  // The client's socket of both families (no IP mode) reaches the IPv4 server through the mapped
  // form of its address.
  struct Round {
    std::string obfs, client_mode, realm;
  };
  for (const Round& round :
       {Round{"", "v4", "plain"}, Round{"realm-obfs", "v4", "obfs"}, Round{"", "", "anyfamily"}}) {
    const std::string& obfs = round.obfs;
    SCOPED_TRACE(round.realm);
    clock::ManualTime time;
    testutil::IoThread io;
    auto stun =
        *ep::ListenUdp(io.Executor(), ep::PeerAddress(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(io.Executor(), ReflectStun(stun), asio::detached);
    // A realm of its own per round: the double keeps one server per realm.
    const std::string realm_addr =
        "realm+http://double-token@127.0.0.1:" + std::to_string(double_.Port()) + "/home" +
        round.realm + "?stun=127.0.0.1:" + std::to_string(stun->LocalAddress().port());

    auto cert = tls::testing::MakeCert({"localhost"});
    InboundConfig ic;
    auto* t = ic.settings.mutable_tls_config()->add_certificates();
    t->set_certificate(cert.cert_pem);
    t->set_key(cert.key_pem);
    if (!obfs.empty()) ic.settings.mutable_obfs()->mutable_salamander()->set_password(obfs);
    ic.tag = "realmServer";
    ic.ex = io.Executor();
    ic.handler = std::make_shared<EchoOverRealm>();
    ic.realm.realm_addr = realm_addr;
    ic.realm.ip_mode = "v4";
    auto in = std::make_shared<Inbound>(std::move(ic));
    (void)in->AddUser(std::make_shared<i::ConfiguredUser>("erin", "pw-erin"));
    ASSERT_FALSE(in->Start());
    ASSERT_TRUE(
        testutil::Eventually([&] { return in->GetRealmStatus().active && in->Servers() == 1; },
                             std::chrono::seconds(20)))
        << double_.ReadOutput();

    OutboundSettings os;
    os.tag = "hy2-realm";
    os.auth = "pw-erin";
    os.tls.server_name = "localhost";
    os.tls.allow_insecure = true;
    os.salamander_password = obfs;
    os.realm.realm_addr = realm_addr;
    os.realm.ip_mode = round.client_mode;
    auto made = MakeOutbound(std::move(os));
    ASSERT_TRUE(made) << made.error().Message();
    std::shared_ptr<i::Outbound> out = *made;

    auto [ours, theirs] = pipe::NewLinks(1 << 20, false);
    const size_t kBytes = 300001;
    auto flow = [out, theirs = theirs]() -> asio::awaitable<Error> {
      const net::Destination dst = net::TCPDestination(net::Address::IPv4({127, 0, 0, 1}), 9);
      co_return co_await out->HandleFlow(context::Background(), dst, theirs);
    };
    auto relayed = asio::co_spawn(io.Executor(), flow, asio::use_future);
    // Bytes that differ along the stream, so that a reordered or repeated piece shows.
    std::string sent(kBytes, '\0');
    for (size_t k = 0; k < kBytes; ++k) sent[k] = static_cast<char>((k * 131 + k / 251) & 0xff);
    auto talk = [ours = ours, &sent]() -> asio::awaitable<std::string> {
      buf::MultiBuffer mb = testutil::FromText(sent);
      Error w = co_await ours->WriteMultiBuffer(std::move(mb));
      if (w) co_return "";
      co_await ours->CloseWrite();
      std::string got;
      for (;;) {
        auto r = co_await ours->ReadMultiBuffer();
        if (!r) break;
        got += testutil::Text(*r);
        r->Release();
      }
      co_return got;
    };
    auto got = asio::co_spawn(io.Executor(), talk, asio::use_future);
    ASSERT_TRUE(testutil::AwaitSteps(io, got, std::chrono::milliseconds(1), 30000))
        << double_.ReadOutput();
    const std::string back = got.get();
    EXPECT_EQ(back.size(), kBytes);
    EXPECT_TRUE(back == sent) << "the bytes came back changed";
    ASSERT_TRUE(testutil::AwaitSteps(io, relayed, std::chrono::milliseconds(1), 30000));
    Error e = relayed.get();
    EXPECT_FALSE(e) << e.Message();
    EXPECT_EQ(in->GetRealmStatus().peers, 1);

    std::static_pointer_cast<HysClient>(out)->Close();
    EXPECT_FALSE(in->Close());
    stun->Close();
    testutil::Advance(io, std::chrono::seconds(2));
  }
}

}  // namespace
}  // namespace quarl::hysteria
