#include "ui/app/server/kivo_config/kivo_config.h"

#include "ui/app/server/server_api/server_api_testing.h"
#include "ui/data/ssh_server/secure_storage.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

namespace corvane::kivo_config {

void PrintTo(const InboundCardLines& l, std::ostream* os) {
  *os << "{" << l.name << " | " << l.address << " | " << l.protocols << " | " << l.transport
      << " | " << l.security << "}";
}

namespace {

namespace ib = kivo::inbound;
using kivo_bloc::KivoInstalledState;
using kivo_bloc::KivoState;

google::protobuf::Any Protocol(const std::string& message) {
  google::protobuf::Any any;
  any.set_type_url("type.googleapis.com/kivo.proxy." + message);
  return any;
}

TEST(InboundGridTest, ColumnsAreAQuarterThousandthOfTheWidthAndAtLeastOne) {
  const std::pair<int, int> cases[] = {{0, 1}, {249, 1}, {250, 1}, {499, 1}, {500, 2}, {1280, 5}};
  for (auto [width, columns] : cases) {
    SCOPED_TRACE(width);
    EXPECT_EQ(InboundColumns(width), columns);
  }
}

TEST(InboundCardTest, SingleInboundLines) {
  struct Case {
    const char* what;
    std::function<void(ib::ProxyInboundConfig&)> make;
    InboundCardLines want;
  };
  const Case cases[] = {
      {"no address, one port, no transport",
       [](ib::ProxyInboundConfig& in) {
         in.set_port(443);
         *in.mutable_protocol() = Protocol("vmess.VmessServerConfig");
       },
       {"t", "0.0.0.0: 443", "VMess", "RAW", ""}},
      {"the port list when the port is 0; protocols in order",
       [](ib::ProxyInboundConfig& in) {
         in.set_address("::");
         in.add_ports(80);
         in.add_ports(8080);
         *in.add_protocols() = Protocol("trojan.TrojanServerConfig");
         *in.add_protocols() = Protocol("vless.VlessServerConfig");
       },
       {"t", "::: 80,8080", "Trojan,VLESS", "RAW", ""}},
      {"websocket with TLS",
       [](ib::ProxyInboundConfig& in) {
         in.set_port(443);
         in.mutable_transport()->mutable_websocket();
         in.mutable_transport()->mutable_tls();
       },
       {"t", "0.0.0.0: 443", "", "WS", "TLS"}},
      {"a transport without a protocol is raw; REALITY",
       [](ib::ProxyInboundConfig& in) {
         in.set_port(443);
         in.mutable_transport()->mutable_reality();
       },
       {"t", "0.0.0.0: 443", "", "RAW", "Reality"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ib::ProxyInboundConfig in;
    in.set_tag("t");
    c.make(in);
    EXPECT_EQ(CardLines(in), c.want);
  }
}

TEST(InboundCardTest, MultiInboundListsEveryTransportAndSecurity) {
  ib::MultiProxyInboundConfig in;
  in.set_tag("m");
  in.add_ports(443);
  in.add_ports(8443);
  *in.add_protocols() = Protocol("vmess.VmessServerConfig");
  *in.add_protocols() = Protocol("trojan.TrojanServerConfig");
  in.add_transport_protocols()->mutable_websocket();
  in.add_transport_protocols()->mutable_tcp();  // says nothing
  in.add_transport_protocols()->mutable_grpc();
  in.add_security_configs()->mutable_tls();
  EXPECT_EQ(CardLines(in), (InboundCardLines{"m", "0.0.0.0: 443,8443", "VMess,Trojan", "WS,GRPC",
                                             "TLS"}));
}

KivoState Installed(std::optional<kivo::ServerConfig> config) {
  KivoInstalledState s;
  s.config = std::move(config);
  return s;
}

TEST(LoggerTest, WithoutSettingsTheLevelIsDisabledAndAChangeKeepsIt) {
  EXPECT_EQ(ShownLogger(Installed(kivo::ServerConfig())).log_level(), kivo::log::DISABLED);
  auto next = ChangedLogger(Installed(kivo::ServerConfig()),
                            [](kivo::log::LoggerConfig& l) { l.set_show_color(true); });
  ASSERT_TRUE(next);
  EXPECT_EQ(next->log_level(), kivo::log::DISABLED);
  EXPECT_TRUE(next->show_color());
  EXPECT_FALSE(next->redact());
}

TEST(LoggerTest, AChangeStartsFromTheStoredSettingsAndNeedsALoadedConfiguration) {
  kivo::ServerConfig c;
  c.mutable_log()->set_log_level(kivo::log::WARN);
  c.mutable_log()->set_file_path("/var/log/kivo/kivo.log");
  c.mutable_log()->set_redact(true);
  auto next = ChangedLogger(Installed(c), [](kivo::log::LoggerConfig& l) {
    l.set_log_level(kivo::log::DEBUG);
  });
  ASSERT_TRUE(next);
  EXPECT_EQ(next->log_level(), kivo::log::DEBUG);
  EXPECT_EQ(next->file_path(), "/var/log/kivo/kivo.log");
  EXPECT_TRUE(next->redact());
  auto noop = [](kivo::log::LoggerConfig&) {};
  EXPECT_FALSE(ChangedLogger(Installed(std::nullopt), noop));
  EXPECT_FALSE(ChangedLogger(kivo_bloc::KivoLoadingState{}, noop));
  EXPECT_FALSE(ChangedLogger(kivo_bloc::KivoNotInstalledState{}, noop));
}

TEST(LoggerTest, LevelsInTheirWireOrder) {
  auto levels = LogLevels();
  ASSERT_EQ(levels.size(), 6u);
  for (size_t i = 0; i < levels.size(); ++i) EXPECT_EQ(static_cast<size_t>(levels[i].first), i);
  EXPECT_EQ(levels.back().second, "DISABLED");
}

TEST(TagTest, ASingleAndAMultiInboundMayShareATag) {
  kivo::ServerConfig c;
  c.add_inbounds()->set_tag("a");
  c.add_multi_inbounds()->set_tag("m");
  const KivoState s = Installed(c);
  EXPECT_TRUE(TagTaken(s, "a", false));
  EXPECT_FALSE(TagTaken(s, "a", true));
  EXPECT_TRUE(TagTaken(s, "m", true));
  EXPECT_FALSE(TagTaken(s, "m", false));
  EXPECT_FALSE(TagTaken(kivo_bloc::KivoLoadingState{}, "a", false));
}

TEST(ConfigJsonTest, FormatAndObjectOnly) {
  EXPECT_EQ(formatConfigJson("{\"a\":1,\"b\":[true]}"), "{\n  \"a\": 1,\n  \"b\": [\n    true\n  ]\n}");
  EXPECT_EQ(formatConfigJson("not json"), "not json");
  EXPECT_TRUE(jsonStringToMap("{}"));
  auto list = jsonStringToMap("[1]");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "Root JSON must be an object");
  auto bad = jsonStringToMap("{");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("Invalid JSON: ")) << bad.error().Message();
}

class RawConfigTest : public ::testing::Test {
 protected:
  RawConfigTest() : api_(loop_), prompt_(loop_), gateway_(loop_, storage_, api_, prompt_) {
    notices_.MountMessageArea(&host_);
    row_.id = 7;
    row_.name = "lab";
    row_.address = "203.0.113.7";
    row_.storageKey = "server_lab_1";
    storage_.values["server_lab_1"] =
        R"({"user":"root","password":"pw","pubKey":"AAAAC3NzaC1lZDI1NTE5AAAAC0tFWQ=="})";
    api_.check_pin = false;
    api_.status.set_installed(true);
    api_.status.set_version("1.2.0");
    bloc_ = std::make_unique<kivo_bloc::KivoBloc>(loop_, gateway_, row_, notices_, dialogs_,
                                                  nodes_);
    bloc_->Initial();
    loop_.RunUntilIdle();
    raw_ = std::make_unique<RawConfigCubit>(loop_, gateway_, row_, *bloc_, notices_);
  }
  ~RawConfigTest() override {
    raw_.reset();
    bloc_->Close();
    notices_.MountMessageArea(nullptr);
  }
  const RawConfigState& S() const { return raw_->State(); }
  std::vector<std::string> Snacks() const {
    std::vector<std::string> out;
    for (const auto& s : host_.snacks) out.push_back(s.message);
    return out;
  }
  void Open() {
    raw_->SetExpanded(true);
    loop_.RunUntilIdle();
  }

