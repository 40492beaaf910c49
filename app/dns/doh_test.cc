/*
 * Drives the DNS-over-HTTPS name server end to end against an HTTPS server in the same process
 * whose answers each test scripts. `DohTest::Make` builds both sides: the name server dials
 * through the handler of `ScriptedHttps`, which unpacks the query of each request, records it and
 * sends what the test's function returns. `Ask` starts a query on the I/O threads and gives a
 * future, so the test body and the server's coroutines run at the same time and share the recorded
 * lists under a mutex. `Make` has to come before `Ask`, and the name server has to be closed
 * before the scripted server goes, since the handler holds a plain pointer to it.
 */
#include "app/dns/doh.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/dns/dns_test_doubles.h"
#include "app/dns/ip_to_domain.h"
#include "common/buf/asio_stream.h"
#include "common/buf/multi_buffer.h"
#include "common/clock/clock.h"
#include "common/cnc/connection.h"
#include "common/context/context.h"
#include "common/done/done.h"
#include "common/http2/http2.h"
#include "common/session/session.h"
#include "common/testutil/testutil.h"
#include "i/testing/testing.h"
#include "transport/security/tls/config.h"
#include "transport/security/tls/conn.h"
#include "transport/security/tls/test_certs.h"

namespace quarl::dns {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using testing::ARecord;
using testing::Query;

// The host is the name in the scripted server's certificate. Expected authorities, dial targets
// and error prefixes below spell it out again, so they change together with it.
constexpr char kUrl[] = "https://doh.test/dns-query";

// What the scripted server sends back for one request.
struct Script {
  int status = 200;
  // Raw bytes for the reply body; they need not form a DNS message.
  std::string body;
  // Sends the head and `body`, then never ends the body.
  bool endless = false;
};

// Needs a message that packs, as the result is dereferenced without a check.
std::string Wire(const dnsmsg::Message& m) {
  auto w = dnsmsg::Pack(m);
  return std::string(w->begin(), w->end());
}

// Replies to the first question of `q`, so there must be one when `rcode` is 0. Another `rcode`
// leaves the answers empty and `ip` unused, which is why the name error case can pass `{}`.
dnsmsg::Message Answer(const dnsmsg::Message& q, std::array<uint8_t, 4> ip, uint8_t rcode = 0) {
  dnsmsg::Message r = EmptyReply(q);
  r.header.rcode = rcode;
  if (rcode == 0) r.answers.push_back(ARecord(q.questions.front().name, ip));
  return r;
}

// What the server saw of one request.
struct Seen {
  std::string method, path, authority, content_type, accept;
  // Stays a default message when the request body did not unpack.
  dnsmsg::Message query;
  std::string inbound_tag;
};

// An HTTPS server written for these tests from RFC 8484 and RFC 9113/9112: it takes the
// connections that the DoH client dials through a flow handler, speaks TLS with a certificate
// for doh.test, HTTP/2 or HTTP/1.1 as its ALPN list says, and answers every request by the script.
class ScriptedHttps {
 public:
  using Fn = std::function<Script(const dnsmsg::Message& query)>;

  // `ca` signs the leaf certificate, so whether the handshake succeeds depends on the client
  // trusting that CA. The ALPN list decides which of the two serving coroutines a connection gets.
  ScriptedHttps(const tls::testing::TestCert& ca, std::vector<std::string> alpn, Fn fn)
      : fn_(std::move(fn)) {
    leaf_ = tls::testing::MakeCert({.name = "doh.test"}, &ca);
    tls::TlsConfig server;
    auto* cert = server.add_certificates();
    cert->set_certificate(leaf_.cert_pem);
    cert->set_key(leaf_.key_pem);
    auto config = tls::GetTLSConfig(&server, {tls::WithNextProtocol(std::move(alpn))});
    config_ = *config;
  }
  // Lets the coroutines go on that wait in a silent connection or behind an endless body; nothing
  // else closes `release_`.
  ~ScriptedHttps() { release_.Close(); }

