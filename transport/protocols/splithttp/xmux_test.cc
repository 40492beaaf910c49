#include "transport/protocols/splithttp/xmux.h"

#include <gtest/gtest.h>

#include <map>

namespace quarl::splithttp {
namespace {

class FakeClient final : public DialerClient {
 public:
  bool IsClosed() const override { return closed; }
  boost::asio::awaitable<Result<OpenedStream>> OpenStream(Context, std::string,
                                                          std::shared_ptr<buf::Reader>,
                                                          bool) override {
    co_return Err(errors::New("not used"));
  }
  boost::asio::awaitable<Error> PostPacket(Context, std::string, buf::MultiBuffer body, int64_t,
                                           std::function<void()>) override {
    body.Release();
    co_return errors::New("not used");
  }
  bool closed = false;
};

void Set(RangeConfig* r, int32_t from, int32_t to) {
  r->set_from(from);
  r->set_to(to);
}

// One step of a case: take a client (and expect the n-th client made, counting from 1; 0 for
// "any old one"), or act on the n-th client.
struct Step {
  enum Kind { kGet, kClose, kRelease, kRequest, kAdvance } kind;
  int n = 0;
};

struct Case {
  std::string name;
  std::function<void(XmuxConfig&)> config;
  std::vector<Step> steps;
};

TEST(XmuxTest, HandOutTable) {
  const Case cases[] = {
      {"maxConcurrency 1: a second open connection gets a new client; a released one is reused",
       [](XmuxConfig& x) { Set(x.mutable_maxconcurrency(), 1, 1); },
       {{Step::kGet, 1}, {Step::kGet, 2}, {Step::kRelease, 1}, {Step::kGet, 1}}},
      {"within maxConcurrency: one client for all",
       [](XmuxConfig&) {},
       {{Step::kGet, 1}, {Step::kGet, 1}, {Step::kGet, 1}}},
      {"cMaxReuseTimes 2: handed out twice, then replaced",
       [](XmuxConfig& x) { Set(x.mutable_cmaxreusetimes(), 2, 2); },
       {{Step::kGet, 1}, {Step::kGet, 1}, {Step::kGet, 2}, {Step::kGet, 2}, {Step::kGet, 3}}},
      {"hMaxRequestTimes 3: a client that carried three requests is not handed out",
       [](XmuxConfig& x) { Set(x.mutable_hmaxrequesttimes(), 3, 3); },
       {{Step::kGet, 1},
        {Step::kRequest, 1},
        {Step::kRequest, 1},
        {Step::kGet, 1},
        {Step::kRequest, 1},
        {Step::kGet, 2}}},
      {"a closed client is dropped",
       [](XmuxConfig&) {},
       {{Step::kGet, 1}, {Step::kClose, 1}, {Step::kGet, 2}, {Step::kGet, 2}}},
      {"maxConnections 3: three clients before any is reused",
       [](XmuxConfig& x) {
         Set(x.mutable_maxconnections(), 3, 3);
         Set(x.mutable_maxconcurrency(), 0, 0);
       },
       {{Step::kGet, 1}, {Step::kGet, 2}, {Step::kGet, 3}, {Step::kGet, 0}, {Step::kGet, 0}}},
      {"hMaxReusableSecs 10: no new work after ten seconds",
       [](XmuxConfig& x) { Set(x.mutable_hmaxreusablesecs(), 10, 10); },
       {{Step::kGet, 1},
        {Step::kAdvance, 10},
        {Step::kGet, 1},
        {Step::kAdvance, 1},
        {Step::kGet, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock::ManualTime time;
    XmuxConfig x;
    c.config(x);
    Init(x);
    std::vector<std::shared_ptr<FakeClient>> made;
    XmuxManager m(x, [&made]() -> Result<std::shared_ptr<DialerClient>> {
      made.push_back(std::make_shared<FakeClient>());
      return std::shared_ptr<DialerClient>(made.back());
    });
    std::map<const DialerClient*, std::shared_ptr<XmuxClient>> by_conn;
    auto xmux_of = [&](int n) { return by_conn.at(made.at(size_t(n - 1)).get()); };
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::kGet: {
          auto got = m.GetXmuxClient();
          ASSERT_TRUE(got);
          (*got)->OpenUsage.fetch_add(1);
          by_conn[(*got)->XmuxConn.get()] = *got;
          if (s.n > 0) {
            ASSERT_GE(made.size(), size_t(s.n)) << "clients made";
            EXPECT_EQ((*got)->XmuxConn, made[size_t(s.n - 1)]) << "client " << s.n;
          }
          break;
        }
        case Step::kClose:
          made.at(size_t(s.n - 1))->closed = true;
          break;
        case Step::kRelease:
          xmux_of(s.n)->OpenUsage.fetch_sub(1);
          break;
        case Step::kRequest:
          xmux_of(s.n)->LeftRequests.fetch_sub(1);
          break;
        case Step::kAdvance:
          time.Advance(std::chrono::seconds(s.n));
          break;
      }
    }
  }
}

TEST(XmuxTest, DefaultsDrawnOnce) {
  XmuxConfig x;
  Init(x);
  int made = 0;
  XmuxManager m(x, [&made]() -> Result<std::shared_ptr<DialerClient>> {
    ++made;
    return std::shared_ptr<DialerClient>(std::make_shared<FakeClient>());
  });
  EXPECT_GE(m.Concurrency(), 16);
  EXPECT_LE(m.Concurrency(), 32);
  EXPECT_EQ(m.Connections(), 0);
  auto c = m.GetXmuxClient();
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->leftUsage, -1);
  EXPECT_GE((*c)->LeftRequests.load(), 600);
  EXPECT_LE((*c)->LeftRequests.load(), 900);
  ASSERT_TRUE((*c)->UnreusableAt);
  auto left = *(*c)->UnreusableAt - clock::Now();
  EXPECT_GE(left, std::chrono::seconds(1799));
  EXPECT_LE(left, std::chrono::seconds(3000));
  // Up to the concurrency, the same client serves every connection.
  for (int i = 0; i < m.Concurrency(); ++i) {
    auto again = m.GetXmuxClient();
    ASSERT_TRUE(again);
    (*again)->OpenUsage.fetch_add(1);
  }
  EXPECT_EQ(made, 1);
  ASSERT_TRUE(m.GetXmuxClient());
  EXPECT_EQ(made, 2);
}

TEST(XmuxTest, ClientThatCannotBeMadeFailsTheHandOut) {
  XmuxConfig x;
  Init(x);
  XmuxManager m(
      x, []() -> Result<std::shared_ptr<DialerClient>> { return Err(errors::New("no client")); });
  auto c = m.GetXmuxClient();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "no client");
  EXPECT_EQ(m.Clients(), 0u);
}

}  // namespace
}  // namespace quarl::splithttp
