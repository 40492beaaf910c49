/*
 * Exercises both downloaders against fake outbounds instead of a network. `RecordingServer`
 * answers with a fixed response and keeps what it was asked, `SilentServer` hears the client and
 * stalls until its context ends, and `OneRouter` records the destinations it is asked to route.
 * The tests run the coroutines on a `testutil::IoThread` and check handler order, routing, the
 * body limit and the two time limits. The time test moves a manual clock, so it does not wait out
 * the real 15 and 60 seconds.
 */
#include "app/subscription/downloader/downloader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "app/util/test_peers.h"
#include "common/log/log.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "i/router.h"
#include "i/testing/testing.h"

namespace quarl::downloader {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using util::testing::CannedHttpHandler;

// Plays an HTTP server on every flow and remembers the request heads it read.
class RecordingServer final : public i::Outbound {
 public:
  explicit RecordingServer(std::string response, std::string tag = "recording")
      : response_(std::move(response)), tag_(std::move(tag)) {}
  boost::asio::awaitable<Error> HandleFlow(Context, net::Destination dst,
                                           i::StreamPtr rw) override {
    std::string head;
    // A request head may arrive in several pieces, so reading goes on until the blank line that
    // ends it.
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto mb = co_await rw->ReadMultiBuffer();
      if (!mb) co_return mb.error();
      head += testutil::Text(*mb);
    }
    {
      // The head is stored before the answer is written, so a test that has its response also
      // finds the request recorded.
      std::lock_guard lock(mu_);
      heads_.push_back(head);
      dsts_.push_back(dst);
    }
    co_return co_await rw->WriteMultiBuffer(testutil::FromText(response_));
  }
  boost::asio::awaitable<Error> HandlePacketConn(Context, net::Destination,
                                                 i::PacketStreamPtr) override {
    co_return errors::New("no packets");
  }
  const std::string& Tag() const override { return tag_; }
  // Returns a copy made under the lock, so the caller can inspect it while other flows are still
  // being recorded.
  std::vector<std::string> Heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }
  std::vector<net::Destination> Dsts() {
    std::lock_guard lock(mu_);
    return dsts_;
  }

 private:
  std::string response_;
  std::string tag_;
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::vector<net::Destination> dsts_;
};

// Reads what the client sends first (a request head, a TLS hello) and then never answers.
class SilentServer final : public i::Outbound {
 public:
  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination,
                                           i::StreamPtr rw) override {
    auto mb = co_await rw->ReadMultiBuffer();
    if (!mb) co_return mb.error();
    // Counted only after the client's first bytes have arrived; the time test uses this as the
    // sign that the request is under way.
    heard_++;
    // Holds the flow open without answering until the context ends, so it is the client's own
    // limit that ends the download.
    co_await ctx.Wait();
    co_return ctx.Err();
  }
  boost::asio::awaitable<Error> HandlePacketConn(Context, net::Destination,
                                                 i::PacketStreamPtr) override {
    co_return errors::New("no packets");
  }
  const std::string& Tag() const override { return tag_; }
  std::atomic<int> heard_{0};

 private:
  std::string tag_ = "silent";
};

// A router that hands every session to one outbound and remembers what it was asked.
class OneRouter final : public i::Router {
 public:
  explicit OneRouter(i::OutboundPtr out) : out_(std::move(out)) {}
  boost::asio::awaitable<Result<i::OutboundPtr>> PickHandler(Context,
                                                             session::Info& info) override {
    // Recorded before the null check, so a session refused with "no route" still counts as asked.
    asked_.push_back(info.target);
    if (!out_) co_return Err(errors::New("no route"));
    co_return out_;
  }
  // `Downloader` picks through `PickHandler` alone, so an empty pick is enough here.
  boost::asio::awaitable<Pick> PickHandlerWithData(Context, session::Info&,
                                                   i::SessionStream) override {
    co_return Pick{};
  }
  std::vector<net::Destination> asked_;

