// The builder's database step with a port and a secret in place of the file: the remote store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/buildclient/quarl.h"
#include "app/quarlsqlite/database.h"
#include "app/quarlsqlite/remote/remote_db.h"
#include "app/quarlsqlite/remote/testing/fake_db_service.h"
#include "app/quarlsqlite/testing/ui_database.h"
#include "app/router/selector/candidate.h"
#include "app/router/selector/selectors.h"
#include "common/log/log.h"
#include "common/task/task.h"
#include "kivo/outbound/outbound.pb.h"
#include "kivo/proxy/socks/socks.pb.h"
#include "transport/security/tls/test_certs.h"

namespace quarl::buildclient {
namespace {

using quarlsqlite::testing::FakeDbService;
using quarlsqlite::testing::json;
using ::testing::UnorderedElementsAre;

constexpr const char* kSecret = "builder-secret";

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  out.resize(size_t(n));
  return out;
}

std::string SocksNode(const std::string& name) {
  kivo::outbound::HandlerConfig node;
  node.mutable_outbound()->set_tag(name);
  node.mutable_outbound()->set_address("127.0.0.1");
  node.mutable_outbound()->set_port(1080);
  node.mutable_outbound()->mutable_protocol()->PackFrom(kivo::proxy::socks::SocksClientConfig());
  return Base64(node.SerializeAsString());
}

// Nodes 1 and 2 in group "g", 3 of subscription 5, 4 of neither.
json Rows() {
  json rows = json::array();
  for (int id = 1; id <= 4; ++id) {
    json r = {{"id", id}, {"config", SocksNode("node " + std::to_string(id))}};
    if (id == 3) r["sub_id"] = 5;
    rows.push_back(r);
  }
  return {{"rows", rows}, {"groups", {{"g", {1, 2}}}}};
}

class RemoteDatabaseStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quarlsqlite::testing::FakeDbServiceAvailable()) {
      GTEST_SKIP() << "python3 and protoc are needed for the fake service";
    }
    saved_sinks_ = log::GetSinks();
    saved_level_ = log::GetLevel();
  }
  void TearDown() override {
    ProcessCore().Stop();
    if (!saved_sinks_.empty()) log::SetSinks(saved_sinks_);
    log::SetLevel(saved_level_);
  }

  // A configuration for the service on `port`, with one selector reading the group "g" and
  // subscription 5.
  kivo::TmConfig Config(uint16_t port) {
    kivo::TmConfig config;
    config.set_service_port(port);
    config.set_service_secret(kSecret);
    auto* sc = config.mutable_selectors()->add_selectors();
    sc->set_tag("db");
    sc->mutable_filter()->add_group_tags("g");
    sc->mutable_filter()->add_sub_ids(5);
    return config;
  }

  tls::testing::TestCert ca_ = tls::testing::MakeCert({.name = "Kivo Test Root", .ca = true});
  tls::testing::TestCert cert_ =
      tls::testing::MakeCert({.name = "db.service", .ip = "127.0.0.1"}, &ca_);
  quarlsqlite::testing::TempDir dir_;
  quarlsqlite::testing::TrustedRoots roots_{dir_.Path(), ca_.cert_pem};
  std::vector<log::SinkPtr> saved_sinks_;
  log::Level saved_level_ = log::Level::kDisabled;
};

TEST_F(RemoteDatabaseStepTest, SelectorReadsItsNodesThroughTheService) {
  FakeDbService svc(dir_.Sub("svc"), cert_.cert_pem, cert_.key_pem, Rows(), kSecret);
  ASSERT_TRUE(svc.WaitReady()) << svc.Output();
  kivo::TmConfig config = Config(svc.Port());
  auto c = NewQuarl(config);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(std::dynamic_pointer_cast<quarlsqlite::Db>((*c)->db));
  EXPECT_FALSE((*c)->subscription) << "subscriptions need the file";
  ASSERT_FALSE((*c)->Start());

  auto selector = (*c)->selectors->GetSelectorImpl("db");
  ASSERT_TRUE(selector);
  auto tags = [&] {
    std::vector<std::string> out;
    for (const auto& h : selector->GetFilteredHandlers()) out.push_back(h->Name());
    return out;
  };
  ASSERT_TRUE(
      testutil::Eventually([&] { return tags().size() == 3; }, quarlsqlite::testing::kPeerWait))
      << svc.Output();
  EXPECT_THAT(tags(), UnorderedElementsAre("1", "2", "3"));

  std::vector<std::string> methods;
  for (const auto& call : svc.Calls()) {
    EXPECT_EQ(call["secret"], kSecret) << call.dump();
    methods.push_back(call["method"]);
  }
  EXPECT_THAT(methods, ::testing::Contains("GetHandlersByGroup"));
  EXPECT_THAT(methods, ::testing::Contains("GetBatchedHandlers"));
  EXPECT_FALSE((*c)->Close());
}

TEST_F(RemoteDatabaseStepTest, TheFileWinsAndABadPinFailsTheBuild) {
  quarlsqlite::testing::UiDatabaseFile file;
  kivo::TmConfig both = Config(1);
  both.set_db_path(file.Path());
  auto c = NewQuarl(both);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(std::dynamic_pointer_cast<quarlsqlite::Database>((*c)->db));
  EXPECT_FALSE((*c)->Close());

  kivo::TmConfig bad_pin = Config(1);
  bad_pin.set_service_certificate_sha256("short");
  auto failed = NewQuarl(bad_pin);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), ::testing::StartsWith("failed to connect database: "));
}

TEST_F(RemoteDatabaseStepTest, AWrongPinStopsBeforeTheFirstCall) {
  FakeDbService svc(dir_.Sub("svc"), cert_.cert_pem, cert_.key_pem, Rows(), kSecret);
  ASSERT_TRUE(svc.WaitReady()) << svc.Output();
  kivo::TmConfig config = Config(svc.Port());
  config.set_service_certificate_sha256(std::string(32, 'x'));
  auto c = NewQuarl(config);
  ASSERT_TRUE(c) << c.error().Message();
  auto rows = (*c)->db->GetAllHandlers();
  ASSERT_FALSE(rows);
  EXPECT_TRUE(svc.Calls().empty());
  EXPECT_FALSE((*c)->Close());
}

}  // namespace
}  // namespace quarl::buildclient