  // The lambda keeps `this` without owning it, so this object must outlive the flows of the name
  // server that was given the handler.
  std::shared_ptr<i::FlowHandler> Handler() {
    return std::make_shared<i::testing::FlowHandlerFunc>(
        [this](Context ctx, net::Destination dst, i::StreamPtr rw) -> asio::awaitable<Error> {
          {
            // The inner block ends the lock before the first `co_await`, so the mutex is not held
            // while the coroutine is suspended, possibly to resume on another thread.
            std::lock_guard l(mu_);
            dials_.push_back(dst);
            tags_.push_back(session::InboundTagFromContext(ctx));
          }
          // This is a plain bool read on an I/O thread, so a test sets it after `Make` and before
          // its first query.
          if (silent) {
            // The client's hello shows that its handshake, and so its limit, has begun.
            auto hello = co_await rw->ReadMultiBuffer();
            hellos_.fetch_add(hello ? 1 : 0);
            (void)co_await release_.Wait();
            co_return Error();
          }
          // Joins both directions of the flow into one connection: what TLS writes goes to `rw`,
          // and what it reads comes from `rw`.
          auto conn =
              cnc::NewConnection({cnc::ConnectionOutputMulti(rw), cnc::ConnectionInputMulti(rw)});
          auto secured = tls::Conn::Server(conn, config_);
          if (Error err = co_await secured->Handshake()) {
            secured->Close();
            co_return err;
          }
          // The protocol is known only after the handshake. Anything other than h2, no protocol at
          // all included, is served as HTTP/1.1.
          if (secured->NegotiatedProtocol() == "h2") {
            auto ex = co_await asio::this_coro::executor;
            http2::Handler h = [this](std::shared_ptr<http2::Stream> st) {
              return ServeH2(this, std::move(st));
            };
            co_await http2::ServeTls(secured, ex, h);
          } else {
            co_await ServeH1(this, secured);
          }
          secured->Close();
          co_return Error();
        });
  }

  // Takes connections and never says a word.
  bool silent = false;
  int Hellos() const { return hellos_.load(); }

  // Returns a copy made under the lock, so a test can look through it while handlers go on
  // recording. `DialList` and `Tags` do the same.
  std::vector<Seen> Requests() {
    std::lock_guard l(mu_);
    return seen_;
  }
  size_t Dials() {
    std::lock_guard l(mu_);
    return dials_.size();
  }
  std::vector<net::Destination> DialList() {
    std::lock_guard l(mu_);
    return dials_;
  }
  std::vector<std::string> Tags() {
    std::lock_guard l(mu_);
    return tags_;
  }

 private:
  // Records before the script runs, so a test can wait for the request to show up even when its
  // answer never ends. The script is called outside the lock and may run for several requests at
  // once, so a function with state of its own has to guard it.
  Script Record(Seen seen) {
    {
      std::lock_guard l(mu_);
      seen_.push_back(seen);
    }
    return fn_(seen.query);
  }

