/*
 * Checks the notifier against a real controller whose gRPC calls end in a fake service. The rig
 * turns connecting, pushing and failing into blocking steps: each runs the fake loop until both
 * sides have caught up, so a test can compare counts right after it. A table of step sequences
 * covers when streams open and close and which status is kept; two further tests cover listener
 * counts and disposal.
 */
#include "ui/app/realm_server/realm_server_status_notifier.h"

#include "ui/app/controller/quarl_controller.h"
#include "ui/app/controller/testing/controller_fakes.h"
#include "ui/runtime/fake_loop.h"
#include "ui/runtime/grpc_bridge/testing/fake_grpc_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::realm_server {
namespace {

using namespace std::chrono_literals;
namespace gs = kivo::grpcservice;
using controller::testing::ConfigWithInbounds;
using runtime::Task;

// The name under which the fake files calls, requests and open streams; the counts below all
// filter by it.
constexpr const char* kRealm = "GetRealmStatusStream";

// The real controller over a fake platform and the fake control service: the notifier is
// driven by the statuses the controller publishes and reads the stream through its channel.
class NotifierRig {
 public:
  // The fake takes its socket path before the controller is built with the same one. mkdtemp
  // rewrites its argument in place, hence the writable array and the copy into dir_ afterwards.
  NotifierRig() {
    char tmpl[] = "/tmp/realm-notifier-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fake_ = std::make_unique<grpc_testing::FakeGrpcService>(dir_ + "/grpc.sock");
    EXPECT_TRUE(fake_->Ok());
    prefs_.setInboundMode(tm::InboundMode::tun);
    notices_.MountMessageArea(&host_);
    builder_.config = ConfigWithInbounds(10801, 10800);
    commands_.Exit("resolvectl", 0);
    controller::ControllerDeps deps{loop_,     platform_, builder_, prefs_,
                                    notices_,  dialogs_,  proxy_,   commands_,
                                    pool_,     dir_ + "/grpc.sock", dir_ + "/config"};
    deps.is_rpm = [] { return false; };
    deps.is_admin = [] { return true; };
    deps.write_static_geo = []() -> Task<quarl::Error> { co_return quarl::Error(); };
    deps.database = [] { return nullptr; };
    controller_ = std::make_unique<controller::QuarlController>(std::move(deps));
    core_ = std::make_unique<ControllerRealmStatusCore>(*controller_);
  }
  // Tears down from user to used: the notifier refers to the core, the core to the controller. The
  // loop is then drained, and the fake goes before the directory that holds its socket path.
  ~NotifierRig() {
    notifier_.reset();
    core_.reset();
    controller_.reset();
    platform_.Set(tm::TmStatus::disconnected);
    loop_.RunUntilIdle();
    fake_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The listener is added after construction, so a notification sent from inside the constructor
  // is not counted in changes_.
  void Create() {
    notifier_ = std::make_unique<RealmServerStatusNotifier>(loop_, *core_, prefs_);
    changes_ = 0;
    notifier_->AddListener([this] { ++changes_; });
    Settle();
  }
  // A failed ASSERT here leaves only this helper, not the test that called it.
  void Connect() {
    Await(controller_->start());
    ASSERT_EQ(controller_->status(), tm::QuarlStatus::connected);
    Settle();
  }
  void Disconnect() {
    Await(controller_->stop());
    Settle();
  }
  // No settling needed: the notifier reads the switch at the next connect and is not told of the
  // change.
  void Enable(bool on) { prefs_.setRealmServerEnabled(on); }
  // Returns once the notifier holds this peer count. Push a count different from the one held, or
  // the wait is met before the new message arrives. Needs Create() first.
  void Push(int peers) {
    gs::RealmServerStatus s;
    s.set_active(true);
    s.set_realm_id("r1");
    s.add_public_addresses("198.51.100.7:4433");
    s.set_peers(peers);
    fake_->Push(kRealm, s);
    loop_.RunUntil([&] { return notifier_->status() && notifier_->status()->peers() == peers; });
  }
  // Waits for the server side to reach zero, then lets the loop run the notifier's posted
  // clean-up, so StreamOpen() is false afterwards.
  void FailStream() {
    fake_->EndStreams(kRealm, grpc::Status(grpc::StatusCode::NOT_FOUND,
                                           "failed to get realm server inbound"));
    ASSERT_TRUE(fake_->WaitForStreams(kRealm, 0));
    Settle();
  }

  size_t Calls() {
    size_t n = 0;
    for (const auto& m : fake_->Calls()) n += m == kRealm;
    return n;
  }
  std::vector<uint32_t> Intervals() {
    std::vector<uint32_t> out;
    for (const auto& r : fake_->Requests<gs::GetRealmStatusStreamRequest>(kRealm)) {
      out.push_back(r.interval());
    }
    return out;
  }
  size_t OpenOnServer() { return fake_->OpenStreams(kRealm); }
  RealmServerStatusNotifier& Notifier() { return *notifier_; }
  int Changes() const { return changes_; }

 private:
  // Every call the notifier makes reaches the fake, and every answer the loop.
  void Settle() {
    // Draining first lets the notifier decide whether it has a stream; the server is then given up
    // to 2 seconds to agree. Before Create() there is no notifier, so zero streams are wanted. The
    // predicate that is never true keeps the loop turning for 20 ms to let late answers in, and
    // the last drain handles what they queued. The result of the wait is not checked here; the
    // tests compare the counts themselves.
    loop_.RunUntilIdle();
    const size_t want = notifier_ && notifier_->StreamOpen() ? 1 : 0;
    fake_->WaitForStreams(kRealm, want, 2s);
    loop_.RunUntil([] { return false; }, 20ms);
    loop_.RunUntilIdle();
  }
  // Runs the task on the loop until it finishes and expects no error from it. The lambda captures
  // nothing and takes task and flag as parameters, because a coroutine keeps its parameters in its
  // own frame but not the captures of its lambda.
  void Await(Task<quarl::Error> task) {
    bool done = false;
    auto wrap = [](Task<quarl::Error> t, bool* d) -> Task<void> {
      quarl::Error err = co_await std::move(t);
      EXPECT_FALSE(err) << err.Message();
      *d = true;
    };
    runtime::Spawn(loop_, life_.Ref(), wrap(std::move(task), &done));
    EXPECT_TRUE(loop_.RunUntil([&] { return done; }));
  }

  // Member order matters: platform_ is built from loop_ and prefs_ from *store_, so each must
  // follow what it uses.
  runtime::FakeLoop loop_;
  std::string dir_;
  std::unique_ptr<grpc_testing::FakeGrpcService> fake_;
  std::unique_ptr<pref_helper::PreferenceStore> store_ = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs_{*store_};
  common::RecordingNoticeHost host_;
  common::RootNotices notices_;
  controller::testing::FakePlatform platform_{loop_};
  controller::testing::FakeConfigBuilder builder_;
  controller::testing::FakeDialogs dialogs_;
  controller::testing::FakeSystemProxy proxy_;
  controller::testing::FakeCommands commands_;
  std::unique_ptr<controller::QuarlController> controller_;
  std::unique_ptr<ControllerRealmStatusCore> core_;
  std::unique_ptr<RealmServerStatusNotifier> notifier_;
  int changes_ = 0;
  runtime::Lifetime life_;
  runtime::BlockingPool pool_{1, "realm-notifier-test"};
};

// The digit in a push step is the peer count it sends.
enum class Step { kCreate, kEnable, kDisable, kConnect, kDisconnect, kPush2, kPush1, kFail };

// What must hold once a step is done. For example {1, false, 2} after kFail reads: one stream
// asked for so far, none open now, and the status with 2 peers still kept.
struct After {
  size_t calls;                // streams asked of the core so far
  bool open;                   // a stream is open now
  std::optional<int> peers;    // the status kept, by its peer count
};

struct Case {
  const char* name;
  std::vector<std::pair<Step, After>> steps;
};

TEST(RealmServerStatusNotifierTest, FollowsTheCoreOnlyWhileEnabledAndConnected) {
  // Calls add up over a case and never fall, so a reconnect shows as a rise. In the stream error
  // case the count stays 1 through the failure and the disconnect, and becomes 2 at the next
  // connect. In the last case the connect expects 0 because no notifier exists yet, and kCreate
  // alone brings it to 1.
  const std::vector<Case> cases = {
      {"disabled: no stream at connect",
       {{Step::kCreate, {0, false, {}}}, {Step::kConnect, {0, false, {}}}}},
      {"enabled: a stream at connect, its statuses kept, cleared at disconnect",
       {{Step::kEnable, {0, false, {}}},
        {Step::kCreate, {0, false, {}}},
        {Step::kConnect, {1, true, {}}},
        {Step::kPush2, {1, true, 2}},
        {Step::kPush1, {1, true, 1}},
        {Step::kDisconnect, {1, false, {}}}}},
      {"enabling while connected waits for the next connect",
       {{Step::kCreate, {0, false, {}}},
        {Step::kConnect, {0, false, {}}},
        {Step::kEnable, {0, false, {}}},
        {Step::kDisconnect, {0, false, {}}},
        {Step::kConnect, {1, true, {}}}}},
      {"disabling while connected keeps the stream until the disconnect",
       {{Step::kEnable, {0, false, {}}},
        {Step::kCreate, {0, false, {}}},
        {Step::kConnect, {1, true, {}}},
        {Step::kDisable, {1, true, {}}},
        {Step::kDisconnect, {1, false, {}}},
        {Step::kConnect, {1, false, {}}}}},
      {"a stream error keeps the last status, the next connect opens anew",
       {{Step::kEnable, {0, false, {}}},
        {Step::kCreate, {0, false, {}}},
        {Step::kConnect, {1, true, {}}},
        {Step::kPush2, {1, true, 2}},
        {Step::kFail, {1, false, 2}},
        {Step::kDisconnect, {1, false, {}}},
        {Step::kConnect, {2, true, {}}}}},
      {"made while connected: the stream opens at once",
       {{Step::kEnable, {0, false, {}}},
        {Step::kConnect, {0, false, {}}},
        {Step::kCreate, {1, true, {}}},
        {Step::kPush1, {1, true, 1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, so counts and preferences start afresh.
    NotifierRig rig;
    bool created = false;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const auto& [step, want] = c.steps[i];
      switch (step) {
        case Step::kCreate: rig.Create(); created = true; break;
        case Step::kEnable: rig.Enable(true); break;
        case Step::kDisable: rig.Enable(false); break;
        case Step::kConnect: rig.Connect(); break;
        case Step::kDisconnect: rig.Disconnect(); break;
        case Step::kPush2: rig.Push(2); break;
        case Step::kPush1: rig.Push(1); break;
        case Step::kFail: rig.FailStream(); break;
      }
      EXPECT_EQ(rig.Calls(), want.calls);
      // The server's view is checked at every step, and the notifier's own view below must match
      // it; a stream dropped on one side only would show up here.
      EXPECT_EQ(rig.OpenOnServer(), want.open ? 1u : 0u);
      // Notifier() dereferences a null pointer before kCreate, so its checks wait until then.
      if (!created) continue;
      EXPECT_EQ(rig.Notifier().StreamOpen(), want.open);
      const auto& status = rig.Notifier().status();
      EXPECT_EQ(status.has_value(), want.peers.has_value());
      // Guarded on both sides: a mismatch has just been reported, and reading an empty optional
      // must be avoided.
      if (status && want.peers) EXPECT_EQ(status->peers(), *want.peers);
    }
    // Every stream asked for a status every 5 seconds.
    for (uint32_t interval : rig.Intervals()) EXPECT_EQ(interval, 5u);
  }
}

TEST(RealmServerStatusNotifierTest, ListenersHearEachStatusAndTheDisconnect) {
  NotifierRig rig;
  rig.Enable(true);
  rig.Create();
  rig.Connect();
  // Taken after connecting, so only the push and the disconnect are measured.
  const int before = rig.Changes();
  rig.Push(3);
  EXPECT_EQ(rig.Changes(), before + 1);
  EXPECT_TRUE(rig.Notifier().status()->active());
  EXPECT_EQ(rig.Notifier().status()->realm_id(), "r1");
  rig.Disconnect();
  // Exactly one more: closing the stream and clearing the status together make a single
  // notification.
  EXPECT_EQ(rig.Changes(), before + 2);
  EXPECT_FALSE(rig.Notifier().status().has_value());
}

TEST(RealmServerStatusNotifierTest, DisposingClosesTheStreamAndIgnoresLaterStatuses) {
  NotifierRig rig;
  rig.Enable(true);
  rig.Create();
  rig.Connect();
  // Makes sure there is a stream to close, or the checks after dispose() would pass without
  // proving anything.
  ASSERT_EQ(rig.OpenOnServer(), 1u);
  // Disposed but not destroyed, so its state can still be read. The rig's teardown disposes it a
  // second time, which has no effect.
  rig.Notifier().dispose();
  EXPECT_FALSE(rig.Notifier().StreamOpen());
  rig.Disconnect();
  rig.Connect();
  // The switch is still on, so a notifier still listening would have asked for a second stream at
  // the reconnect.
  EXPECT_EQ(rig.Calls(), 1u);
}

}  // namespace
}  // namespace corvane::realm_server
