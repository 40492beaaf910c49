/*
 * These tests drive URL parsing, the HTTP client and the file download through their public calls.
 * Part of them runs against an nginx started by the test and reached through a freedom outbound,
 * and is skipped when nginx can't start. The others use handlers that play the server in memory,
 * for answers and silences a real server would not give on demand. Fetch collects a whole response
 * into one Fetched, which the tests then compare, while the Download fixture runs DownloadToFile
 * and looks at the folder afterwards, so that leftovers show as well as wrong content.
 */
#include "app/util/http_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/util/test_peers.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "i/testing/testing.h"
#include "proxy/freedom/freedom.h"
#include "transport/dialer_factory.h"

namespace quarl::util {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// With a default transport config the outbound adds no layer of its own, so in the https test the
// TLS seen by nginx is the client's.
std::shared_ptr<i::Outbound> Direct() {
  transport::DialerFactoryImp factory({});
  auto config = std::make_shared<transport::Config>();
  auto dialer = factory.GetDialer(config);
  auto listener = factory.GetPacketListener(config);
  return std::make_shared<freedom::FreedomHandler>("direct", *dialer, *listener, nullptr);
}

// A file that can't be opened reads as an empty string, so a missing file and an empty one look
// alike here; the checks on Names tell them apart.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates and writes in place, so the text shows under each hard link of the file.
// ReplacesTheOldFile therefore writes the old content before it makes the second name.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Directory iteration has no defined order, so the names are sorted to compare equal to a literal
// list.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A status of 0 with an error means that no response head arrived. An error beside a real status
// means that the head was fine and the body failed; `body` then holds what came before the
// failure.
struct Fetched {
  Error err;
  int status = 0;
  std::string body;
};

// The parameters are taken by value because a coroutine keeps copies in its frame: the callers
// pass temporaries, and the timeout test goes on to other statements while the fetch is still
// running.
boost::asio::awaitable<Fetched> Fetch(std::shared_ptr<HttpClient> client, std::string url) {
  Fetched f;
  auto resp = co_await client->Get(Context(), url);
  if (!resp) {
    f.err = resp.error();
    co_return f;
  }
  f.status = (*resp)->status;
  std::array<std::byte, 4096> b{};
  // The buffer is never empty, so a successful Read brings at least one byte and the loop advances
  // each time. Eof is the normal end and leaves `err` unset; another error is kept for the test to
  // judge.
  for (;;) {
    auto n = co_await (*resp)->Read(b);
    if (!n) {
      if (!errors::Is(n.error(), errors::Eof())) f.err = n.error();
      break;
    }
    f.body.append(reinterpret_cast<const char*>(b.data()), *n);
  }
  co_return f;
}

TEST(ParseUrl, Cases) {
  struct Case {
    const char* text;
    bool ok;
    const char* scheme = "";
    const char* host = "";
    uint16_t port = 0;
    const char* target = "";
    const char* host_header = "";
  } cases[] = {
      {"http://example.com", true, "http", "example.com", 80, "/", "example.com"},
      {"HTTPS://example.com/__down?bytes=10", true, "https", "example.com", 443, "/__down?bytes=10",
       "example.com"},
      {"http://127.0.0.1:8080/a/b#frag", true, "http", "127.0.0.1", 8080, "/a/b", "127.0.0.1:8080"},
      {"http://[::1]:81?q", true, "http", "::1", 81, "/?q", "[::1]:81"},
      {"http://user:pw@host/", true, "http", "host", 80, "/", "host"},
      {"ftp://host/", true, "ftp", "host", 0, "/", "host"},
      {"http://host:65536/", false},
      {"http://host:8x/", false},
      {"http://[::1/", false},
      {"http://ho st/", false},
      {"http://host/\n", false},
      {"example.com/path", false},
      {"://host", false},
      {"1http://host", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseUrl(c.text);
    ASSERT_EQ(static_cast<bool>(u), c.ok) << (u ? "" : u.error().Message());
    if (!c.ok) {
      EXPECT_NE(u.error().Message().find("parse \""), std::string::npos);
      continue;
    }
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    // A port of 0 in a row means that it is not compared, as for ftp, where the row states no
    // expected port.
    if (c.port != 0) {
      EXPECT_EQ(u->port, c.port);
    }
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->HostHeader(), c.host_header);
  }
}

class HttpThroughHandler : public testutil::IoThreadTest {
 protected:
  void SetUp() override {
    IoThreadTest::SetUp();
    // Start returns the reason for a failure, or an empty string on success. The skip returns from
    // this SetUp only, so a derived SetUp must check IsSkipped before it goes on.
    if (std::string why = web.Start(); !why.empty()) GTEST_SKIP() << why;
    web.Put("hello.txt", "hello from nginx\n");
  }
  testing::Nginx web;
};

TEST_F(HttpThroughHandler, StatusAndBody) {
  struct Case {
    const char* path;
    int status;
    std::string body;  // empty: not checked
  } cases[] = {
      {"/hello.txt", 200, "hello from nginx\n"},
      {"/", 204, ""},
      {"/missing", 404, ""},
  };
  // One client serves the three requests in turn, which also shows that a finished request leaves
  // nothing behind that disturbs the next.
  auto client = HandlerToHttpClient(Direct());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Fetched f = io.Run(Fetch(client, web.Url(c.path)));
    ASSERT_FALSE(f.err) << f.err.Message();
    EXPECT_EQ(f.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(f.body, c.body);
    }
  }
}