 private:
  i::OutboundPtr out_;
};

// Covers both directions of the case change, one-letter parts, where the letter after each hyphen
// is raised, and the empty name, which stays empty.
TEST(CanonicalHeaderNameTest, Cases) {
  EXPECT_EQ(CanonicalHeaderName("user-agent"), "User-Agent");
  EXPECT_EQ(CanonicalHeaderName("USER-AGENT"), "User-Agent");
  EXPECT_EQ(CanonicalHeaderName("x-a-b"), "X-A-B");
  EXPECT_EQ(CanonicalHeaderName(""), "");
}

TEST(Downloader0Test, HandlersInOrder) {
  testutil::IoThread io;
  auto failing = std::make_shared<i::testing::LinkOutbound>("broken");
  failing->SetFailure(errors::New("connection refused"));
  auto not_found = std::make_shared<RecordingServer>(
      "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nSubscription-Userinfo: u=1\r\n\r\nnope",
      "second");
  // An empty list fails before any client is made, so the https URL is never contacted.
  Downloader0 none({});
  auto r = io.Run(none.Download(Context(), "https://p.test/s", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no handlers");

  // The first handler refuses and the second answers 404. The download must move past the refusal
  // but stop at the 404, because only a failed request, not an error status, sends it to the next
  // handler.
  Downloader0 two({failing, not_found});
  r = io.Run(two.Download(Context(), "http://p.test/s?flag=kivo", {{"user-agent", "d2ave-core"}}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 404) << "an error status is still a completed download";
  EXPECT_FALSE(r->Ok());
  EXPECT_EQ(r->body, "nope");
  // The server sent "Subscription-Userinfo"; the lower-case lookup shows that names are compared
  // without regard to case.
  EXPECT_EQ(r->Header("subscription-userinfo"), "u=1");
  ASSERT_EQ(not_found->Heads().size(), 1u);
  const std::string head = not_found->Heads()[0];
  EXPECT_THAT(head, HasSubstr("GET /s?flag=kivo HTTP/1.1\r\n"));
  EXPECT_THAT(head, HasSubstr("User-Agent: d2ave-core\r\n"));
  // The search is case-sensitive, so the lower-case "kivo" in the query does not match.
  EXPECT_EQ(head.find("Kivo"), std::string::npos) << "the given agent replaces the default";

  // The same failing handler twice: the list runs out, and the error is the general one, not
  // "connection refused".
  Downloader0 all_broken({failing, failing});
  r = io.Run(all_broken.Download(Context(), "http://p.test/s", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "all handlers failed");
}

TEST(DownloaderTest, RoutesByTheHostAndPort) {
  testutil::IoThread io;
  // The routing is what is checked: the picked handler refuses at once.
  auto server = std::make_shared<i::testing::LinkOutbound>("picked");
  server->SetFailure(errors::New("refused"));
  // The port comes from the URL when it is given, as 8080, and otherwise from the scheme: 443 for
  // https and 80 for http. The last case checks that an IP literal reaches the router as that
  // address.
  struct Case {
    const char* url;
    std::string host;
    uint16_t port;
  } cases[] = {
      {"http://sub.example:8080/x", "sub.example", 8080},
      {"https://sub.example/x", "sub.example", 443},
      {"http://192.0.2.7/x", "192.0.2.7", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto router = std::make_shared<OneRouter>(server);
    Downloader d(router);
    auto r = io.Run(d.Download(Context(), c.url, {}));
    ASSERT_FALSE(r);
    // `server` is shared by the cases, so its calls add up: index 0 expects 1 and index 2 expects
    // 3. The router is new for each case and so expects a single question.
    EXPECT_EQ(server->Calls(), static_cast<int>(&c - cases) + 1);
    ASSERT_EQ(router->asked_.size(), 1u);
    EXPECT_EQ(router->asked_[0].address.String(), c.host);
    EXPECT_EQ(router->asked_[0].port, c.port);
    EXPECT_EQ(router->asked_[0].network, net::Network::TCP);
  }
  // A router without an outbound: its error must come back as it is, not as "all handlers failed",
  // since no handler was tried.
  auto nowhere = std::make_shared<OneRouter>(nullptr);
  auto r = io.Run(Downloader(nowhere).Download(Context(), "http://a.test/", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no route");
  r = io.Run(Downloader(nowhere).Download(Context(), "not a url", {}));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("parse"));
  // The one question is from the first URL; the second failed in parsing, before the router was
  // reached.
  EXPECT_EQ(nowhere->asked_.size(), 1u) << "a link that does not parse is not routed";
}

TEST(Downloader0Test, BodyLimit) {
  testutil::IoThread io;
  // One byte past the limit, 16777217, which is the smallest body that must be refused.
  const size_t size = kMaxBodySize + 1;
  auto big = std::make_shared<CannedHttpHandler>(
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
      std::string(size, 'a'));
  // This handler would succeed if asked, so its empty list of heads proves that the walk stopped
  // at the oversized body.
  auto second = std::make_shared<RecordingServer>("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");
  auto r = io.Run(Downloader0({big, second}).Download(Context(), "http://p.test/", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrBodyTooLarge());
  EXPECT_TRUE(second->Heads().empty()) << "a provider's oversized body is not asked again";
  // The other side of the boundary: a body of exactly the limit must come back whole.
  auto exact = std::make_shared<CannedHttpHandler>(
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxBodySize) + "\r\n\r\n" +
      std::string(kMaxBodySize, 'b'));
  r = io.Run(Downloader0({exact}).Download(Context(), "http://p.test/", {}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body.size(), kMaxBodySize);
}

// A server that accepts and never answers holds a download for the overall limit; one that never
// completes a TLS handshake, for the handshake's limit. Both on the manual clock.
TEST(Downloader0Test, LimitsOnTheManualClock) {
  // The URL's scheme selects the limit under test. Over plain http no handshake takes place, so
  // the 60 s limit ends the download; over https the 15 s handshake limit comes first.
  struct Case {
    const char* name;
    const char* url;
    clock::Duration limit;
    std::string want;
  } cases[] = {
      {"silent http server", "http://p.test/s", kDownloadTimeout, "context deadline exceeded"},
      {"silent TLS server", "https://p.test/s", kTlsHandshakeTimeout, "TLS handshake timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the io thread and therefore destroyed after it, so the manual clock is in
    // place for as long as the thread lives.
    clock::ManualTime time;
    testutil::IoThread io;
    auto silent = std::make_shared<SilentServer>();
    // The download's result says only "all handlers failed"; the reason that tells the two limits
    // apart is in the error log.
    log::Capture cap(log::Level::kError);
    Downloader0 d({silent});
    // Started without waiting for its result, because it cannot finish until the test advances the
    // clock.
    auto f = testutil::Start(io.NewStrand(), d.Download(Context(), c.url, {}));
    // Once the server has heard the client, every limit is armed.
    ASSERT_TRUE(testutil::Eventually([&] { return silent->heard_.load() == 1; }));
    // Stops one second short, at 59 s or 14 s, to show that the limit does not fire early; the
    // next second must end the download.
    testutil::Advance(io, c.limit - 1s);
    EXPECT_FALSE(testutil::Ready(f));
    testutil::Advance(io, 1s);
    ASSERT_TRUE(testutil::Eventually([&] { return testutil::Ready(f); }));
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "all handlers failed");
    std::string lines;
    for (const auto& l : cap.Lines()) lines += l + "\n";
    EXPECT_THAT(lines, HasSubstr(c.want));
    EXPECT_THAT(lines, HasSubstr("\"handler\":\"silent\""));
  }
}

}  // namespace
}  // namespace quarl::downloader
