#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "app/api/api.h"
#include "app/api/kit.h"
#include "common/buf/multi_buffer.h"
#include "common/clock/clock.h"
#include "common/clock/timer.h"
#include "common/task/task.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "kivo/api/api.pb.h"
#include "kivo/common/geo/geo.pb.h"
#include "transport/test_fakes.h"

#include <unistd.h>
#include <filesystem>
#include <fstream>

namespace quarl::api {
namespace {

using namespace std::chrono_literals;

TEST(ParseKeyValueText, Lines) {
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"trace page", "ip=192.0.2.1\nloc=NL\n", {{"ip", "192.0.2.1"}, {"loc", "NL"}}},
      {"no loc line", "ip=192.0.2.1\n", {{"ip", "192.0.2.1"}}},
      {"value with =", "k=v=w", {{"k", "v=w"}}},
      {"blanks and CR trimmed, later wins", " a = 1 \r\nb\r\na=2\r\n", {{"a", "2"}}},
      {"a line without = is skipped", "junk\nx=y", {{"x", "y"}}},
      {"a line of 65536 bytes ends the reading",
       "a=1\n" + std::string(65536, 'z') + "\nb=2\n",
       {{"a", "1"}}},
      {"a line of 65535 bytes is read",
       "a=" + std::string(65533, 'z') + "\nb=2",
       {{"a", std::string(65533, 'z')}, {"b", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseKeyValueText(c.text), c.want);
  }
}

TEST(SpeedTestUrl, SizeDefaultsAndCap) {
  EXPECT_EQ(SpeedTestUrl("http://s", 0), "http://s/__down?bytes=1000000");
  EXPECT_EQ(SpeedTestUrl("http://s", 5), "http://s/__down?bytes=5");
  EXPECT_EQ(SpeedTestUrl("http://s", 200000000), "http://s/__down?bytes=100000000");
}

TEST(NotImplemented, Text) {
  EXPECT_EQ(NotImplementedText("AddInbound"), "method AddInbound not implemented");
}

// A node that answers every request at once, or that takes it and never answers.
class FakeNode final : public i::Outbound {
 public:
  explicit FakeNode(bool answers,
                    std::string response = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n")
      : answers_(answers), response_(std::move(response)) {}
  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination,
                                           i::StreamPtr rw) override {
    ++flows;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto mb = co_await rw->ReadMultiBuffer();
      if (!mb) co_return mb.error();
      head += testutil::Text(*mb);
    }
    if (!answers_) {
      co_await ctx.Wait();
      co_return ctx.Err();
    }
    co_return co_await rw->WriteMultiBuffer(testutil::FromText(response_));
  }
  boost::asio::awaitable<Error> HandlePacketConn(Context, net::Destination,
                                                 i::PacketStreamPtr) override {
    co_return errors::New("no packets");
  }
  const std::string& Tag() const override { return tag_; }

  std::atomic<int> flows{0};

 private:
  bool answers_;
  std::string response_;
  std::string tag_ = "fake";
};

KitPtr KitWith(std::vector<std::shared_ptr<FakeNode>> nodes) {
  auto kit = std::make_shared<Kit>();
  kit->settings = DefaultSettings();
  kit->settings.usable_url = "http://192.0.2.1/";
  auto next = std::make_shared<size_t>(0);
  kit->make_handler = [nodes,
                       next](const kivo::outbound::HandlerConfig&) -> Result<i::OutboundPtr> {
    auto n = nodes[std::min(*next, nodes.size() - 1)];
    ++*next;
    return i::OutboundPtr(n);
  };
  return kit;
}

kivo::api::HandlerUsableRequest Request() {
  kivo::api::HandlerUsableRequest req;
  req.mutable_handler()->mutable_outbound()->set_tag("node");
  req.mutable_handler()->mutable_outbound()->set_address("192.0.2.9");
  return req;
}

// The manual clock does not move while the node answers: the attempt takes less than a
// millisecond, which still counts as usable.
TEST(HandlerUsable, AnAnswerInLessThanAMillisecondCountsAsOne) {
  clock::ManualTime time;
  testutil::IoThread io;
  auto node = std::make_shared<FakeNode>(true);
  auto r = io.Run(HandlerUsable(KitWith({node}), Context(), Request()));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ping(), 1);
  EXPECT_EQ(node->flows, 1);
}