  static asio::awaitable<void> ServeH2(ScriptedHttps* self, std::shared_ptr<http2::Stream> st) {
    const http2::Request& req = st->RequestHead();
    Seen seen;
    seen.method = req.method;
    seen.path = req.path;
    seen.authority = req.authority;
    if (const auto* v = http2::FindHeader(req.headers, "content-type")) seen.content_type = *v;
    if (const auto* v = http2::FindHeader(req.headers, "accept")) seen.accept = *v;
    std::string body;
    // Any failed read ends the loop, be it the end of the body or a broken stream, and what has
    // arrived by then is what gets unpacked.
    for (;;) {
      auto mb = co_await st->ReadMultiBuffer();
      if (!mb) break;
      for (const auto& b : *mb) {
        auto bytes = b.Bytes();
        body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      }
    }
    auto q = dnsmsg::Unpack(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    // A query that does not unpack is no error here: the request is still recorded and the script
    // still chooses the answer.
    if (q) seen.query = *q;
    Script s = self->Record(std::move(seen));
    http2::Response head{s.status, {{"content-type", "application/dns-message"}}};
    if (Error err = co_await st->Respond(std::move(head))) co_return;
    // `Write` tells how many bytes the buffer took, and the next round goes on from there, so a
    // body larger than one buffer leaves in several writes. An empty body skips the loop.
    std::string_view rest = s.body;
    while (!rest.empty()) {
      buf::MultiBuffer out;
      buf::Buffer b = buf::Buffer::New();
      const size_t n = b.Write(std::as_bytes(std::span<const char>(rest.data(), rest.size())));
      rest.remove_prefix(n);
      out.PushBack(std::move(b));
      // The client may drop the stream in the middle of an oversized body; the failed write then
      // just ends this handler.
      if (Error err = co_await st->WriteMultiBuffer(std::move(out))) co_return;
    }
    // Returning to the wait without `CloseWrite` leaves the stream open, so the client sees no end
    // of the body.
    if (s.endless) {
      (void)co_await self->release_.Wait();
      co_return;
    }
    (void)co_await st->CloseWrite();
  }

  // Serves one request after another on the same connection, which is what keep-alive needs. A
  // read error, such as the client closing, ends the loop.
  static asio::awaitable<void> ServeH1(ScriptedHttps* self, std::shared_ptr<buf::Conn> conn) {
    auto ex = co_await asio::this_coro::executor;
    buf::AsioStream stream(ex, conn);
    // Lives outside the loop because a read may take in bytes past the current request, and those
    // belong to the next one.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] =
          co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
      Seen seen;
      seen.method = std::string(req.method_string());
      seen.path = std::string(req.target());
      seen.authority = std::string(req[http::field::host]);
      seen.content_type = std::string(req[http::field::content_type]);
      seen.accept = std::string(req[http::field::accept]);
      auto q = dnsmsg::Unpack(std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(req.body().data()), req.body().size()));
      if (q) seen.query = *q;
      Script s = self->Record(std::move(seen));
      // 11 is how Beast writes HTTP/1.1, in which a connection stays open unless a header says
      // otherwise.
      http::response<http::string_body> resp{static_cast<http::status>(s.status), 11};
      resp.set(http::field::content_type, "application/dns-message");
      resp.body() = s.body;
      resp.prepare_payload();
      // `prepare_payload` has just set the true length, so this must follow it. For the body "abc"
      // the head announces 103 bytes, 3 arrive, and the client waits for the other 100.
      if (s.endless) resp.content_length(s.body.size() + 100);
      auto [wec, wn] =
          co_await http::async_write(stream, resp, asio::as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec) co_return;
      if (s.endless) {
        (void)co_await self->release_.Wait();
        co_return;
      }
    }
  }

  Fn fn_;
  tls::testing::TestCert leaf_;
  std::shared_ptr<tls::Config> config_;
  done::Instance release_;
  std::atomic<int> hellos_{0};
  // Guards `seen_`, `dials_` and `tags_`.
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<net::Destination> dials_;
  std::vector<std::string> tags_;
};

Script Reply(const dnsmsg::Message& m) { return {200, Wire(m)}; }

class DohTest : public ::testing::Test {
 protected:
  // Replaces both servers. `server_ca` signs only the scripted server's certificate while the
  // client goes on trusting `ca_` alone, so passing another CA gives a certificate that cannot be
  // verified. When a test calls this again, it first closes the old name server, whose handler
  // points into the object replaced here.
  void Make(ScriptedHttps::Fn fn, std::vector<std::string> alpn = {"h2", "http/1.1"},
            const tls::testing::TestCert* server_ca = nullptr, std::string url = kUrl,
            net::Address client_ip = {}) {
    https_ = std::make_unique<ScriptedHttps>(server_ca ? *server_ca : ca_, std::move(alpn),
                                             std::move(fn));
    tls::TlsConfig client;
    client.add_root_cas(ca_.cert_pem);
    // With the system's roots off, the outcome does not depend on what the test machine trusts.
    client.set_disable_system_root(true);
    auto cfg = tls::GetTLSConfig(&client);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    DoHNameServerOption o;
    o.name = "doh-server";
    o.url = std::move(url);
    o.handler = https_->Handler();
    o.ip_to_domain = map_;
    o.tls = *cfg;
    o.client_ip = client_ip;
    server_ = NewDoHNameServer(std::move(o));
  }
  // The order matters: closing the name server ends its connections while the object their handler
  // points to still exists, and the last step lets the remaining coroutines finish. `server_` may
  // be null, as the table test resets it itself.
  void TearDown() override {
    if (server_) server_->Close();
    https_.reset();
    io_.RunUntilIdle();
  }
  // Each query gets its own strand, so several can be in flight at once.
  std::future<Result<dnsmsg::Message>> Ask(dnsmsg::Message q, bool tcp = false,
                                           Context ctx = context::Background()) {
    auto f = testutil::Start(io_.NewStrand(), server_->HandleQuery(ctx, std::move(q), tcp));
    return f;
  }

