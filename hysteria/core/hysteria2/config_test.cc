#include "hysteria/core/hysteria2/config.h"

#include <gtest/gtest.h>

#include <functional>

#include "hysteria/core/hysteria2/errors.h"

namespace quarl::hysteria2 {
namespace {

using namespace std::chrono_literals;

Config Valid() {
  Config c;
  c.server_addr = "127.0.0.1:443";
  return c;
}

TEST(CheckConfigTest, DefaultsAreFilled) {
  Config c = Valid();
  ASSERT_FALSE(CheckConfig(c));
  EXPECT_TRUE(c.filled);
  EXPECT_EQ(c.quic.initial_stream_receive_window, 8388608u);
  EXPECT_EQ(c.quic.max_stream_receive_window, 8388608u);
  EXPECT_EQ(c.quic.initial_connection_receive_window, 20971520u);
  EXPECT_EQ(c.quic.max_connection_receive_window, 20971520u);
  EXPECT_EQ(c.quic.max_idle_timeout, 30s);
  EXPECT_EQ(c.quic.keep_alive_period, 10s);
  EXPECT_EQ(c.congestion.type, "bbr");
  EXPECT_EQ(c.congestion.bbr_profile, "standard");
}

TEST(CheckConfigTest, Checks) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    std::string want;  // the error text; empty: passes
  };
  const Case cases[] = {
      {"no server", [](Config& c) { c.server_addr.clear(); },
       "invalid config: ServerAddr: must be set"},
      {"stream window 16383", [](Config& c) { c.quic.initial_stream_receive_window = 16383; },
       "invalid config: QUICConfig.InitialStreamReceiveWindow: must be at least 16384"},
      {"stream window 16384", [](Config& c) { c.quic.initial_stream_receive_window = 16384; }, ""},
      {"max stream window", [](Config& c) { c.quic.max_stream_receive_window = 1; },
       "invalid config: QUICConfig.MaxStreamReceiveWindow: must be at least 16384"},
      {"conn window", [](Config& c) { c.quic.initial_connection_receive_window = 16383; },
       "invalid config: QUICConfig.InitialConnectionReceiveWindow: must be at least 16384"},
      {"max conn window", [](Config& c) { c.quic.max_connection_receive_window = 100; },
       "invalid config: QUICConfig.MaxConnectionReceiveWindow: must be at least 16384"},
      {"idle 4s", [](Config& c) { c.quic.max_idle_timeout = 4s; }, ""},
      {"idle 120s", [](Config& c) { c.quic.max_idle_timeout = 120s; }, ""},
      {"idle 3.9s", [](Config& c) { c.quic.max_idle_timeout = 3900ms; },
       "invalid config: QUICConfig.MaxIdleTimeout: must be between 4s and 120s"},
      {"idle 121s", [](Config& c) { c.quic.max_idle_timeout = 121s; },
       "invalid config: QUICConfig.MaxIdleTimeout: must be between 4s and 120s"},
      {"keepalive 2s", [](Config& c) { c.quic.keep_alive_period = 2s; }, ""},
      {"keepalive 60s", [](Config& c) { c.quic.keep_alive_period = 60s; }, ""},
      {"keepalive 1s", [](Config& c) { c.quic.keep_alive_period = 1s; },
       "invalid config: QUICConfig.KeepAlivePeriod: must be between 2s and 60s"},
      {"keepalive 61s", [](Config& c) { c.quic.keep_alive_period = 61s; },
       "invalid config: QUICConfig.KeepAlivePeriod: must be between 2s and 60s"},
      {"type BBR", [](Config& c) { c.congestion.type = "BBR"; }, ""},
      {"type Reno", [](Config& c) { c.congestion.type = "Reno"; }, ""},
      {"type cubic", [](Config& c) { c.congestion.type = "cubic"; },
       "invalid config: CongestionConfig.Type: unsupported congestion type \"cubic\""},
      {"bad profile", [](Config& c) { c.congestion.bbr_profile = "fast"; },
       "invalid config: CongestionConfig.BBRProfile: unsupported BBR profile \"fast\""},
      // The profile is read only for BBR.
      {"reno ignores profile",
       [](Config& c) {
         c.congestion.type = "reno";
         c.congestion.bbr_profile = "fast";
       },
       ""},
      // The first failure in the order of the checks is the one reported.
      {"order",
       [](Config& c) {
         c.quic.keep_alive_period = 1s;
         c.quic.max_stream_receive_window = 1;
       },
       "invalid config: QUICConfig.MaxStreamReceiveWindow: must be at least 16384"},
  };
  for (const auto& c : cases) {
    Config cfg = Valid();
    c.edit(cfg);
    Error err = CheckConfig(cfg);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_TRUE(cfg.filled) << c.name;
    } else {
      EXPECT_EQ(err.Message(), c.want) << c.name;
      EXPECT_TRUE(errors::As<ConfigError>(err)) << c.name;
      EXPECT_FALSE(cfg.filled) << c.name;
    }
  }
}

TEST(CheckConfigTest, TypeIsNormalised) {
  Config c = Valid();
  c.congestion.type = "BBR";
  c.congestion.bbr_profile = "Aggressive";
  ASSERT_FALSE(CheckConfig(c));
  EXPECT_EQ(c.congestion.type, "bbr");
  EXPECT_EQ(c.congestion.bbr_profile, "aggressive");
}

TEST(CheckConfigTest, PassedRecordIsNotCheckedAgain) {
  Config c = Valid();
  ASSERT_FALSE(CheckConfig(c));
  c.quic.max_idle_timeout = 1s;
  EXPECT_FALSE(CheckConfig(c));
}

TEST(ErrorKindsTest, Texts) {
  Error cause = errors::New("timeout: no recent network activity");
  struct Case {
    Error err;
    std::string text;
  };
  const Case cases[] = {
      {NewConfigError("ServerAddr", "must be set"), "invalid config: ServerAddr: must be set"},
      {NewConnectError(cause), "connect error: timeout: no recent network activity"},
      {NewAuthError(404), "authentication error, HTTP status code: 404"},
      {NewDialError("UDP not enabled"), "dial error: UDP not enabled"},
      {NewClosedError(cause), "connection closed: timeout: no recent network activity"},
      {NewClosedError(), "connection closed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.text);
  EXPECT_EQ(errors::As<AuthError>(NewAuthError(404))->status_code, 404);
  EXPECT_TRUE(errors::Is(NewConnectError(cause), cause));
  EXPECT_TRUE(errors::Is(NewClosedError(cause), cause));
  EXPECT_EQ(errors::As<DialError>(NewDialError("x"))->message, "x");
}

}  // namespace
}  // namespace quarl::hysteria2
