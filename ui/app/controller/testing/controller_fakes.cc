/*
 * Plays the controller's collaborators from scripts: a test fills public fields, the controller
 * calls in, and the call is counted or recorded before it is answered from those fields. The
 * platform fake also keeps a status. Its changes go through Set, which alters state() at once but
 * posts the stream event, so a test has to run the loop before listeners hear of it. The command
 * fake locks a mutex around its map and lists, so a test can read them while commands run on
 * another thread.
 */
#include "ui/app/controller/testing/controller_fakes.h"

#include "ui/runtime/completion.h"

namespace corvane::controller::testing {

using quarl::Error;
using runtime::Task;

// The event carries its own copy of the status, since state_ may have moved on by the time it is
// delivered. A start that succeeds sets connecting and connected without suspending, so state()
// already reads connected when the connecting event arrives. The posted task uses this object,
// which must outlive it.
void FakePlatform::Set(tm::TmStatus s) {
  state_ = s;
  loop_.Post([this, s] { stream_.Add(tm::TmStatusChange{s}); });
}

Task<Error> FakePlatform::start(kivo::TmConfig config, std::string path,
                                std::optional<std::string> password) {
  // A refused start is not recorded in starts and uses up no queued failure text.
  if (state_ != tm::TmStatus::disconnected) co_return quarl::errors::New("Tm is not stopped");
  starts.push_back({std::move(config), std::move(path), std::move(password)});
  Set(tm::TmStatus::connecting);
  // Each queued text fails one start: with two texts queued, the third accepted start connects.
  if (!start_failures.empty()) {
    std::string text = start_failures.front();
    start_failures.pop_front();
    Set(tm::TmStatus::disconnected);
    if (end_before_failure) {
      // Posted behind the disconnected event, so waiting for it holds back the error until that
      // event has had its turn. This relies on the loop running posts in order.
      runtime::Completion<bool> later(loop_);
      loop_.Post([later]() mutable { later.Complete(true); });
      co_await later.Wait();
    }
    co_return quarl::errors::New(text);
  }
  Set(tm::TmStatus::connected);
  co_return Error();
}

Task<Error> FakePlatform::stop() {
  ++stops;
  Set(tm::TmStatus::disconnecting);
  if (!stop_failures.empty()) {
    std::string text = stop_failures.front();
    stop_failures.pop_front();
    // After a failed stop the status is unknown, so start refuses until something brings it back
    // to disconnected.
    Set(tm::TmStatus::unknown);
    co_return quarl::errors::New(text);
  }
  Set(tm::TmStatus::disconnected);
  co_return Error();
}

Task<quarl::Result<kivo::TmConfig>> FakeConfigBuilder::getAndOrStoreConfig() {
  ++builds;
  // The error stays set, so builds keep failing until the test clears it; builds counts the failed
  // ones too.
  if (failure) co_return quarl::Err(*failure);
  co_return config;
}

Task<quarl::Result<NodeSets>> FakeConfigBuilder::getNodeSet() { co_return node_sets; }

Task<quarl::Result<std::vector<std::string>>> FakeConfigBuilder::currentModeSelectors() {
  co_return selectors;
}

Task<bool> FakeDialogs::rpmNotice() {
  ++rpm_shown;
  co_return rpm_answer;
}

Task<std::optional<SudoAnswer>> FakeDialogs::sudoPassword() {
  ++sudo_shown;
  co_return sudo_answer;
}

Task<Error> FakeSystemProxy::setSystemProxy(kivo::sysproxy::SysProxyConfig config) {
  sets.push_back(std::move(config));
  // The call is recorded before the delay, so a test can see a set that is still in progress; a
  // failure is reported only after it.
  if (loop != nullptr && set_takes > runtime::Duration::zero()) co_await loop->Sleep(set_takes);
  if (set_failure) co_return quarl::errors::New(*set_failure);
  co_return Error();
}

Task<Error> FakeSystemProxy::removeSystemProxy() {
  ++removes;
  if (loop != nullptr && remove_takes > runtime::Duration::zero()) {
    co_await loop->Sleep(remove_takes);
  }
  if (remove_failure) co_return quarl::errors::New(*remove_failure);
  co_return Error();
}

quarl::Result<runtime::CommandResult> FakeCommands::Run(const std::vector<std::string>& argv,
                                                        std::string_view input) {
  std::lock_guard lock(mu_);
  ran_.push_back(argv);
  inputs_.emplace_back(input);
  // A program run through sudo is looked up by what sudo runs.
  std::string program = argv.empty() ? "" : argv[0];
  auto found = codes_.find(program);
  // Fails only for a program without an entry. After Exit("x", 1), running x gives a successful
  // result whose exit_code is 1.
  if (found == codes_.end()) return quarl::Err(quarl::errors::New(program + ": not found"));
  runtime::CommandResult r;
  r.exit_code = found->second;
  return r;
}

std::vector<std::vector<std::string>> FakeCommands::Ran() {
  std::lock_guard lock(mu_);
  return ran_;
}

std::vector<std::string> FakeCommands::Inputs() {
  std::lock_guard lock(mu_);
  return inputs_;
}

void FakeCommands::Exit(const std::string& program, int code) {
  std::lock_guard lock(mu_);
  codes_[program] = code;
}

kivo::TmConfig ConfigWithInbounds(uint32_t http_port, uint32_t socks_port) {
  kivo::TmConfig c;
  auto* http = c.mutable_inbound_manager()->add_handlers();
  http->set_tag("http");
  http->set_address("127.0.0.1");
  http->set_port(http_port);
  auto* socks = c.mutable_inbound_manager()->add_handlers();
  socks->set_tag("socks");
  socks->set_address("127.0.0.1");
  socks->set_port(socks_port);
  c.mutable_grpc()->set_address("grpc.sock");
  // In protobuf, calling the mutable accessor is enough to make the submessage present, here with
  // default values.
  c.mutable_grpc_service();
  c.set_service_port(4321);
  return c;
}

}  // namespace corvane::controller::testing
