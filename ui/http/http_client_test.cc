// The HTTP client against the test web server (tests/peers/web_fake.py) on loopback, over HTTPS
// with a test authority trusted through SSL_CERT_FILE, and over plain HTTP.

#include "ui/http/http_client.h"

#include "common/clock/clock.h"
#include "ui/http/testing/web_fake.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <future>
#include <optional>
#include <string>

namespace corvane::http {
namespace {

namespace fs = std::filesystem;
using testing::TrustOnly;
using testing::WebFake;

// Runs one coroutine to its end on the calling thread. The result has two layers: an empty
// optional means the coroutine threw or did not finish, while a failed request is a value inside
// it. Callers check the optional first, then the Result or Error it holds.
template <class T>
std::optional<T> RunIo(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    if (!e) out.emplace(std::move(v));
  });
  // A context whose run() has returned stays stopped, and a later run() would return at once.
  // Tests pass the same context here several times, so it is restarted first.
  io.restart();
  io.run();
  return out;
}

// Each test gets its own HTTPS server and context. Trust in the server's authority is not set up
// here: a test that needs an answer holds a TrustOnly for its own scope.
class HttpClientTest : public ::testing::Test {
 protected:
  // A server that does not start, as in a build without the Python peer, skips the test;
  // GTEST_SKIP in SetUp keeps the body from running.
  void SetUp() override {
    if (std::string why = web_.Start(/*tls=*/true); !why.empty()) GTEST_SKIP() << why;
  }
  // Folds RunIo's two layers into one: a coroutine that threw or did not finish reads as a failed
  // request with a message of its own.
  quarl::Result<Response> Get(const std::string& path, RequestOptions o = {}) {
    auto r = RunIo(io_, Fetch(web_.Url(path), std::move(o)));
    if (!r) return quarl::Err(quarl::errors::New("the request did not end"));
    return std::move(*r);
  }

  boost::asio::io_context io_;
  WebFake web_;
};

