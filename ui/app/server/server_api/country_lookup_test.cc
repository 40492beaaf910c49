#include "ui/app/server/server_api/country_lookup.h"

#include "ui/http/testing/web_fake.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvane::server_api {
namespace {

runtime::Task<void> Into(runtime::Task<CountryAnswer> task, std::optional<CountryAnswer>* out) {
  out->emplace(co_await std::move(task));
}

class CountryLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = web_.Start(/*tls=*/true); !why.empty()) GTEST_SKIP() << why;
    trust_.emplace(web_.CaFile());
  }
  CountryAnswer Ask(const std::string& service, const std::string& address) {
    std::optional<CountryAnswer> out;
    runtime::Spawn(loop_, Into(LookUpCountryCode(io_, service, address), &out));
    EXPECT_TRUE(loop_.RunUntil([&] { return out.has_value(); }));
    return out.value_or(CountryAnswer{});
  }
  std::string Service(const std::string& prefix) const { return web_.Url("/files/" + prefix); }

  runtime::FakeLoop loop_;
  runtime::IoThread io_{"country-test-io"};
  http::testing::WebFake web_;
  std::optional<http::testing::TrustOnly> trust_;
};

TEST_F(CountryLookupTest, TheAnswersCountryCodeElseNoneWithTheLogsReason) {
  web_.Serve("de-127.0.0.1", R"({"ipAddress":"127.0.0.1","countryCode":"DE"})");
  web_.Serve("none-127.0.0.1", R"({"ipAddress":"127.0.0.1","countryName":"-"})");
  web_.Serve("num-127.0.0.1", R"({"countryCode":49})");
  web_.Serve("html-127.0.0.1", "<html>busy</html>");
  struct Case {
    const char* name;
    std::string service;
    std::string address;
    std::optional<std::string> code;
    std::string failure;
  };
  const Case cases[] = {
      {"an address is asked as it is", Service("de-"), "127.0.0.1", "DE", ""},
      {"no countryCode field", Service("none-"), "127.0.0.1", std::nullopt, ""},
      {"a countryCode that is no text", Service("num-"), "127.0.0.1", std::nullopt, ""},
      {"another status", Service("missing-"), "127.0.0.1", std::nullopt,
       "getCountryCode: HTTP 404"},
      {"an answer that is no JSON", Service("html-"), "127.0.0.1", std::nullopt,
       "getCountryCode error"},
      {"no service there", "https://127.0.0.1:9/", "127.0.0.1", std::nullopt,
       "getCountryCode error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountryAnswer a = Ask(c.service, c.address);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.failure, c.failure);
  }
}

TEST_F(CountryLookupTest, ANameIsResolvedAndOnlyItsAddressIsSent) {
  // localhost may resolve to either loopback address first.
  web_.Serve("de-127.0.0.1", R"({"countryCode":"DE"})");
  web_.Serve("de-::1", R"({"countryCode":"DE"})");
  CountryAnswer a = Ask(Service("de-"), "localhost");
  EXPECT_EQ(a.code, "DE") << a.failure << " " << a.detail;
  std::vector<std::string> requests = web_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].find("/files/de-127.0.0.1") != std::string::npos ||
              requests[0].find("/files/de-::1") != std::string::npos)
      << requests[0];
  EXPECT_EQ(requests[0].find("de-localhost"), std::string::npos) << requests[0];
}

}  // namespace
}  // namespace corvane::server_api
