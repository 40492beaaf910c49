#include "transport/headers/http/http.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <cstring>

#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "transport/headers/factory.h"

namespace quarl::headers::http {
namespace {

namespace asio = boost::asio;

// Reads a fixed input in chunks of a given size and records what is written.
class ScriptConn final : public buf::Conn {
 public:
  ScriptConn(std::string input, size_t chunk) : input_(std::move(input)), chunk_(chunk) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    if (off_ >= input_.size()) co_return Err(errors::Eof());
    size_t n = std::min({dst.size(), chunk_, input_.size() - off_});
    std::memcpy(dst.data(), input_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    writes.emplace_back(reinterpret_cast<const char*>(src.data()), src.size());
    co_return src.size();
  }
  asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  Error Close() override {
    closed = true;
    return {};
  }
  Error SetReadDeadline(clock::TimePoint) override { return {}; }
  Error SetWriteDeadline(clock::TimePoint) override { return {}; }

  std::vector<std::string> writes;
  bool closed = false;

 private:
  std::string input_;
  size_t chunk_;
  size_t off_ = 0;
};

Config ServerConfig(std::vector<std::string> uris) {
  Config c;
  auto* r = c.mutable_request();
  for (auto& u : uris) r->add_uri(u);
  return c;
}

std::string ReadAll(buf::Conn& c) {
  return testutil::RunCo([&c]() -> asio::awaitable<std::string> {
    std::string out;
    std::array<std::byte, 64> b;
    for (;;) {
      auto n = co_await c.Read(b);
      if (!n) {
        if (!errors::Is(n.error(), errors::Eof())) out += "<" + n.error().Message() + ">";
        co_return out;
      }
      out.append(reinterpret_cast<const char*>(b.data()), *n);
    }
  });
}

Error WriteText(buf::Conn& c, std::string text) {
  return testutil::RunCo([&c, text]() -> asio::awaitable<Error> {
    auto n = co_await c.Write(std::as_bytes(std::span(text.data(), text.size())));
    co_return n ? Error() : n.error();
  });
}

TEST(HttpHeaderTest, EmptyConfigLeavesTheConnectionAlone) {
  auto inner = std::make_shared<ScriptConn>("", 1);
  Authenticator a{Config()};
  EXPECT_EQ(a.Client(inner), inner);
  EXPECT_EQ(a.Server(inner), inner);
}

TEST(HttpHeaderTest, RequestTemplates) {
  struct Case {
    const char* name;
    std::function<void(RequestConfig&)> fill;
    std::vector<std::string> allowed;
  };
  const Case cases[] = {
      {"defaults, one uri, one header with two values",
       [](RequestConfig& r) {
         r.add_uri("/a");
         auto* h = r.add_header();
         h->set_name("Host");
         h->add_value("x.test");
         h->add_value("y.test");
       },
       {"GET /a HTTP/1.1\r\nHost: x.test\r\n\r\n", "GET /a HTTP/1.1\r\nHost: y.test\r\n\r\n"}},
      {"empty uri list gives an empty path", [](RequestConfig&) {}, {"GET  HTTP/1.1\r\n\r\n"}},
      {"method and version given",
       [](RequestConfig& r) {
         r.mutable_method()->set_value("POST");
         r.mutable_version()->set_value("1.0");
         r.add_uri("/p");
       },
       {"POST /p HTTP/1.0\r\n\r\n"}},
      {"an empty method message is used as it is",
       [](RequestConfig& r) {
         r.mutable_method();
         r.add_uri("/");
       },
       {" / HTTP/1.1\r\n\r\n"}},
  };
  for (const auto& c : cases) {
    Config config;
    c.fill(*config.mutable_request());
    for (int i = 0; i < 8; ++i) {
      std::string text = Authenticator(config).GetClientWriter()->Text();
      EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), text), c.allowed.end())
          << c.name << ": " << text;
    }
  }
}

