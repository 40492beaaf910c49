#pragma once

// Stand-ins for what the controller drives: the platform, the configuration assembly, the
// dialogs, the desktop proxy and the programs of the DNS-cache flush. Each records what it was
// asked and answers as the test sets it.

#include "ui/app/controller/quarl_controller.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace corvane::controller::testing {

// Status changes arrive on a later turn of the loop, as the real platforms deliver them.
class FakePlatform final : public tm::TmPlatform {
 public:
  explicit FakePlatform(runtime::Loop& loop) : loop_(loop) {}

  struct Start {
    kivo::TmConfig config;
    std::string path;
    std::optional<std::string> password;
  };
  runtime::Task<quarl::Error> start(kivo::TmConfig config, std::string path,
                                    std::optional<std::string> password) override;
  runtime::Task<quarl::Error> stop() override;
  tm::TmStatus state() const override { return state_; }
  runtime::Subject<tm::TmStatusChange>& stateStream() override { return stream_; }

  // Moves the status now (the change is delivered on a later turn).
  void Set(tm::TmStatus s);

  std::vector<Start> starts;
  int stops = 0;
  std::deque<std::string> start_failures;  // texts of the next starts' failures
  // A failing start delivers its `disconnected` before it returns, as a child that exits at once
  // does through its exit callback.
  bool end_before_failure = false;
  std::deque<std::string> stop_failures;

 private:
  runtime::Loop& loop_;
  tm::TmStatus state_ = tm::TmStatus::disconnected;
  runtime::BehaviorSubject<tm::TmStatusChange> stream_{tm::TmStatusChange{},
                                                       runtime::BehaviorOptions{true}};
};

class FakeConfigBuilder final : public ConfigBuilder {
 public:
  runtime::Task<quarl::Result<kivo::TmConfig>> getAndOrStoreConfig() override;
  runtime::Task<quarl::Result<NodeSets>> getNodeSet() override;
  runtime::Task<quarl::Result<std::vector<std::string>>> currentModeSelectors() override;

  kivo::TmConfig config;
  std::optional<quarl::Error> failure;
  std::vector<std::string> selectors;
  NodeSets node_sets;
  int builds = 0;
};

class FakeDialogs final : public ControllerDialogs {
 public:
  runtime::Task<bool> rpmNotice() override;
  runtime::Task<std::optional<SudoAnswer>> sudoPassword() override;

  bool rpm_answer = true;
  std::optional<SudoAnswer> sudo_answer;
  int rpm_shown = 0;
  int sudo_shown = 0;
};

class FakeSystemProxy final : public SystemProxy {
 public:
  runtime::Task<quarl::Error> setSystemProxy(kivo::sysproxy::SysProxyConfig config) override;
  runtime::Task<quarl::Error> removeSystemProxy() override;

  std::vector<kivo::sysproxy::SysProxyConfig> sets;
  int removes = 0;
  // When given, a set or a removal takes this long on that loop's clock.
  runtime::Loop* loop = nullptr;
  runtime::Duration set_takes{};
  runtime::Duration remove_takes{};
  std::optional<std::string> set_failure;
  std::optional<std::string> remove_failure;
};

// Programs by name: an exit code, or missing (not on PATH).
class FakeCommands final : public runtime::CommandRunner {
 public:
  quarl::Result<runtime::CommandResult> Run(const std::vector<std::string>& argv,
                                            std::string_view input) override;
  std::vector<std::vector<std::string>> Ran();
  std::vector<std::string> Inputs();

  void Exit(const std::string& program, int code);

 private:
  std::mutex mu_;
  std::map<std::string, int> codes_;  // absent: not found
  std::vector<std::vector<std::string>> ran_;
  std::vector<std::string> inputs_;
};

// A configuration with the two system-proxy inbounds and the control socket.
kivo::TmConfig ConfigWithInbounds(uint32_t http_port, uint32_t socks_port);

}  // namespace corvane::controller::testing