  // Declared first and so destroyed last, after the servers and the map that its coroutines use.
  testutil::IoThread io_{2};
  tls::testing::TestCert ca_ = tls::testing::MakeCert({.name = "Test DoH CA", .ca = true});
  std::shared_ptr<IPToDomain> map_ = std::make_shared<IPToDomain>();
  std::unique_ptr<ScriptedHttps> https_;
  std::shared_ptr<DoHNameServer> server_;
};

TEST_F(DohTest, PostsTheQueryAndCachesTheAnswer) {
  Make([](const dnsmsg::Message& q) { return Reply(Answer(q, {192, 0, 2, 9})); });
  auto r = Ask(Query("a.test.", dnsmsg::kTypeA, 4242)).get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->header.id, 4242);
  ASSERT_EQ(r->answers.size(), 1u);
  EXPECT_EQ(std::get<dnsmsg::A>(r->answers[0].data).ip, (std::array<uint8_t, 4>{192, 0, 2, 9}));
  auto seen = https_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/dns-query");
  EXPECT_EQ(seen[0].authority, "doh.test");
  EXPECT_EQ(seen[0].content_type, "application/dns-message");
  EXPECT_EQ(seen[0].accept, "application/dns-message");
  EXPECT_EQ(seen[0].query.header.id, 4242);  // the asker's identifier goes unchanged
  // The connection was a flow to the URL's host on port 443, under the server's name.
  EXPECT_EQ(https_->DialList(), std::vector<net::Destination>{
                                    net::TCPDestination(net::Address::Domain("doh.test"), 443)});
  EXPECT_EQ(https_->Tags(), std::vector<std::string>{"doh-server"});
  // The address is recorded with the URL as its resolver.
  EXPECT_EQ(map_->GetDomain(net::Address::IPv4({192, 0, 2, 9})),
            std::vector<std::string>{"a.test"});

  // The same question again is answered from the cache, with the second asker's identifier; the
  // tcp flag changes nothing.
  auto again = Ask(Query("a.test.", dnsmsg::kTypeA, 77), true).get();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->header.id, 77);
  EXPECT_EQ(again->answers.size(), 1u);
  // The count is still 1, which shows that the second query never went out.
  EXPECT_EQ(https_->Requests().size(), 1u);
}

TEST_F(DohTest, ParallelQueriesShareOneHttp2Connection) {
  Make([](const dnsmsg::Message& q) { return Reply(Answer(q, {192, 0, 2, 1})); });
  std::vector<std::future<Result<dnsmsg::Message>>> all;
  // Different names keep the cache from answering any of the 20, and all are started before the
  // first result is awaited.
  for (int i = 0; i < 20; ++i) {
    all.push_back(Ask(Query("n" + std::to_string(i) + ".test.", dnsmsg::kTypeA)));
  }
  for (auto& f : all) {
    auto r = f.get();
    EXPECT_TRUE(r) << r.error().Message();
  }
  EXPECT_EQ(https_->Requests().size(), 20u);
  // A query that comes while the first dial is under way has to wait for that connection instead
  // of opening another.
  EXPECT_EQ(https_->Dials(), 1u);
  EXPECT_EQ(server_->HttpClient().Connections(), 1u);
}