TEST(HttpHeaderTest, ResponseDateUnlessConfigured) {
  Config config;
  auto* h = config.mutable_response()->add_header();
  h->set_name("dAtE");
  h->add_value("yesterday");
  EXPECT_EQ(Authenticator(config).GetServerWriter()->Text(),
            "HTTP/1.1 200 OK\r\ndAtE: yesterday\r\n\r\n");
  const std::string plain = Authenticator(Config()).GetServerWriter()->Text();
  EXPECT_EQ(plain.rfind("HTTP/1.1 200 OK\r\nDate: ", 0), 0u) << plain;
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  const std::string nf = NotFoundWriter()->Text();
  EXPECT_EQ(nf.rfind("HTTP/1.1 404 Not Found\r\nConnection: close\r\nCache-Control: private\r\n"
                     "Content-Length: 0\r\nDate: ",
                     0),
            0u)
      << nf;
  EXPECT_EQ(BadRequestWriter()->Text().rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
}

// The server accepts the second of two paths, hands out what came behind the header first, and
// answers at its first write.
TEST(HttpHeaderTest, ServerAcceptsAnExpectedPath) {
  for (size_t chunk : {size_t(1), size_t(1000)}) {
    auto inner =
        std::make_shared<ScriptConn>("GET /two?q=1 HTTP/1.1\r\nHost: a\r\n\r\nhello", chunk);
    auto conn = Authenticator(ServerConfig({"/one", "/two"})).Server(inner);
    EXPECT_EQ(ReadAll(*conn), "hello") << chunk;
    ASSERT_FALSE(WriteText(*conn, "data"));
    ASSERT_EQ(inner->writes.size(), 2u);
    EXPECT_EQ(inner->writes[0].rfind("HTTP/1.1 200 OK\r\nDate: ", 0), 0u);
    EXPECT_EQ(inner->writes[1], "data");
    conn->Close();
    EXPECT_EQ(inner->writes.size(), 2u) << "no answer after a write";
  }
}

struct Refusal {
  const char* name;
  std::vector<std::string> uris;
  std::string input;
  std::string error;   // the reader's error, or a prefix of it
  std::string answer;  // the status line sent on close
};

TEST(HttpHeaderTest, ServerRefusals) {
  const Refusal cases[] = {
      {"another path",
       {"/one"},
       "GET /other HTTP/1.1\r\n\r\n",
       "Header Mismatch.",
       "HTTP/1.1 404 Not Found"},
      {"no path accepted",
       {},
       "GET / HTTP/1.1\r\n\r\n",
       "Header Mismatch.",
       "HTTP/1.1 404 Not Found"},
      {"too long",
       {"/"},
       "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a'),
       "Header too long.",
       "HTTP/1.1 400 Bad Request"},
      {"malformed request line caught early",
       {"/"},
       "G@T\x01 / HTTP/1.1\r\nX-a: b",
       "",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t(1), size_t(100000)}) {
      auto inner = std::make_shared<ScriptConn>(c.input, chunk);
      auto conn =
          std::dynamic_pointer_cast<Conn>(Authenticator(ServerConfig(c.uris)).Server(inner));
      ASSERT_NE(conn, nullptr);
      // Run on an io_context so that Close can answer on a task of its own.
      asio::io_context io;
      std::string got;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            std::array<std::byte, 16> b;
            auto n = co_await conn->Read(b);
            got = n ? "data" : n.error().Message();
            conn->Close();
          },
          asio::detached);
      io.run();
      if (!c.error.empty()) {
        EXPECT_EQ(got, c.error) << c.name;
      } else {
        EXPECT_NE(got, "data") << c.name;
        EXPECT_NE(got, "EOF") << c.name << ": the parser waited for the end of the header";
      }
      ASSERT_EQ(inner->writes.size(), 1u) << c.name;
      EXPECT_EQ(inner->writes[0].substr(0, c.answer.size()), c.answer) << c.name;
      EXPECT_TRUE(inner->closed);
    }
  }
}

TEST(HttpHeaderTest, ServerClosedBeforeWritingSends400) {
  auto inner = std::make_shared<ScriptConn>("GET / HTTP/1.1\r\n\r\n", 7);
  auto conn = Authenticator(ServerConfig({"/"})).Server(inner);
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::array<std::byte, 16> b;
        (void)co_await conn->Read(b);  // end of stream after the header
        conn->Close();
      },
      asio::detached);
  io.run();
  ASSERT_EQ(inner->writes.size(), 1u);
  EXPECT_EQ(inner->writes[0].rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
}

TEST(HttpHeaderTest, ClientSendsRequestAndStripsResponse) {
  Config config;
  config.mutable_request()->add_uri("/x");
  auto inner = std::make_shared<ScriptConn>("HTTP/1.1 200 OK\r\nDate: d\r\n\r\nbody bytes", 1);
  auto conn = Authenticator(config).Client(inner);
  ASSERT_FALSE(WriteText(*conn, "first"));
  ASSERT_FALSE(WriteText(*conn, "second"));
  ASSERT_EQ(inner->writes.size(), 3u);
  EXPECT_EQ(inner->writes[0], "GET /x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(inner->writes[1], "first");
  EXPECT_EQ(ReadAll(*conn), "body bytes");
  conn->Close();
  EXPECT_EQ(inner->writes.size(), 3u) << "a client answers nothing";
}

TEST(HttpHeaderTest, ClientWithResponseTemplateOnlySendsNothing) {
  Config config;
  config.mutable_response();
  auto inner = std::make_shared<ScriptConn>("raw", 10);
  auto conn = Authenticator(config).Client(inner);
  ASSERT_FALSE(WriteText(*conn, "plain"));
  ASSERT_EQ(inner->writes.size(), 1u);
  EXPECT_EQ(inner->writes[0], "plain");
  EXPECT_EQ(ReadAll(*conn), "raw");
}

TEST(HttpHeaderTest, FactoryMakesAnAuthenticator) {
  auto a = CreateConnectionAuthenticator(Config());
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_NE(*a, nullptr);
}

}  // namespace
}  // namespace quarl::headers::http
