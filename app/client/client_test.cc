#include "app/client/client.h"

#include "common/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quarl::client {
namespace {

using ::testing::ElementsAre;

struct Fake {
  Fake(std::string n, std::vector<std::string>* l, Error start_err = {}, Error close_err = {})
      : name(std::move(n)), log(l), start_err(start_err), close_err(close_err) {}
  Error Start() {
    log->push_back("start " + name);
    return start_err;
  }
  Error Close() {
    log->push_back("close " + name);
    return close_err;
  }
  std::string name;
  std::vector<std::string>* log;
  Error start_err, close_err;
};

TEST(ClientTest, StartsComponentsThenInbounds) {
  std::vector<std::string> ev;
  Client c;
  c.components->AddComponent(std::make_shared<Fake>("c1", &ev));
  c.components->AddComponent(std::make_shared<Fake>("c2", &ev));
  c.inbounds.emplace_back(std::make_shared<Fake>("i1", &ev));
  c.inbounds.emplace_back(std::make_shared<Fake>("i2", &ev));
  ASSERT_FALSE(c.Start());
  EXPECT_THAT(ev, ElementsAre("start c1", "start c2", "start i1", "start i2"));
}

TEST(ClientTest, StartFailureInSecondInboundClosesWhatStartedInForwardOrder) {
  std::vector<std::string> ev;
  Client c;
  c.components->AddComponent(std::make_shared<Fake>("c1", &ev));
  c.components->AddComponent(
      std::make_shared<Fake>("c2", &ev, Error(), errors::New("c2 close failed")));
  c.inbounds.emplace_back(
      std::make_shared<Fake>("i1", &ev, Error(), errors::New("i1 close failed")));
  c.inbounds.emplace_back(std::make_shared<Fake>("i2", &ev, errors::New("i2 start failed")));
  c.inbounds.emplace_back(std::make_shared<Fake>("i3", &ev));
  Error err = c.Start();
  ASSERT_TRUE(err);
  EXPECT_THAT(ev, ElementsAre("start c1", "start c2", "start i1", "start i2", "close c1",
                              "close c2", "close i1"));
  EXPECT_EQ(err.Message(),
            "i2 start failed\nfailed to close components: c2 close failed\ni1 close failed");
}

TEST(ClientTest, StartFailureInComponentsClosesTheStartedMembers) {
  std::vector<std::string> ev;
  Client c;
  c.components->AddComponent(std::make_shared<Fake>("c1", &ev));
  c.components->AddComponent(std::make_shared<Fake>("c2", &ev, errors::New("c2 start failed")));
  c.inbounds.emplace_back(std::make_shared<Fake>("i1", &ev));
  Error err = c.Start();
  EXPECT_EQ(err.Message(), "failed to start components: c2 start failed");
  EXPECT_THAT(ev, ElementsAre("start c1", "start c2", "close c1"));
}

TEST(ClientTest, CloseOrderInboundsComponentsThenLogger) {
  auto saved_sinks = log::GetSinks();
  auto saved_level = log::GetLevel();
  std::vector<std::string> ev;
  Client c;
  c.components->AddComponent(std::make_shared<Fake>("c1", &ev, Error(), errors::New("c1 bad")));
  c.components->AddComponent(std::make_shared<Fake>("c2", &ev));
  c.inbounds.emplace_back(std::make_shared<Fake>("i1", &ev, Error(), errors::New("i1 bad")));
  c.inbounds.emplace_back(std::make_shared<Fake>("i2", &ev));
  kivo::log::LoggerConfig lc;
  lc.set_log_level(kivo::log::INFO);
  lc.set_file_path("/dev/null");
  auto l = logger::SetLog(&lc);
  ASSERT_TRUE(l);
  c.logger = *l;
  auto sinks_before = log::GetSinks();
  Error err = c.Close();
  EXPECT_THAT(ev, ElementsAre("close i1", "close i2", "close c1", "close c2"));
  EXPECT_EQ(err.Message(), "i1 bad\nfailed to close components: c1 bad");
  // The logger was closed: the process writes to standard error again.
  EXPECT_NE(log::GetSinks(), sinks_before);
  log::SetSinks(saved_sinks);
  log::SetLevel(saved_level);
}

}  // namespace
}  // namespace quarl::client
