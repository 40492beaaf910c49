#include "transport/protocols/splithttp/server.h"

#include <gtest/gtest.h>

#include "common/clock/clock.h"
#include "common/testutil/testutil.h"

namespace quarl::splithttp {
namespace {

const std::string kPad = "http://h/p/?x_padding=" + std::string(200, 'X');
const std::string kShortPad = "http://h/p/?x_padding=" + std::string(99, 'X');

TEST(SplitHttpServer, HostCheck) {
  struct Case {
    std::string request, config;
    bool ok;
  } cases[] = {
      {"example.com", "example.com", true},
      {"EXAMPLE.com", "example.COM", true},
      {"example.com:8443", "example.com", true},
      {"example.com:", "example.com", true},
      {"other.com", "example.com", false},
      {"example.com.evil", "example.com", false},
      {"[::1]:443", "::1", true},
      {"::1", "::1", false},
      {"a:b:c", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidHTTPHost(c.request, c.config), c.ok) << c.request;
}

TEST(SplitHttpServer, Statuses) {
  struct Case {
    std::string name, mode, host, method, target;
    const std::string* referer;
    Route route;
    int status;
    bool common;
    std::string log;
  } cases[] = {
      {"download", "", "", "GET", "/p/s1", &kPad, Route::kDownload, 0, true, ""},
      {"stream-one", "", "", "POST", "/p/", &kPad, Route::kDownload, 0, true, ""},
      {"stream-up upload", "", "", "POST", "/p/s1", &kPad, Route::kStreamUpload, 0, true, ""},
      {"packet", "", "", "POST", "/p/s1/3", &kPad, Route::kPacket, 0, true, ""},
      {"padding in the URL", "", "", "POST", "/p/s1/3?x_padding=" + std::string(100, 'X'), nullptr,
       Route::kPacket, 0, true, ""},
      {"no trailing slash", "", "", "GET", "/p", &kPad, Route::kRefused, 404, false,
       "failed to validate path, request: /p, config: /p/"},
      {"other path", "", "", "GET", "/q/s1", &kPad, Route::kRefused, 404, false,
       "failed to validate path, request: /q/s1, config: /p/"},
      {"wrong host", "", "other.com", "GET", "/p/s1", &kPad, Route::kRefused, 404, false,
       "failed to validate host, request: other.com, config: example.com"},
      {"host case and port", "", "Example.COM:443", "GET", "/p/s1", &kPad, Route::kDownload, 0,
       true, ""},
      {"short padding", "", "", "GET", "/p/s1", &kShortPad, Route::kRefused, 400, true,
       "invalid x_padding length: 99"},
      {"no padding", "", "", "GET", "/p/s1", nullptr, Route::kRefused, 400, true,
       "invalid x_padding length: 0"},
      {"stream-one refused", "packet-up", "", "POST", "/p/", &kPad, Route::kRefused, 400, true,
       "stream-one mode is not allowed"},
      {"stream-one allowed by stream-up", "stream-up", "", "POST", "/p/", &kPad, Route::kDownload,
       0, true, ""},
      {"stream-up refused", "packet-up", "", "POST", "/p/s1", &kPad, Route::kRefused, 400, true,
       "stream-up mode is not allowed"},
      {"packet-up refused", "stream-up", "", "POST", "/p/s1/0", &kPad, Route::kRefused, 400, true,
       "packet-up mode is not allowed"},
      {"packet-up refused by stream-one", "stream-one", "", "POST", "/p/s1/0", &kPad,
       Route::kRefused, 400, true, "packet-up mode is not allowed"},
      {"other method", "", "", "PUT", "/p/s1", &kPad, Route::kRefused, 405, true,
       "unsupported method: PUT"},
      {"other method without session", "", "", "PUT", "/p/", &kPad, Route::kDownload, 0, true, ""},
  };
  for (const auto& c : cases) {
    SplitHttpConfig cfg;
    cfg.set_path("/p");
    cfg.set_mode(c.mode);
    if (!c.host.empty()) cfg.set_host("example.com");
    Decision d = RouteRequest(cfg, c.method, c.host, c.target, c.referer);
    EXPECT_EQ(d.route, c.route) << c.name;
    EXPECT_EQ(d.status, c.status) << c.name;
    EXPECT_EQ(d.common_headers, c.common) << c.name;
    EXPECT_EQ(d.log, c.log) << c.name;
  }
  SplitHttpConfig cfg;
  cfg.set_path("/p");
  Decision d = RouteRequest(cfg, "POST", "", "/p/abc/17", &kPad);
  EXPECT_EQ(d.session, "abc");
  EXPECT_EQ(d.seq, "17");
}

TEST(SplitHttpServer, PacketSizeLimit) {
  SplitHttpConfig cfg;
  std::string log;
  EXPECT_EQ(CheckPacketSize(cfg, 1000000, &log), 0);
  EXPECT_EQ(CheckPacketSize(cfg, 1000001, &log), 413);
  EXPECT_EQ(log,
            "Too large upload. scMaxEachPostBytes is set to 1000000, but request size exceed it. "
            "Adjust scMaxEachPostBytes on the server to be at least as large as client.");
  cfg.mutable_scmaxeachpostbytes()->set_from(10);
  cfg.mutable_scmaxeachpostbytes()->set_to(20);
  EXPECT_EQ(CheckPacketSize(cfg, 20, &log), 0);
  EXPECT_EQ(CheckPacketSize(cfg, 21, &log), 413);
}

class SessionsTest : public ::testing::Test {
 protected:
  clock::ManualTime time_;
  testutil::IoThread io_;
};

TEST_F(SessionsTest, ReapedWithoutDownload) {
  auto table = std::make_shared<Sessions>(SplitHttpConfig(), io_.Executor());
  auto a = table->Upsert("a");
  EXPECT_EQ(table->Upsert("a"), a);  // a second request of the id finds the same session
  auto b = table->Upsert("b");
  Sessions::Connected(*b);
  EXPECT_EQ(table->Size(), 2u);

  testutil::Advance(io_, kSessionLife - std::chrono::seconds(1));
  io_.RunUntilIdle();
  EXPECT_EQ(table->Size(), 2u);
  testutil::Advance(io_, std::chrono::seconds(1));
  io_.RunUntilIdle();
  // "a" never got its download: gone, its queue closed. "b" stays until its download ends.
  EXPECT_EQ(table->Size(), 1u);
  Packet p;
  EXPECT_EQ(io_.Run(a->queue->Push(std::move(p))).Message(), "packet queue closed");
  EXPECT_NE(table->Upsert("a"), a);  // a later request makes a new session
  table->Remove("b", b);
  EXPECT_EQ(table->Size(), 1u);
  table->CloseAll();
  EXPECT_EQ(table->Size(), 0u);
}

// The stream-up upload of a session is taken once; a second is what the handler answers 409.
TEST_F(SessionsTest, SecondStreamUpRefused) {
  auto table = std::make_shared<Sessions>(SplitHttpConfig(), io_.Executor());
  auto s = table->Upsert("s");
  Packet first;
  first.reader = std::make_shared<UploadQueue>(1);
  EXPECT_FALSE(io_.Run(s->queue->Push(std::move(first))));
  Packet second;
  second.reader = std::make_shared<UploadQueue>(1);
  EXPECT_EQ(io_.Run(s->queue->Push(std::move(second))).Message(), "h.reader already exists");
  table->CloseAll();
}

}  // namespace
}  // namespace quarl::splithttp