// Each row fails at another stage: the scheme is refused when the request is sent, the connection
// finds no listener, and the last text does not even parse. All must come back as errors that name
// the cause or the URL.
TEST_F(HttpThroughHandler, ErrorsNameTheRequest) {
  auto client = HandlerToHttpClient(Direct());
  uint16_t closed = testing::FreePort(SOCK_STREAM);
  struct Case {
    std::string url;
    std::string want;  // a part of the message
  } cases[] = {
      {"ftp://127.0.0.1/", "unsupported protocol scheme \"ftp\""},
      {"http://127.0.0.1:" + std::to_string(closed) + "/", "Get \"http://127.0.0.1:"},
      {"http://ho st/", "parse \"http://ho st/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Fetched f = io.Run(Fetch(client, c.url));
    ASSERT_TRUE(f.err);
    EXPECT_NE(f.err.Message().find(c.want), std::string::npos) << f.err.Message();
  }
}

TEST(HttpsThroughHandler, TheServerCertificateIsVerified) {
  testing::Nginx web(true);
  if (std::string why = web.Start(); !why.empty()) GTEST_SKIP() << why;
  web.Put("hello.txt", "secret hello\n");
  testutil::IoThread io;
  auto client = HandlerToHttpClient(Direct());

  // The untrusted fetch has to come first, since the root added below stays set on this client for
  // later requests.
  Fetched untrusted = io.Run(Fetch(client, web.Url("/hello.txt")));
  ASSERT_TRUE(untrusted.err) << "a certificate of no trusted root must fail";
  EXPECT_NE(untrusted.err.Message().find("certificate verify failed"), std::string::npos)
      << untrusted.err.Message();

  client->extra_roots_pem = web.Cert();
  Fetched trusted = io.Run(Fetch(client, web.Url("/hello.txt")));
  ASSERT_FALSE(trusted.err) << trusted.err.Message();
  EXPECT_EQ(trusted.status, 200);
  EXPECT_EQ(trusted.body, "secret hello\n");

  // The certificate names 127.0.0.1 only.
  std::string other = web.Url("/hello.txt");
  other.replace(other.find("127.0.0.1"), 9, "localhost");
  Fetched wrong_name = io.Run(Fetch(client, other));
  EXPECT_TRUE(wrong_name.err);
}

// Answers as a server might send them, good and bad; none may crash the client.
TEST(HttpClientResponses, BodiesAndBrokenAnswers) {
  // In "bad chunk" the head is valid and the chunk size "zz" is not, so the status is 200 and the
  // error comes from reading the body. The rows with status 0 must fail before a response exists.
  struct Case {
    const char* name;
    std::string response;
    int status;        // 0: the request fails
    std::string body;  // when it succeeds
    bool body_fails;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       200, "hello", false},
      {"until close", "HTTP/1.1 500 Oops\r\n\r\nuntil close", 500, "until close", false},
      {"not http", "SSH-2.0-OpenSSH_9.2\r\n\r\n", 0, "", false},
      {"huge header", "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 0, "",
       false},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 200, "", true},
      {"nothing", "", 0, "", false},
  };
  testutil::IoThread io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_shared<testing::CannedHttpHandler>(c.response);
    // The address is from a range reserved for documentation; the canned handler answers in its
    // place, so no network is needed.
    Fetched f = io.Run(Fetch(HandlerToHttpClient(server), "http://192.0.2.1/"));
    if (c.status == 0) {
      EXPECT_TRUE(f.err);
      continue;
    }
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(static_cast<bool>(f.err), c.body_fails) << f.err.Message();
    if (!c.body_fails) {
      EXPECT_EQ(f.body, c.body);
    }
  }
}