TEST_F(DohTest, Http11WhenTheServerDoesNotTakeHttp2) {
  Make([](const dnsmsg::Message& q) { return Reply(Answer(q, {192, 0, 2, 3})); }, {"http/1.1"});
  // The second name differs from the first so that it misses the cache and needs the connection.
  // Each query is finished before the next starts, because an HTTP/1.1 connection carries one
  // request at a time and overlapping queries could dial again.
  for (const char* name : {"one.test.", "two.test."}) {
    auto r = Ask(Query(name, dnsmsg::kTypeA)).get();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->answers.size(), 1u);
  }
  auto seen = https_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].content_type, "application/dns-message");
  EXPECT_EQ(seen[1].accept, "application/dns-message");
  EXPECT_EQ(seen[1].authority, "doh.test");
  // Kept alive: the second request reused the first connection.
  EXPECT_EQ(https_->Dials(), 1u);
  EXPECT_EQ(server_->HttpClient().IdleConnections(), 1u);
}

TEST_F(DohTest, CertificateOfAnotherCaFailsTheHandshake) {
  // The certificate still names doh.test, so its signer is the only thing wrong with it.
  tls::testing::TestCert other = tls::testing::MakeCert({.name = "Other CA", .ca = true});
  Make([](const dnsmsg::Message& q) { return Reply(Answer(q, {192, 0, 2, 3})); }, {"h2"}, &other);
  auto r = Ask(Query("a.test.", dnsmsg::kTypeA)).get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("Post \"https://doh.test/dns-query\": "))
      << r.error().Message();
  EXPECT_NE(r.error().Message().find("certificate"), std::string::npos) << r.error().Message();
  // The failure comes before the request is sent, so the query is not disclosed to a server that
  // did not prove its name.
  EXPECT_TRUE(https_->Requests().empty());
}