TEST(HandlerUsable, ASilentNodeGivesMinusOneAfterThreeAttemptsOfFourSeconds) {
  clock::ManualTime time;
  testutil::IoThread io;
  auto node = std::make_shared<FakeNode>(false);
  auto f = testutil::Start(io.NewStrand(), HandlerUsable(KitWith({node}), Context(), Request()));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(testutil::Eventually([&] { return node->flows == attempt; }));
    testutil::Advance(io, 3999ms);
    EXPECT_EQ(node->flows, attempt) << "the attempt ended before its 4 s";
    EXPECT_FALSE(testutil::Ready(f));
    testutil::Advance(io, 1ms);
  }
  auto r = f.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ping(), -1);
  EXPECT_EQ(node->flows, 3);
}

TEST(HandlerUsable, TheFirstAttemptThatAnswersGivesTheTime) {
  clock::ManualTime time;
  testutil::IoThread io;
  auto silent = std::make_shared<FakeNode>(false);
  auto answers = std::make_shared<FakeNode>(true);
  auto f = testutil::Start(io.NewStrand(),
                           HandlerUsable(KitWith({silent, answers}), Context(), Request()));
  ASSERT_TRUE(testutil::Eventually([&] { return silent->flows == 1; }));
  testutil::Advance(io, 4s);
  auto r = f.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ping(), 1);
  EXPECT_EQ(answers->flows, 1);
}

TEST(SpeedTest, ANodeThatCannotBeBuiltGivesMinusOneAndTheOthersGoOn) {
  clock::ManualTime time;
  testutil::IoThread io;
  auto kit = std::make_shared<Kit>();
  kit->settings = DefaultSettings();
  kit->make_handler = [](const kivo::outbound::HandlerConfig&) -> Result<i::OutboundPtr> {
    return Err(errors::New("bad node"));
  };
  kivo::api::SpeedTestRequest req;
  for (int i = 0; i < 250; ++i) {
    req.add_handlers()->mutable_outbound()->set_tag("n" + std::to_string(i));
  }
  std::mutex mu;
  std::vector<kivo::api::SpeedTestResponse> got;
  SendFunc send = [&](kivo::api::SpeedTestResponse r) {
    std::lock_guard l(mu);
    got.push_back(std::move(r));
    return Error();
  };
  Error err = io.Run(SpeedTest(kit, Context(), req, send));
  EXPECT_FALSE(err);
  ASSERT_EQ(got.size(), 250u);
  std::set<std::string> tags;
  for (const auto& r : got) {
    EXPECT_EQ(r.down(), -1);
    tags.insert(r.tag());
  }
  EXPECT_EQ(tags.size(), 250u);
}

TEST(SpeedTest, AFailedSendEndsTheTestAfterItsBatch) {
  clock::ManualTime time;
  testutil::IoThread io;
  auto kit = std::make_shared<Kit>();
  kit->settings = DefaultSettings();
  kit->make_handler = [](const kivo::outbound::HandlerConfig&) -> Result<i::OutboundPtr> {
    return Err(errors::New("bad node"));
  };
  kivo::api::SpeedTestRequest req;
  for (int i = 0; i < 250; ++i) req.add_handlers();
  std::atomic<int> sends{0};
  SendFunc send = [&](kivo::api::SpeedTestResponse) {
    ++sends;
    return errors::New("stream closed");
  };
  Error err = io.Run(SpeedTest(kit, Context(), req, send));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "stream closed");
  EXPECT_LE(sends, 100) << "no batch after the failed one";
}

kivo::api::DownloadRequest DownloadThrough(int nodes) {
  kivo::api::DownloadRequest req;
  req.set_url("http://192.0.2.1/geo.dat");
  for (int i = 0; i < nodes; ++i) req.add_handlers()->mutable_outbound()->set_tag("n");
  return req;
}

TEST(Download, OnlyA2xxBodyCountsAndTheNextNodeIsTried) {
  clock::ManualTime time;
  testutil::IoThread io;
  auto error_page = std::make_shared<FakeNode>(
      true, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
  auto good = std::make_shared<FakeNode>(true, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngeo!");
  auto r = io.Run(Download(KitWith({error_page, good}), Context(), DownloadThrough(2)));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->data(), "geo!");
  EXPECT_EQ(error_page->flows, 1);

  auto only_error = io.Run(Download(KitWith({error_page}), Context(), DownloadThrough(1)));
  ASSERT_FALSE(only_error);
  EXPECT_EQ(only_error.error().Message(), "all handlers failed");
  auto none = io.Run(Download(KitWith({good}), Context(), DownloadThrough(0)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "all handlers failed");
}

TEST(Download, EachAttemptEndsAfterSixtySeconds) {
  clock::ManualTime time;
  testutil::IoThread io;
  auto silent = std::make_shared<FakeNode>(false);
  auto good = std::make_shared<FakeNode>(true, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  auto f = testutil::Start(io.NewStrand(),
                           Download(KitWith({silent, good}), Context(), DownloadThrough(2)));
  ASSERT_TRUE(testutil::Eventually([&] { return silent->flows == 1; }));
  testutil::Advance(io, 59s);
  EXPECT_FALSE(testutil::Ready(f));
  testutil::Advance(io, 1s);
  auto r = f.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->data(), "ok");
}

TEST(Download, FollowsTheCallsContext) {
  clock::ManualTime time;
  testutil::IoThread io;
  auto silent = std::make_shared<FakeNode>(false);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto f = testutil::Start(io.NewStrand(), Download(KitWith({silent}), ctx, DownloadThrough(3)));
  ASSERT_TRUE(testutil::Eventually([&] { return silent->flows == 1; }));
  cancel();
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), context::Canceled())) << r.error().Message();
  EXPECT_EQ(silent->flows, 1) << "no further attempt after the call ended";
}

class GeoIPMatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    core.Start();
    path = testing::TempDir() + "/geoip_" + std::to_string(::getpid()) + ".dat";
    kivo::common::geo::GeoIPList list;
    auto* nl = list.add_entry();
    nl->set_country_code("NL");
    auto* c = nl->add_cidr();
    c->set_ip(std::string("\xc0\x00\x02\x00", 4));
    c->set_prefix(24);
    auto* skipped = list.add_entry();
    skipped->set_country_code("PRIVATE");
    auto* p = skipped->add_cidr();
    p->set_ip(std::string("\xcb\x00\x71\x00", 4));
    p->set_prefix(24);
    std::ofstream(path, std::ios::binary) << list.SerializeAsString();
    kit = std::make_shared<Kit>();
    kit->core = &core;
    kit->config.set_geoip_path(path);
  }
  void TearDown() override {
    std::filesystem::remove(path);
    std::lock_guard l(kit->geo_mu);
    if (kit->geo_checker) kit->geo_checker->Cancel();
  }

  Result<std::vector<std::string>> Countries(testutil::IoThread& io, std::vector<std::string> ips) {
    kivo::api::GeoIPRequest req;
    for (auto& ip : ips) req.add_ips(ip);
    auto r = io.Run(GeoIP(kit, Context(), req));
    if (!r) return Err(r.error());
    return std::vector<std::string>(r->countries().begin(), r->countries().end());
  }

  clock::ManualTime time;
  task::CoreContext core{2};
  std::string path;
  KitPtr kit;
};

TEST_F(GeoIPMatcher, AnswersTwoLetterCodesOnly) {
  testutil::IoThread io;
  auto got = Countries(io, {"192.0.2.9", "203.0.113.1", "198.51.100.1", "no address"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<std::string>{"NL", "", "", ""}));
}

TEST_F(GeoIPMatcher, KeptWhileUsedAndReadAgainAfterTenIdleSeconds) {
  testutil::IoThread io;
  const size_t armed = clock::detail::ManualWaiting();
  ASSERT_TRUE(Countries(io, {"192.0.2.9"}));
  // The idle check's timer is armed on the core's own loop: time moved before that would leave the
  // first check to run late, after the calls it should have come before, and take their activity.
  ASSERT_TRUE(testutil::Eventually([&] { return clock::detail::ManualWaiting() > armed; }));
  // The file goes; the matcher in memory still answers while calls keep coming.
  std::filesystem::remove(path);
  for (int i = 0; i < 4; ++i) {
    testutil::Advance(io, 5s);
    auto got = Countries(io, {"192.0.2.9"});
    ASSERT_TRUE(got) << "call " << i << ": " << got.error().Message();
    EXPECT_EQ(got->front(), "NL");
  }
  // 25 idle seconds: the matcher was dropped and the next call reads the (missing) file.
  for (int i = 0; i < 5; ++i) testutil::Advance(io, 5s);
  ASSERT_TRUE(testutil::Eventually([&] {
    std::lock_guard l(kit->geo_mu);
    return kit->geo_table == nullptr;
  }));
  auto got = Countries(io, {"192.0.2.9"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().rfind("failed to open geo ip file: ", 0), 0u)
      << got.error().Message();
}

TEST(DefaultNICHasGlobalV6, AsksTheMonitorOnlyWhenThereIsOne) {
  testutil::IoThread io;
  auto kit = std::make_shared<Kit>();
  auto none = io.Run(DefaultNICHasGlobalV6(kit, Context(), {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "default nic monitor not set");
  kit->mon = std::make_shared<transport::testing::FakeTracker>();
  auto answered = io.Run(DefaultNICHasGlobalV6(kit, Context(), {}));
  ASSERT_TRUE(answered) << answered.error().Message();
  EXPECT_FALSE(answered->has_global_v6());
}

}  // namespace
}  // namespace quarl::api