  class NoDialogs final : public kivo_bloc::KivoDialogs {
    void ShowOperationResult(kivo_bloc::KivoOperation, std::optional<std::string>) override {}
  };
  class NoNodes final : public kivo_bloc::NodeSink {
    void AddHandlers(std::vector<kivo::outbound::HandlerConfig>, std::string) override {}
  };

  runtime::FakeLoop loop_;
  ssh_server::MemorySecureStorage storage_;
  server_api::testing::FakeServerApi api_;
  server_api::testing::FakeHostKeyPrompt prompt_;
  server_api::ServerGateway gateway_;
  common::RecordingNoticeHost host_;
  common::RootNotices notices_;
  NoDialogs dialogs_;
  NoNodes nodes_;
  database::SshServer row_;
  std::unique_ptr<kivo_bloc::KivoBloc> bloc_;
  std::unique_ptr<RawConfigCubit> raw_;
};

TEST_F(RawConfigTest, AFileInOtherSpacingOpensCleanAndIsReadOnlyOnce) {
  api_.config_json = "{\"log\":{\"logLevel\":1}}";
  EXPECT_FALSE(S().loaded);
  Open();
  EXPECT_EQ(S().loaded, "{\"log\":{\"logLevel\":1}}");
  EXPECT_EQ(S().edited, "{\n  \"log\": {\n    \"logLevel\": 1\n  }\n}");
  EXPECT_FALSE(S().dirty());
  raw_->SetExpanded(false);
  api_.config_json = "{\"changed\":true}";
  Open();
  EXPECT_EQ(S().loaded, "{\"log\":{\"logLevel\":1}}");  // not read again
}

TEST_F(RawConfigTest, AFailedReadShowsTheErrorAndOnlyRetryReadsAgain) {
  api_.config_error = quarl::errors::New("open /usr/local/etc/kivo/config.json: no such file");
  Open();
  EXPECT_FALSE(S().loaded);
  EXPECT_EQ(S().error, "open /usr/local/etc/kivo/config.json: no such file");
  raw_->SetExpanded(false);
  api_.config_error = {};
  Open();
  EXPECT_FALSE(S().loaded);  // a failure is not retried by expanding
  raw_->Load();
  loop_.RunUntilIdle();
  EXPECT_EQ(S().loaded, "{}");
  EXPECT_EQ(S().error, std::nullopt);
}

TEST_F(RawConfigTest, EditsMakeItDirtyAndDiscardGoesBackToTheReference) {
  api_.config_json = "{\"a\": 1}";
  Open();
  const uint64_t clean = S().generation;
  raw_->Edited(json::Value::parse("{\"a\": 2}"));
  EXPECT_TRUE(S().dirty());
  EXPECT_GT(S().generation, clean);  // the editor is made afresh on turning dirty ...
  const uint64_t dirty = S().generation;
  raw_->Edited(json::Value::parse("{\"a\": 3}"));
  EXPECT_EQ(S().generation, dirty);  // ... but keeps its own state while it stays dirty
  raw_->Edited(json::Value::parse("{\"a\": 1}"));
  EXPECT_FALSE(S().dirty());
  raw_->Edited(json::Value::parse("{\"a\": 4}"));
  raw_->Discard();
  EXPECT_FALSE(S().dirty());
  EXPECT_EQ(S().edited, "{\n  \"a\": 1\n}");
}

TEST_F(RawConfigTest, SaveRefusesAnEmptyOrBrokenFileBeforeAnyCall) {
  // The editor hands whole documents only; a file that is empty or no JSON stays as it was read.
  struct Case {
    const char* file;
    const char* error_start;
  };
  const Case cases[] = {{"", "JSON is empty"}, {" \n\t", "JSON is empty"}, {"{\"a\":", "Invalid JSON: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    api_.config_json = c.file;
    raw_ = std::make_unique<RawConfigCubit>(loop_, gateway_, row_, *bloc_, notices_);
    Open();
    EXPECT_EQ(S().edited, c.file);
    raw_->Save();
    loop_.RunUntilIdle();
    ASSERT_TRUE(S().error);
    EXPECT_TRUE(S().error->starts_with(c.error_start)) << *S().error;
    EXPECT_EQ(api_.config_writes, 0);
    EXPECT_FALSE(S().saving);
  }
}

TEST_F(RawConfigTest, ASaveWritesTheTextReloadsTheWorkingCopyAndIsCleanAfter) {
  api_.config_json = "{}";
  Open();
  const int reads = api_.config_reads;
  raw_->Edited(json::Value::parse(R"({"inbounds":[{"tag":"new"}]})"));
  raw_->Save();
  loop_.RunUntilIdle();
  EXPECT_FALSE(S().saving);
  EXPECT_EQ(api_.config_writes, 1);
  EXPECT_EQ(api_.config_json, "{\n  \"inbounds\": [\n    {\n      \"tag\": \"new\"\n    }\n  ]\n}");
  EXPECT_EQ(json::Value::parse(api_.config_json)["inbounds"][0]["tag"], "new");
  EXPECT_FALSE(S().dirty());
  EXPECT_EQ(S().loaded, api_.config_json);
  EXPECT_GT(api_.config_reads, reads);  // the bloc read its working copy again
  EXPECT_EQ(Snacks(), std::vector<std::string>{"Applied successfully"});
}

TEST_F(RawConfigTest, ARefusedSaveKeepsTheEditAndSaysWhy) {
  Open();
  raw_->Edited(json::Value::parse(R"({"inbounds":7})"));
  api_.config_error = quarl::errors::New("invalid config json: inbounds: not a list");
  raw_->Save();
  loop_.RunUntilIdle();
  EXPECT_EQ(S().error, "invalid config json: inbounds: not a list");
  EXPECT_TRUE(S().dirty());
  EXPECT_EQ(S().loaded, "{}");
  EXPECT_EQ(Snacks().back(), "Failed to apply: invalid config json: inbounds: not a list");
}

}  // namespace
}  // namespace corvane::kivo_config