// The hostile and failing answers: each one fails the query, leaving nothing in the cache or the
// IP-to-domain map, or is handed out uncached.
TEST_F(DohTest, BadAnswersTable) {
  struct Case {
    std::string name;
    std::function<Script(const dnsmsg::Message&)> script;
    std::string error;  // a part of the error; empty: the reply is handed out
    // Runs the case on manual time, up to the exchange limit.
    bool advance_to_limit = false;
    bool in_map = false;  // the reply's address is recorded
  };
  const std::vector<Case> cases = {
      {"status 500, its body a valid answer never decoded",
       [](const dnsmsg::Message& q) {
         return Script{500, Wire(Answer(q, {192, 0, 2, 66}))};
       },
       "DOH server returned code 500"},
      {"status 503, empty body",
       [](const dnsmsg::Message&) {
         return Script{503, ""};
       },
       "DOH server returned code 503"},
      {"a body of 70,000 bytes",
       [](const dnsmsg::Message&) {
         // 4,465 bytes more than the limit of 65,535.
         return Script{200, std::string(70000, 'x')};
       },
       "doh response body exceeds 65535 bytes"},
      {"a body that never ends",
       [](const dnsmsg::Message&) {
         // The third value sets `endless`, so nothing but the exchange limit can end this request.
         return Script{200, "abc", true};
       },
       "context deadline exceeded", true},
      {"a reply for another question",
       [](const dnsmsg::Message&) {
         return Reply(Answer(Query("other.test.", dnsmsg::kTypeA), {192, 0, 2, 66}));
       },
       "DOH response answers another question"},
      {"a reply of another type",
       [](const dnsmsg::Message& q) {
         // The name stays right and only the type in the question changes, from A to AAAA, so a
         // check of the name alone would let this through.
         dnsmsg::Message r = Answer(q, {192, 0, 2, 66});
         r.questions.front().type = dnsmsg::kTypeAAAA;
         return Reply(r);
       },
       "DOH response answers another question"},
      {"an empty body",
       [](const dnsmsg::Message&) {
         return Script{200, ""};
       },
       "failed to unpack DOH response: "},
      {"bytes that are no DNS message",
       [](const dnsmsg::Message&) {
         // The first 12 bytes serve as the header, whose record counts then read 65,535 each with
         // only 28 bytes left to hold them.
         return Script{200, std::string(40, '\xff')};
       },
       "failed to unpack DOH response: "},
      {"a truncated reply",
       [](const dnsmsg::Message& q) {
         // No error is expected and `in_map` is true: a truncated reply reaches the asker and the
         // map, but not the cache.
         dnsmsg::Message r = Answer(q, {192, 0, 2, 66});
         r.header.truncated = true;
         return Reply(r);
       },
       "", false, true},
      {"a name error",
       [](const dnsmsg::Message& q) { return Reply(Answer(q, {}, dnsmsg::kRcodeNameError)); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both protocols run every case, as each has its own way to mark the end of a body and so to
    // exceed or never reach it.
    for (const auto& alpn : {std::vector<std::string>{"h2"}, {"http/1.1"}}) {
      SCOPED_TRACE(alpn.front());
      // Made before `Make`, so that the timers of this round are set on the manual clock, and gone
      // at the end of the round, so that the other cases run on real time.
      std::optional<clock::ManualTime> manual;
      if (c.advance_to_limit) manual.emplace();
      // `Make` hands the map to the new name server, so the fresh one has to be in place first.
      map_ = std::make_shared<IPToDomain>();
      Make(c.script, alpn);
      auto f = Ask(Query("bad.test.", dnsmsg::kTypeA));
      if (c.advance_to_limit) {
        // Wait for the request to reach the server, then run the clock to the exchange limit.
        ASSERT_TRUE(testutil::Eventually([&] { return !https_->Requests().empty(); }));
        ASSERT_EQ(https_->Requests().size(), 1u);
        // One second short of the 60 s limit. `RunUntilIdle` lets a timer that fired too early
        // finish its work, so that the check for a pending future would catch it; the next second
        // then reaches the limit.
        testutil::Advance(io_, 59s);
        io_.RunUntilIdle();
        EXPECT_FALSE(testutil::Ready(f));
        testutil::Advance(io_, 1s);
      }
      auto r = f.get();
      if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().Message();
      } else {
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
      }
      // Holds for the replies handed out too: neither a truncated reply nor a name error is
      // cached.
      EXPECT_EQ(server_->Cache()->Size(), 0u);
      // A failed query leaves nothing in the map; a reply handed out is recorded as it is.
      EXPECT_EQ(map_->GetDomain(net::Address::IPv4({192, 0, 2, 66})).empty(), !c.in_map);
      // The same order as in `TearDown`, done within the round so that its flows end while its
      // manual clock still exists.
      server_->Close();
      server_.reset();
      https_.reset();
      io_.RunUntilIdle();
    }
  }
}

TEST_F(DohTest, ClientSubnetGoesInEveryQuerySent) {
  Make(
      [](const dnsmsg::Message& q) {
        return Reply(Answer(q, {192, 0, 2, 1}));
      },
      {"h2"}, nullptr, kUrl, net::Address::IPv4({198, 51, 100, 7}));
  ASSERT_TRUE(Ask(Query("a.test.", dnsmsg::kTypeA)).get());
  auto seen = https_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& add = seen[0].query.additionals;
  // The client's subnet travels as an EDNS option, and those sit in an OPT record among the
  // additionals. Only the presence of the record is checked, not the address in it.
  EXPECT_TRUE(std::any_of(add.begin(), add.end(),
                          [](const dnsmsg::RR& rr) { return rr.type == dnsmsg::kTypeOPT; }));
}

TEST_F(DohTest, QueryAndUrlErrors) {
  Make([](const dnsmsg::Message& q) { return Reply(Answer(q, {192, 0, 2, 1})); });
  // A default message has no question. The name server refuses it in its own words, without the
  // "Post" prefix of a transport error.
  dnsmsg::Message none;
  auto r = Ask(none).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid dns query");

  struct UrlCase {
    std::string url, error;
  };
  // A bad URL does not keep the name server from being made; the error comes with the query. Port
  // 99999 is past the highest port, 65535.
  const std::vector<UrlCase> urls = {
      {"doh.test/dns-query", "missing protocol scheme"},
      {"ftp://doh.test/dns-query", "unsupported protocol scheme \"ftp\""},
      {"https://doh.test:99999/dns-query", "invalid port"},
      {"https:///dns-query", "no Host in request URL"},
  };
  for (const auto& c : urls) {
    SCOPED_TRACE(c.url);
    // Ends the server of the round before, since `Make` is about to replace the object its handler
    // points to.
    server_->Close();
    Make(
        [](const dnsmsg::Message& q) {
          return Reply(Answer(q, {192, 0, 2, 1}));
        },
        {"h2"}, nullptr, c.url);
    auto got = Ask(Query("a.test.", dnsmsg::kTypeA)).get();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
    // The URL is refused before anything is dialled.
    EXPECT_EQ(https_->Dials(), 0u);
  }
}

TEST_F(DohTest, IdleConnectionsCloseAfterTheIdleLimit) {
  // Set up before the connection exists, so that its idle time is counted on this clock.
  clock::ManualTime manual;
  Make([](const dnsmsg::Message& q) { return Reply(Answer(q, {192, 0, 2, 1})); }, {"http/1.1"});
  ASSERT_TRUE(Ask(Query("a.test.", dnsmsg::kTypeA)).get());
  EXPECT_EQ(server_->HttpClient().IdleConnections(), 1u);
  // The limit is 90 s and counts as reached at exactly 90: the sweep at 89 s keeps the connection,
  // the one a second later closes it.
  testutil::Advance(io_, 89s);
  server_->HttpClient().CloseIdle();
  EXPECT_EQ(server_->HttpClient().IdleConnections(), 1u);
  testutil::Advance(io_, 1s);
  server_->HttpClient().CloseIdle();
  EXPECT_EQ(server_->HttpClient().Connections(), 0u);
}

TEST_F(DohTest, SilentServerFailsTheHandshakeAtItsLimit) {
  clock::ManualTime manual;
  Make([](const dnsmsg::Message& q) { return Reply(Answer(q, {192, 0, 2, 1})); });
  https_->silent = true;
  auto f = Ask(Query("a.test.", dnsmsg::kTypeA));
  ASSERT_TRUE(testutil::Eventually([&] { return https_->Hellos() != 0; }));
  ASSERT_EQ(https_->Hellos(), 1);
  // The handshake has 30 s, less than the 60 s of the whole exchange, so its own limit fires
  // first: still pending at 29 s, failed at 30 s.
  testutil::Advance(io_, 29s);
  io_.RunUntilIdle();
  EXPECT_FALSE(testutil::Ready(f));
  testutil::Advance(io_, 1s);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "Post \"https://doh.test/dns-query\": net/http: TLS handshake timeout");
  // A connection that failed its handshake must not stay in the pool, where a later query could
  // pick it up.
  EXPECT_EQ(server_->HttpClient().Connections(), 0u);
}

TEST(DecodeDohReplyTest, QuestionsCompareWithoutCase) {
  auto q = Query("MiXeD.test.", dnsmsg::kTypeA);
  // Both spellings mix their case differently, so the names match only when letters are compared
  // without it.
  dnsmsg::Message r = EmptyReply(Query("mixed.TEST.", dnsmsg::kTypeA));
  auto w = dnsmsg::Pack(r);
  auto got = DecodeDohReply(q, *w);
  EXPECT_TRUE(got) << got.error().Message();
  // A well-formed reply with an empty question section: having nothing to compare counts as a
  // mismatch, not as a match.
  dnsmsg::Message no_question;
  no_question.header.response = true;
  w = dnsmsg::Pack(no_question);
  got = DecodeDohReply(q, *w);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "DOH response answers another question");
}

}  // namespace
}  // namespace quarl::dns