// Fetch hands back any status as an answer, so 404 and 503 arrive with their error pages. The
// redirect limit is inclusive: with 5 allowed, /redirect/5 lands and /redirect/6 fails; with 0
// allowed, the first redirect fails.
TEST_F(HttpClientTest, AnswersFollowTheStatusAndRedirectRules) {
  TrustOnly trust(web_.CaFile());
  web_.Serve("geo.dat", "GEO");
  const struct {
    const char* path;
    int max_redirects;
    int status;  // 0: the request fails
    const char* body;
    const char* error;
  } cases[] = {
      {"/files/geo.dat", 5, 200, "GEO", ""},
      {"/files/none.dat", 5, 404, "no such file", ""},
      {"/status/503", 5, 503, "error page 503", ""},
      {"/redirect/3", 5, 200, "landed", ""},
      {"/redirect/5", 5, 200, "landed", ""},
      {"/redirect/6", 5, 0, "", "stopped after 5 redirects"},
      {"/redirect/1", 0, 0, "", "stopped after 0 redirects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RequestOptions o;
    o.max_redirects = c.max_redirects;
    auto r = Get(c.path, o);
    if (c.status == 0) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST_F(HttpClientTest, OnlyA2xxBodyCountsAndAFailedDownloadLeavesTheOldFile) {
  TrustOnly trust(web_.CaFile());
  web_.Serve("rules.txt", "new rules");
  auto ok = RunIo(io_, GetBody(web_.Url("/files/rules.txt")));
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(**ok, "new rules");
  auto page = RunIo(io_, GetBody(web_.Url("/status/404")));
  ASSERT_TRUE(page && !*page);
  EXPECT_EQ(page->error().Message(), "bad status code: 404");

  // This folder lies beside www in the server's temporary folder, so it is not served, and
  // WebFake's destructor removes it.
  const std::string dir = web_.Root() + "/../store";
  fs::create_directories(dir);
  const std::string dest = dir + "/rules.txt";
  auto stored = RunIo(io_, DownloadToFile(web_.Url("/files/rules.txt"), dest));
  ASSERT_TRUE(stored);
  // An Error that converts to true is a failure, the reverse of a Result.
  EXPECT_FALSE(*stored) << stored->Message();
  EXPECT_EQ(testing::ReadText(dest), "new rules");
  // /redirect/9 exceeds the default limit of 5, which adds a failure other than a bad status.
  for (const char* failing : {"/status/404", "/status/500", "/redirect/9"}) {
    SCOPED_TRACE(failing);
    auto err = RunIo(io_, DownloadToFile(web_.Url(failing), dest));
    ASSERT_TRUE(err);
    EXPECT_TRUE(*err);
    EXPECT_EQ(testing::ReadText(dest), "new rules");
  }
  auto missing = RunIo(io_, DownloadToFile(web_.Url("/status/404"), dir + "/absent.txt"));
  ASSERT_TRUE(missing && *missing);
  EXPECT_FALSE(fs::exists(dir + "/absent.txt"));
  // No temporary file is left beside the destination.
  int files = 0;
  // One success and four failures used this folder and only rules.txt may remain; a leftover
  // temporary file would raise the count to 2.
  for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);
}

// The cap is inclusive: with max_body at 1000, a body of 1000 bytes passes and one of 1001 fails.
TEST_F(HttpClientTest, ABodyOverTheCapFails) {
  TrustOnly trust(web_.CaFile());
  RequestOptions o;
  o.max_body = 1000;
  auto under = Get("/big/1000", o);
  ASSERT_TRUE(under) << under.error().Message();
  EXPECT_EQ(under->body.size(), 1000u);
  auto over = Get("/big/1001", o);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().Message().find("response body too large"), std::string::npos)
      << over.error().Message();
}

TEST_F(HttpClientTest, AServerOutsideTheTrustedRootsIsRefused) {
  // Without the test authority, the server's certificate chains to nothing the client trusts.
  auto r = Get("/files/x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("tls"), std::string::npos) << r.error().Message();
  // An empty log shows that the client gave up in the handshake, before any request was sent.
  EXPECT_TRUE(web_.Requests().empty());
  // Trusted, and asked for by address: the certificate names it.
  TrustOnly trust(web_.CaFile());
  auto by_ip = RunIo(io_, Fetch(web_.IpUrl("/files/x")));
  ASSERT_TRUE(by_ip);
  EXPECT_TRUE(*by_ip) << by_ip->error().Message();
  // Trusted, but for another name than the one asked for.
  WebFake other;
  ASSERT_EQ(other.Start(/*tls=*/true, "other"), "");
  // This nests inside `trust`: destroyed first, it puts the fixture's authority back, and then
  // `trust` restores the value from before the test.
  TrustOnly trust_other(other.CaFile());
  auto wrong = RunIo(io_, Fetch(other.Url("/files/x")));
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(*wrong);
  EXPECT_TRUE(other.Requests().empty());
}

TEST_F(HttpClientTest, ThePostBodyAndHeadersArriveAsSent) {
  TrustOnly trust(web_.CaFile());
  RequestOptions o;
  o.method = "POST";
  o.body = "payload";
  o.headers = {{"Content-Type", "application/json"}, {"X-Sign", "abc"}};
  auto r = Get("/status/200", o);
  ASSERT_TRUE(r) << r.error().Message();
  auto seen = web_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("\"method\": \"POST\""), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find("\"x-sign\": \"abc\""), std::string::npos) << seen[0];
  // The log holds the body in Base64, and this is "payload" encoded.
  EXPECT_NE(seen[0].find("\"body\": \"cGF5bG9hZA==\""), std::string::npos) << seen[0];
}

TEST_F(HttpClientTest, BadUrlsFailWithoutAConnection) {
  for (const char* url : {"ftp://localhost/x", "not a url", "https://user:pw@localhost/"}) {
    SCOPED_TRACE(url);
    auto r = RunIo(io_, Fetch(url));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  EXPECT_TRUE(web_.Requests().empty());
}

// The time limit runs on the core's clock: moved by hand here, while the server holds the request.
TEST_F(HttpClientTest, AStalledServerFailsTheRequestAtTheTimeLimit) {
  TrustOnly trust(web_.CaFile());
  quarl::clock::ManualTime manual;
  // The request needs a thread of its own, because this one has to move the clock while it is
  // pending; RunIo would block until it ended.
  quarl::testutil::IoThread io;
  RequestOptions o;
  o.timeout = std::chrono::seconds(30);
  auto fetch = Fetch(web_.Url("/stall"), o);
  auto result = boost::asio::co_spawn(io.Context(), std::move(fetch), boost::asio::use_future);
  // The server logs the request once it has read it.
  ASSERT_TRUE(quarl::testutil::Eventually([&] { return !web_.Requests().empty(); },
                                          std::chrono::seconds(20)));
  // Time moves only once the server has the request, so the limit strikes during the wait for the
  // answer. At 29 of 30 seconds the future must still be pending; the zero wait below just polls
  // it.
  manual.Advance(std::chrono::seconds(29));
  io.Drain();
  EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  manual.Advance(std::chrono::seconds(1));
  quarl::Result<Response> out = result.get();
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Message().find("timeout"), std::string::npos) << out.error().Message();
}

// Stands outside the fixture, whose server is always HTTPS; without TLS no TrustOnly is needed.
TEST(HttpClientPlain, PlainHttpWorksToo) {
  WebFake web;
  if (std::string why = web.Start(/*tls=*/false); !why.empty()) GTEST_SKIP() << why;
  web.Serve("a.txt", "plain");
  boost::asio::io_context io;
  auto r = RunIo(io, GetBody(web.Url("/files/a.txt")));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, "plain");
}

}  // namespace
}  // namespace corvane::http
