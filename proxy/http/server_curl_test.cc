// The server on a loopback port with curl as the client and a small origin server behind a handler
// that relays each flow straight to its destination.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/testutil/testutil.h"
#include "proxy/http/server.h"
#include "proxy/http/test_peers.h"

namespace quarl::http {
namespace {

using ::testing::HasSubstr;
using testing::RunCommand;

// A body that is not plain text, so that any re-encoding shows.
std::string Body(const std::string& path) {
  // The path in the prefix tells bodies of equal-length paths apart, since the bytes after it
  // depend only on the path's length. For "/chunked" they start 8, 15, 22 and wrap at 251, NUL
  // included.
  std::string b = "body of " + path + ":";
  for (int i = 0; i < 3000; ++i) b.push_back(static_cast<char>((i * 7 + path.size()) % 251));
  return b;
}

// The path alone picks the framing, and the framing decides whether the proxy can keep the
// client's connection open afterwards.
std::string Answer(const std::string& head) {
  const size_t sp = head.find(' ');
  // For "GET /a HTTP/1.1" sp is 3 and the next space is at 6, so two characters from position 4
  // are taken.
  const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
  if (path == "/chunked") {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string body = Body(path);
    // The 3017 bytes of this body leave as three chunks of size 3e8 (1000) and one of 11 (17).
    for (size_t i = 0; i < body.size(); i += 1000) {
      const std::string part = body.substr(i, 1000);
      out += fmt::format("{:x}\r\n", part.size()) + part + "\r\n";
    }
    return out + "0\r\n\r\n";
  }
  const std::string body = Body(path);
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nX-Path: {}\r\n\r\n", body.size(),
                     path) +
         body;
}

class CurlTest : public ::testing::Test {
 protected:
  // Without a policy the server uses its own 4 second handshake timeout; without an authenticator
  // no request is answered 407.
  CurlTest()
      : handler_(std::make_shared<testing::DirectHandler>()),
        proxy_(io_.Executor(), std::make_shared<Server>(ServerSettings{nullptr, handler_, {}})),
        origin_(io_.Executor(), Answer) {}

  std::string Proxy() const { return fmt::format("http://127.0.0.1:{}", proxy_.Port()); }
  std::string Url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", origin_.Port(), path);
  }

  // Declared first, so it is built before the members that take its executor and destroyed after
  // them.
  testutil::IoThread io_{2};
  std::shared_ptr<testing::DirectHandler> handler_;
  testing::Listener proxy_;
  testing::Origin origin_;
};

TEST_F(CurlTest, AbsoluteGet) {
  auto [rc, out] =
      RunCommand(fmt::format("curl -sS --max-time 20 -x {} {}", Proxy(), Url("/a?b=1")));
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(out, Body("/a?b=1"));
  const std::string head = origin_.LastHead();
  EXPECT_THAT(head, ::testing::StartsWith("GET /a?b=1 HTTP/1.1\r\nHost: 127.0.0.1:"));
  EXPECT_THAT(head, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(head, ::testing::Not(HasSubstr("Proxy-Connection")));
}

TEST_F(CurlTest, Connect) {
  // -p makes curl open a CONNECT tunnel even for a plain http URL, which it would otherwise
  // request in absolute form.
  auto [rc, out] =
      RunCommand(fmt::format("curl -sS --max-time 20 -p -x {} {}", Proxy(), Url("/tunnel")));
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(out, Body("/tunnel"));
  EXPECT_EQ(proxy_.Accepted(), 1);
}

TEST_F(CurlTest, HundredRequestsOnOneConnection) {
  std::string urls, want;
  for (int i = 0; i < 100; ++i) {
    urls += " " + Url("/k" + std::to_string(i));
    want += Body("/k" + std::to_string(i));
  }
  auto [rc, out] =
      RunCommand(fmt::format("curl -sS --max-time 60 --proxy-header 'Proxy-Connection: keep-alive' "
                             "-x {}{}",
                             Proxy(), urls));
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(out == want) << "bodies differ, got " << out.size() << " bytes";
  EXPECT_EQ(proxy_.Accepted(), 1);
  EXPECT_EQ(handler_->flows.load(), 100);
  // The client hanging up while the server waits for a further request ends the connection.
  ASSERT_TRUE(testutil::Eventually([&] { return proxy_.Done() == 1; }));
  // Process was back at the top of its loop, reading the next request head; a closed connection
  // gets no answer, only this error.
  EXPECT_EQ(proxy_.Results().front().Message(), "failed to read http request: EOF");
}

// The request direction of a forwarded request stays open until the answer is in: a server that
// drops its answer when the client ends its side (nginx does) still delivers a large one whole.
TEST(CurlLargeAnswerTest, ServerThatStopsOnAnEndedClientDeliversWhole) {
  testutil::IoThread io{2};
  auto handler = std::make_shared<testing::DirectHandler>();
  testing::Listener proxy(io.Executor(),
                          std::make_shared<Server>(ServerSettings{nullptr, handler, {}}));
  std::string body;
  // The sum peaks near 65 million, within int. At 2 MiB the body far exceeds the server's pipe
  // limit of 8192.
  for (int i = 0; i < 2 * 1024 * 1024; ++i) body.push_back(static_cast<char>((i * 31 + 7) % 251));
  // The answer callback holds body by reference, so body must be complete here and be declared
  // before origin.
  testing::Origin origin(
      io.Executor(),
      [&body](const std::string&) {
        return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()) + body;
      },
      /*abort_on_end=*/true);
  auto [rc, out] =
      RunCommand(fmt::format("curl -sS --max-time 60 -x http://127.0.0.1:{} "
                             "http://127.0.0.1:{}/large",
                             proxy.Port(), origin.Port()));
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(out == body) << "got " << out.size() << " of " << body.size() << " bytes";
}

TEST_F(CurlTest, ChunkedResponse) {
  // The order of redirections matters: stderr, which carries the response head, is first pointed
  // at the captured stdout, and only then is the body discarded. Reversed, both would be lost.
  auto [rc, out] = RunCommand(fmt::format(
      "curl -sS --max-time 20 -D /dev/stderr -x {} {} 2>&1 >/dev/null", Proxy(), Url("/chunked")));
  ASSERT_EQ(rc, 0);
  EXPECT_THAT(out, HasSubstr("Transfer-Encoding: chunked\r\n"));
  // A chunked response is never "known" to Forward, so the connection ends after it even if the
  // client asked to keep it.
  EXPECT_THAT(out, HasSubstr("Connection: close\r\n"));
  auto [rc2, body] =
      RunCommand(fmt::format("curl -sS --max-time 20 -x {} {}", Proxy(), Url("/chunked")));
  ASSERT_EQ(rc2, 0);
  EXPECT_EQ(body, Body("/chunked"));
}

TEST_F(CurlTest, OversizedHeaderGets431) {
  // The doubled braces are fmt escapes; curl sees %{http_code}. Process answers 431 while reading
  // the head, before any flow starts.
  auto [rc, out] = RunCommand(
      fmt::format("curl -s --max-time 20 -o /dev/null -w '%{{http_code}}' -H 'X-Big: {}' -x {} {}",
                  std::string(9000, 'z'), Proxy(), Url("/big")));
  EXPECT_EQ(out, "431");
}

}  // namespace
}  // namespace quarl::http