// A server that reads the request and then never answers.
TEST(HttpClientTimeout, CoversTheWholeRequest) {
  clock::ManualTime time;
  testutil::IoThread io;
  // The handler ends only when its context does, so nothing on the server side can finish the
  // request before the client's own limit.
  auto silent = std::make_shared<i::testing::FlowHandlerFunc>(
      [](Context ctx, net::Destination, i::StreamPtr) -> boost::asio::awaitable<Error> {
        co_await ctx.Wait();
        co_return ctx.Err();
      });
  auto client = HandlerToHttpClient(silent);
  client->timeout = 10s;
  auto f = testutil::Start(io.NewStrand(), Fetch(client, "http://192.0.2.1/"));
  // At 9 of the 10 seconds the request must still be pending; the tenth second reaches the limit
  // and must end it with the deadline error, not with a generic read failure.
  testutil::Advance(io, 9s);
  EXPECT_FALSE(testutil::Ready(f));
  testutil::Advance(io, 1s);
  Fetched got = f.get();
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(errors::Is(got.err, context::DeadlineExceeded())) << got.err.Message();
}

class Download : public HttpThroughHandler {
 protected:
  void SetUp() override {
    HttpThroughHandler::SetUp();
    // The base SetUp may have skipped the test, and that return does not stop this function.
    if (IsSkipped()) return;
    client = HandlerToHttpClient(Direct());
    // The target lies directly in the temporary folder, so a temporary file left beside it would
    // turn up in Names.
    dest = dir.Path() + "/geo.dat";
  }
  // DownloadToFile keeps a reference to the client, which is sound because io.Run hands back the
  // result only after the coroutine is done and the fixture owns the client for longer than that.
  Error Run(const std::string& url, const std::string& path) {
    return io.Run(DownloadToFile(Context(), url, *client, path));
  }
  testing::TempDir dir;
  std::shared_ptr<HttpClient> client;
  std::string dest;
};

TEST_F(Download, StoresANewFile) {
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success.
  ASSERT_FALSE(Run(web.Url("/hello.txt"), dest));
  EXPECT_EQ(ReadFile(dest), "hello from nginx\n");
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"geo.dat"});
}

TEST_F(Download, ReplacesTheOldFile) {
  WriteFile(dest, "old content");
  // A second name for the old file still sees the old content: the new one took its place
  // instead of being written into it.
  fs::create_hard_link(dest, dir.Path() + "/old-view");
  ASSERT_FALSE(Run(web.Url("/hello.txt"), dest));
  EXPECT_EQ(ReadFile(dest), "hello from nginx\n");
  EXPECT_EQ(ReadFile(dir.Path() + "/old-view"), "old content");
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"geo.dat", "old-view"}));
}

TEST_F(Download, FailuresKeepTheOldFile) {
  uint16_t closed = testing::FreePort(SOCK_STREAM);
  struct Case {
    const char* name;
    std::string url;
    std::string want;
  } cases[] = {
      {"error status", web.Url("/missing"), "bad status: 404"},
      {"no server", "http://127.0.0.1:" + std::to_string(closed) + "/x", "Get \""},
      {"bad url", "http://[::1/", "parse \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each row, so that one row's outcome can't affect the next.
    WriteFile(dest, "old content");
    Error err = Run(c.url, dest);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    EXPECT_EQ(ReadFile(dest), "old content");
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"geo.dat"}) << "no temporary file left";
  }
}

TEST_F(Download, ABodyCutShortKeepsTheOldFile) {
  // The head promises 100 bytes and 10 follow. With `end_error` set the stream then ends in that
  // error, whose text must reach the caller.
  auto cut = std::make_shared<testing::CannedHttpHandler>(
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
  cut->end_error = errors::New("connection reset");
  auto through_cut = HandlerToHttpClient(cut);
  WriteFile(dest, "old content");
  Error err = io.Run(DownloadToFile(Context(), "http://192.0.2.1/geo.dat", *through_cut, dest));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("connection reset"), std::string::npos) << err.Message();
  EXPECT_EQ(ReadFile(dest), "old content");
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"geo.dat"});
}

// The temporary file belongs beside the target, so a missing folder already stops its creation.
// The empty listing also proves that no folder was made on the way.
TEST_F(Download, AMissingFolderFailsAndLeavesNothing) {
  Error err = Run(web.Url("/hello.txt"), dir.Path() + "/no/such/geo.dat");
  ASSERT_TRUE(err);
  EXPECT_TRUE(Names(dir.Path()).empty());
}

}  // namespace
}  // namespace quarl::util
