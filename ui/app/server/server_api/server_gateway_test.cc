#include "ui/app/server/server_api/server_gateway.h"

#include "ui/app/server/server_api/server_api_testing.h"
#include "ui/data/ssh_server/server_credentials.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

namespace corvane::server_api {
namespace {

template <class R>
runtime::Task<void> Into(runtime::Task<R> task, std::optional<R>* out) {
  R r = co_await std::move(task);
  out->emplace(std::move(r));
}

class GatewayTest : public ::testing::Test {
 protected:
  GatewayTest() : api_(loop_), prompt_(loop_), gateway_(loop_, storage_, api_, prompt_) {
    row_.address = "203.0.113.7";
    row_.storageKey = "server_web_1";
    row_.authMethod = database::AuthMethod::kPassword;
  }
  Result<ServerSshConfig> Connect() {
    std::optional<Result<ServerSshConfig>> out;
    runtime::Spawn(loop_, Into(gateway_.Connect(row_), &out));
    loop_.RunUntilIdle();
    if (!out) throw std::runtime_error("still waiting");
    return std::move(*out);
  }
  std::optional<std::string> Pin() {
    return ssh_server::SshServerSecureStorage::fromText(storage_.values.at("server_web_1"))->pubKey;
  }

  runtime::FakeLoop loop_;
  ssh_server::MemorySecureStorage storage_;
  testing::FakeServerApi api_;
  testing::FakeHostKeyPrompt prompt_;
  ServerGateway gateway_;
  database::SshServer row_;
};

TEST_F(GatewayTest, AnUnpinnedServerIsAskedAboutOnceThenPinned) {
  storage_.values["server_web_1"] = R"({"port":2200,"user":"root","password":"pw"})";
  auto first = Connect();
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(api_.key_requests.size(), 1u);
  EXPECT_EQ(api_.key_requests[0].sudo_password(), "");
  EXPECT_EQ(api_.key_requests[0].username(), "");
  EXPECT_EQ(api_.key_requests[0].port(), 2200u);
  EXPECT_EQ(first->server_pub_key(), api_.host_key);
  EXPECT_EQ(first->sudo_password(), "pw");
  EXPECT_EQ(Pin(), ssh_server::EncodeBase64(api_.host_key));

  auto second = Connect();
  ASSERT_TRUE(second);
  EXPECT_EQ(api_.key_requests.size(), 1u);
  EXPECT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(second->server_pub_key(), api_.host_key);
}

TEST_F(GatewayTest, RefusingTheKeyFailsAndPinsNothing) {
  storage_.values["server_web_1"] = R"({"user":"root","password":"pw"})";
  prompt_.accept = false;
  auto r = Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Host key not accepted");
  EXPECT_EQ(Pin(), std::nullopt);
}

TEST_F(GatewayTest, TwoCallsAtOnceShareOneQuestion) {
  storage_.values["server_web_1"] = R"({"user":"root","password":"pw"})";
  prompt_.hold = true;
  std::optional<Result<ServerSshConfig>> a, b;
  runtime::Spawn(loop_, Into(gateway_.Connect(row_), &a));
  runtime::Spawn(loop_, Into(gateway_.Connect(row_), &b));
  loop_.RunUntilIdle();
  EXPECT_EQ(prompt_.asked.size(), 1u);
  prompt_.Answer(true);
  loop_.RunUntilIdle();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(*a && *b);
  EXPECT_EQ((*b)->server_pub_key(), api_.host_key);
}

// A server whose key changed after pinning fails the call instead of receiving the password.
TEST_F(GatewayTest, AChangedHostKeyFailsTheNextCall) {
  storage_.values["server_web_1"] = R"({"user":"root","password":"pw"})";
  ASSERT_TRUE(Connect());
  api_.host_key = std::string("\x00\x00\x00\x0bssh-ed25519OTHER", 21);
  auto ssh = Connect();
  ASSERT_TRUE(ssh);
  std::optional<Result<MonitorReader>> stream;
  runtime::Spawn(loop_, Into(api_.monitorServer(*ssh, 5), &stream));
  loop_.RunUntilIdle();
  ASSERT_TRUE(stream);
  ASSERT_FALSE(*stream);
  EXPECT_NE(stream->error().Message().find("host key mismatch"), std::string::npos);
  EXPECT_EQ(prompt_.asked.size(), 1u);
}

}  // namespace
}  // namespace corvane::server_api
