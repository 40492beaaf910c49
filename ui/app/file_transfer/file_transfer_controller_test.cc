#include "ui/app/file_transfer/file_transfer_controller.h"

#include "ui/app/file_transfer/file_transfer_testing.h"

#include <gtest/gtest.h>

#include <regex>

namespace corvane::file_transfer {
namespace {

using testing::kDeviceRealmId;
using testing::Rig;
using testing::ServerConfigOf;

const std::string kShare = "hysteria2+realm://pubtoken@public.test/ftshare";

struct ControllerRig : Rig {
  FileTransferController controller{loop, Deps()};
  int notified = 0;
  sigc::connection conn = controller.AddListener([this] { ++notified; });

  Event::State ReceiveState() const {
    return controller.event() ? controller.event()->state() : Event::STATE_UNSPECIFIED;
  }
  Event::State SendState() const {
    return controller.sendEvent() ? controller.sendEvent()->state() : Event::STATE_UNSPECIFIED;
  }
  testing::ScriptedCall& LastReceive() { return *api.receive_calls.back(); }
  // The share address as the secure storage holds it.
  std::optional<std::string> StoredShareUrl() {
    auto it = secrets.values.find(std::string(kFileTransferShareUrlKey));
    if (it == secrets.values.end()) return std::nullopt;
    return it->second;
  }
  testing::ScriptedCall& LastSend() { return *api.send_calls.back(); }
  void Push(testing::ScriptedCall& call, Event::State s, std::string url = {}) {
    call.Push(s, std::move(url));
    loop.RunUntilIdle();
  }
  // A receiver that has announced its address.
  void Waiting() {
    ASSERT_TRUE(Run(controller.startReceive(false)));
    Push(LastReceive(), Event::STATE_WAITING, kShare);
  }
};

TEST(FileTransferControllerTest, AReceiverGoesFromStartingToWaitingToCompletedWithItsCallOpen) {
  ControllerRig r;
  r.prefs.setFileTransferSaveDir("/data/in");
  ASSERT_TRUE(r.Run(r.controller.startReceive(false)));
  EXPECT_EQ(r.ReceiveState(), Event::STATE_STARTING);
  EXPECT_TRUE(r.controller.receiveActive());
  EXPECT_TRUE(r.controller.isReceiving());
  EXPECT_TRUE(r.controller.showMiniBar());
  ASSERT_EQ(r.api.receives.size(), 1u);
  EXPECT_EQ(r.api.receives[0].save_dir(), "/data/in");
  EXPECT_EQ(r.api.receives[0].inbound().tag(), "fileReceive");

  r.Push(r.LastReceive(), Event::STATE_WAITING, kShare);
  EXPECT_EQ(r.ReceiveState(), Event::STATE_WAITING);
  EXPECT_EQ(r.StoredShareUrl(), kShare);
  EXPECT_EQ(r.controller.shareUrl(), kShare);
  EXPECT_FALSE(r.store->containsKey("fileTransferShareUrl"));

  r.Push(r.LastReceive(), Event::STATE_TRANSFERRING);
  EXPECT_TRUE(r.controller.isReceiveTransferring());
  EXPECT_TRUE(r.controller.showMiniBar());

  Event done;
  done.set_state(Event::STATE_COMPLETED);
  done.set_filename("a.bin");
  done.set_save_path("/data/in/a.bin");
  r.LastReceive().queue.Push(done);
  r.loop.RunUntilIdle();
  EXPECT_EQ(r.ReceiveState(), Event::STATE_COMPLETED);
  EXPECT_TRUE(r.controller.isReceiving());  // the call stays open for further files
  EXPECT_FALSE(r.controller.isReceiveTransferring());
  EXPECT_FALSE(r.controller.showMiniBar());
  // The address of the stored preference stands in while the event carries none.
  EXPECT_EQ(r.controller.shareUrl(), kShare);
}

TEST(FileTransferControllerTest, StartReceiveWhileReceivingChangesNothing) {
  ControllerRig r;
  r.Waiting();
  const int before = r.notified;
  ASSERT_TRUE(r.Run(r.controller.startReceive(false)));
  EXPECT_EQ(r.api.receives.size(), 1u);
  EXPECT_EQ(r.ReceiveState(), Event::STATE_WAITING);
  EXPECT_FALSE(r.LastReceive().cancelled);
  EXPECT_EQ(r.notified, before);
}

TEST(FileTransferControllerTest, StopKeepsCompletedAndFailedAndCancelsEverythingElse) {
  struct Case {
    Event::State last;
    Event::State after_stop;
  };
  const Case cases[] = {
      {Event::STATE_STARTING, Event::STATE_CANCELLED},
      {Event::STATE_WAITING, Event::STATE_CANCELLED},
      {Event::STATE_TRANSFERRING, Event::STATE_CANCELLED},
      {Event::STATE_COMPLETED, Event::STATE_COMPLETED},
      {Event::STATE_FAILED, Event::STATE_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Event::State_Name(c.last));
    ControllerRig r;
    r.Waiting();
    r.Push(r.LastReceive(), c.last);
    ASSERT_TRUE(r.Run(r.controller.stopReceive()));
    EXPECT_TRUE(r.LastReceive().cancelled);
    EXPECT_FALSE(r.controller.receiveActive());
    EXPECT_EQ(r.ReceiveState(), c.after_stop);
    EXPECT_FALSE(r.controller.isReceiving());
    if (c.after_stop == Event::STATE_CANCELLED) {
      // The address announced before is kept; the stopped stream's later events are not read.
      EXPECT_EQ(r.controller.shareUrl(), kShare);
      r.LastReceive().Push(Event::STATE_WAITING, "x");
      r.loop.RunUntilIdle();
      EXPECT_EQ(r.ReceiveState(), Event::STATE_CANCELLED);
    }

    // A new start turns the last state into STARTING on a new call.
    ASSERT_TRUE(r.Run(r.controller.startReceive(false)));
    EXPECT_EQ(r.api.receives.size(), 2u);
    EXPECT_EQ(r.ReceiveState(), Event::STATE_STARTING);
  }
}

TEST(FileTransferControllerTest, SetupAndStreamFailuresEndInFailedWithTheirText) {
  struct Case {
    const char* name;
    void (*arrange)(ControllerRig&);
    // Pushed into the opened call, when one opens.
    void (*stream)(testing::ScriptedCall&);
    std::string text;
  };
  const Case cases[] = {
      {"the inbound cannot be built",
       [](ControllerRig& r) { r.api.cert_error = quarl::errors::New("UNAVAILABLE: no core"); },
       nullptr, "UNAVAILABLE: no core"},
      {"the realm secret is missing",
       [](ControllerRig& r) { r.realm.secret_error = quarl::errors::New("Not authenticated"); },
       nullptr, "Not authenticated"},
      {"the core refuses the call",
       [](ControllerRig& r) {
         r.api.receive_error = quarl::errors::New("INVALID_ARGUMENT: save_dir is required");
       },
       nullptr, "INVALID_ARGUMENT: save_dir is required"},
      {"the stream fails", [](ControllerRig&) {},
       [](testing::ScriptedCall& c) {
         c.Push(Event::STATE_WAITING, kShare);
         c.queue.Fail(quarl::errors::New("UNAVAILABLE: core stopped"));
       },
       "UNAVAILABLE: core stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig r;
    c.arrange(r);
    // The maker's server, so that the secret case asks for the secret.
    ASSERT_TRUE(r.Run(r.controller.startReceive(true)));
    if (c.stream) {
      ASSERT_EQ(r.api.receive_calls.size(), 1u);
      c.stream(r.LastReceive());
      r.loop.RunUntilIdle();
    }
    EXPECT_EQ(r.ReceiveState(), Event::STATE_FAILED);
    EXPECT_EQ(r.controller.event()->error(), c.text);
    EXPECT_EQ(r.controller.error(), c.text);
    EXPECT_FALSE(r.controller.receiveActive());
    EXPECT_FALSE(r.controller.isReceiving());
    EXPECT_FALSE(r.controller.showMiniBar());
  }
}

TEST(FileTransferControllerTest, AnEventsErrorIsShownAndClearedByTheNext) {
  ControllerRig r;
  r.Waiting();
  Event bad;
  bad.set_state(Event::STATE_FAILED);
  bad.set_error("refused file name \"../x\"");
  r.LastReceive().queue.Push(bad);
  r.loop.RunUntilIdle();
  EXPECT_EQ(r.controller.error(), "refused file name \"../x\"");
  EXPECT_TRUE(r.controller.isReceiving());  // the call is still open for the next sender
  r.Push(r.LastReceive(), Event::STATE_TRANSFERRING);
  EXPECT_FALSE(r.controller.error().has_value());
}

TEST(FileTransferControllerTest, TheEndOfTheStreamKeepsTheStateAndClosesTheCall) {
  ControllerRig r;
  r.Waiting();
  r.LastReceive().queue.End();
  r.loop.RunUntilIdle();
  EXPECT_EQ(r.ReceiveState(), Event::STATE_WAITING);
  EXPECT_FALSE(r.controller.receiveActive());
  // WAITING as the last state still reads as receiving.
  EXPECT_TRUE(r.controller.isReceiving());
}

TEST(FileTransferControllerTest, ASendRunsFromConnectingToCompletedAndStopSendKeepsTheEnd) {
  ControllerRig r;
  ASSERT_TRUE(r.Run(r.controller.startSend("/tmp/a.bin", "  hysteria2+realm://t@h/ftx \n")));
  ASSERT_EQ(r.api.sends.size(), 1u);
  EXPECT_EQ(r.api.sends[0].realm_url(), "hysteria2+realm://t@h/ftx");
  EXPECT_EQ(r.api.sends[0].file_path(), "/tmp/a.bin");
  EXPECT_EQ(r.SendState(), Event::STATE_CONNECTING);
  EXPECT_TRUE(r.controller.isSending());
  EXPECT_TRUE(r.controller.showMiniBar());
  EXPECT_TRUE(r.controller.miniIsSend());

  Event progress;
  progress.set_state(Event::STATE_TRANSFERRING);
  progress.set_bytes_done(50);
  progress.set_bytes_total(200);
  r.LastSend().queue.Push(progress);
  r.loop.RunUntilIdle();
  ASSERT_NE(r.controller.miniEvent(), nullptr);
  EXPECT_EQ(progressOf(r.controller.miniEvent()), 0.25);

  r.Push(r.LastSend(), Event::STATE_COMPLETED);
  EXPECT_FALSE(r.controller.sendActive());
  EXPECT_FALSE(r.controller.isSending());
  EXPECT_FALSE(r.controller.showMiniBar());
  EXPECT_TRUE(r.controller.miniIsSend());
  ASSERT_TRUE(r.Run(r.controller.stopSend(true)));
  EXPECT_EQ(r.SendState(), Event::STATE_COMPLETED);
}

TEST(FileTransferControllerTest, StopSendResetsOnlyWhenAsked) {
  ControllerRig r;
  ASSERT_TRUE(r.Run(r.controller.startSend("/tmp/a.bin", "u")));
  r.Push(r.LastSend(), Event::STATE_TRANSFERRING);
  ASSERT_TRUE(r.Run(r.controller.stopSend(false)));
  EXPECT_TRUE(r.LastSend().cancelled);
  EXPECT_EQ(r.SendState(), Event::STATE_TRANSFERRING);
  EXPECT_FALSE(r.controller.sendActive());

  ASSERT_TRUE(r.Run(r.controller.startSend("/tmp/a.bin", "u")));
  r.Push(r.LastSend(), Event::STATE_TRANSFERRING);
  ASSERT_TRUE(r.Run(r.controller.stopSend()));
  EXPECT_EQ(r.SendState(), Event::STATE_CANCELLED);
  EXPECT_FALSE(r.controller.isSending());
}

TEST(FileTransferControllerTest, ANewSendClosesThePreviousOne) {
  ControllerRig r;
  ASSERT_TRUE(r.Run(r.controller.startSend("/tmp/a.bin", "u")));
  r.Push(r.LastSend(), Event::STATE_TRANSFERRING);
  auto first = r.api.send_calls.back();
  ASSERT_TRUE(r.Run(r.controller.startSend("/tmp/b.bin", "u")));
  EXPECT_TRUE(first->cancelled);
  EXPECT_EQ(r.api.sends.size(), 2u);
  EXPECT_EQ(r.SendState(), Event::STATE_CONNECTING);
  // The old stream's events no longer count.
  first->Push(Event::STATE_COMPLETED);
  r.loop.RunUntilIdle();
  EXPECT_EQ(r.SendState(), Event::STATE_CONNECTING);
  EXPECT_TRUE(r.controller.isSending());
}

TEST(FileTransferControllerTest, SendFailuresEndInFailedWithTheirText) {
  {
    ControllerRig r;
    r.api.send_error = quarl::errors::New("INVALID_ARGUMENT: file_path is a directory");
    ASSERT_TRUE(r.Run(r.controller.startSend("/tmp", "u")));
    EXPECT_EQ(r.SendState(), Event::STATE_FAILED);
    EXPECT_EQ(r.controller.sendError(), "INVALID_ARGUMENT: file_path is a directory");
    EXPECT_FALSE(r.controller.isSending());
  }
  {
    ControllerRig r;
    ASSERT_TRUE(r.Run(r.controller.startSend("/tmp/a", "u")));
    r.LastSend().queue.Fail(quarl::errors::New("UNAVAILABLE: gone"));
    r.loop.RunUntilIdle();
    EXPECT_EQ(r.SendState(), Event::STATE_FAILED);
    EXPECT_EQ(r.controller.sendEvent()->error(), "UNAVAILABLE: gone");
    EXPECT_FALSE(r.controller.sendActive());
  }
}

TEST(FileTransferControllerTest, ShareAddressJobsRunOneAfterTheOtherAndAnEqualAddressIsStoredOnce) {
  ControllerRig r;
  r.api.gate.emplace(r.loop);
  auto first = std::make_shared<bool>(false), second = std::make_shared<bool>(false);
  auto run = [](FileTransferController& c, std::shared_ptr<bool> d) -> runtime::Task<void> {
    co_await c.ensureShareUrl(false);
    *d = true;
  };
  runtime::Spawn(r.loop, run(r.controller, first));
  runtime::Spawn(r.loop, run(r.controller, second));
  r.loop.RunUntilIdle();
  // The second job waits for the first, held in the core.
  EXPECT_EQ(r.api.conversions, 1);
  EXPECT_FALSE(*first);
  r.api.gate->Complete(true);
  r.loop.RunUntilIdle();
  EXPECT_TRUE(*first);
  EXPECT_TRUE(*second);
  EXPECT_EQ(r.api.conversions, 2);
  const std::string want = std::string("hysteria2+realm://pubtoken@public.test/") + kDeviceRealmId;
  EXPECT_EQ(r.StoredShareUrl(), want);
  // The first stored and told; the second found the same address and did neither.
  EXPECT_EQ(r.notified, 1);
}

TEST(FileTransferControllerTest, EnsureShareUrlOnlyLogsItsFailure) {
  ControllerRig r;
  r.api.cert_error = quarl::errors::New("UNAVAILABLE: no core");
  ASSERT_TRUE(r.Run(r.controller.ensureShareUrl(false)));
  EXPECT_FALSE(r.StoredShareUrl().has_value());
  EXPECT_EQ(r.notified, 0);
  // The chain goes on after a failed job.
  r.api.cert_error = quarl::Error();
  ASSERT_TRUE(r.Run(r.controller.ensureShareUrl(false)));
  EXPECT_TRUE(r.StoredShareUrl().has_value());
}

TEST(FileTransferControllerTest, RegenerateWhileIdleOnlyStoresTheNewAddress) {
  ControllerRig r;
  auto err = r.Run(r.controller.regenerateShareUrl(false, "relay.example", 8443));
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(*err) << err->Message();
  const std::string url = r.StoredShareUrl().value_or("");
  EXPECT_TRUE(std::regex_match(
      url, std::regex("hysteria2\\+realm://[0-9a-f]{32}@relay\\.example:8443/ft[0-9a-f]{32}")))
      << url;
  EXPECT_TRUE(r.api.receives.empty());
  EXPECT_EQ(r.controller.shareUrl(), url);
}

TEST(FileTransferControllerTest, RegenerateWhileReceivingRestartsTheReceiverOnTheNewAddress) {
  ControllerRig r;
  r.Waiting();
  auto old_call = r.api.receive_calls.back();
  auto err = r.Run(r.controller.regenerateShareUrl(false, "public.test", std::nullopt));
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(*err) << err->Message();
  const std::string url = r.StoredShareUrl().value_or("");
  ASSERT_NE(url, kShare);
  EXPECT_TRUE(old_call->cancelled);
  ASSERT_EQ(r.api.receives.size(), 2u);
  EXPECT_EQ(r.ReceiveState(), Event::STATE_STARTING);
  // The new call's inbound is on the new realm id.
  const std::string addr = ServerConfigOf(r.api.receives[1].inbound()).realm().realm_addr();
  EXPECT_EQ("hysteria2+realm://" + addr.substr(std::string("realm://").size()), url);
  r.Push(r.LastReceive(), Event::STATE_WAITING, url);
  EXPECT_EQ(r.controller.shareUrl(), url);
}

TEST(FileTransferControllerTest, RegenerateFailuresReachTheCaller) {
  {
    ControllerRig r;
    r.api.conversion_empty = true;
    auto err = r.Run(r.controller.regenerateShareUrl(false, "", std::nullopt));
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message(), "empty share url");
  }
  {
    ControllerRig r;
    r.realm.secret_error = quarl::errors::New("Not authenticated");
    auto err = r.Run(r.controller.regenerateShareUrl(true, "maker.test", std::nullopt));
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message(), "Not authenticated");
    EXPECT_FALSE(r.StoredShareUrl().has_value());
  }
}

TEST(FileTransferControllerTest, TheMiniBarHidesWhileThePageIsOpenAndAfterClose) {
  ControllerRig r;
  r.Waiting();
  EXPECT_TRUE(r.controller.showMiniBar());
  r.controller.dismissMiniBar();
  EXPECT_FALSE(r.controller.showMiniBar());
  // Opening the page clears the dismissal; the bar stays hidden while the page is open.
  r.controller.setPageOpen(true);
  EXPECT_FALSE(r.controller.miniBarDismissed());
  EXPECT_FALSE(r.controller.showMiniBar());
  const int before = r.notified;
  r.controller.setPageOpen(true);
  EXPECT_EQ(r.notified, before);
  r.controller.setPageOpen(false);
  EXPECT_TRUE(r.controller.showMiniBar());
  // A dismissal lasts until the next start of a transfer.
  r.controller.dismissMiniBar();
  ASSERT_TRUE(r.Run(r.controller.startSend("/tmp/a", "u")));
  EXPECT_FALSE(r.controller.miniBarDismissed());
  EXPECT_TRUE(r.controller.showMiniBar());
  EXPECT_TRUE(r.controller.miniIsSend());
}

TEST(FileTransferControllerTest, DisposeClosesBothCallsAndTellsNoOne) {
  ControllerRig r;
  r.Waiting();
  ASSERT_TRUE(r.Run(r.controller.startSend("/tmp/a", "u")));
  const int before = r.notified;
  r.controller.dispose();
  r.loop.RunUntilIdle();
  EXPECT_TRUE(r.LastReceive().cancelled);
  EXPECT_TRUE(r.LastSend().cancelled);
  EXPECT_EQ(r.notified, before);
}

TEST(FileTransferControllerTest, DestroyingTheControllerWhileCallsAreOpenIsSafe) {
  Rig rig;
  auto controller = std::make_unique<FileTransferController>(rig.loop, rig.Deps());
  ASSERT_TRUE(rig.Run(controller->startReceive(false)));
  ASSERT_TRUE(rig.Run(controller->startSend("/tmp/a", "u")));
  auto receive = rig.api.receive_calls.back();
  controller.reset();
  rig.loop.RunUntilIdle();
  EXPECT_TRUE(receive->cancelled);
  receive->Push(Event::STATE_WAITING, "x");
  rig.loop.RunUntilIdle();
}

TEST(FileTransferDisplayTest, BytesStatesAndProgress) {
  const std::pair<uint64_t, const char*> bytes[] = {
      {0, "0 B"},          {1023, "1023 B"},          {1024, "1.0 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
  };
  for (const auto& [n, text] : bytes) EXPECT_EQ(formatBytes(n), text) << n;

  Event e;
  e.set_bytes_done(512);
  EXPECT_EQ(progressLabel(e), "512 B");
  EXPECT_EQ(progressOf(&e), std::nullopt);
  EXPECT_EQ(progressOf(nullptr), std::nullopt);
  e.set_bytes_total(1024);
  EXPECT_EQ(progressLabel(e), "512 B / 1.0 KB");
  EXPECT_EQ(progressOf(&e), 0.5);
  e.set_bytes_done(4096);
  EXPECT_EQ(progressOf(&e), 1.0);

  const l10n::AppLocalizations& en = l10n::AppLocalizations::Of(l10n::Language::en);
  const std::pair<Event::State, const char*> labels[] = {
      {Event::STATE_STARTING, "Starting…"},       {Event::STATE_WAITING, "Waiting for sender…"},
      {Event::STATE_CONNECTING, "Connecting…"},   {Event::STATE_TRANSFERRING, "Transferring…"},
      {Event::STATE_COMPLETED, "Completed"},      {Event::STATE_FAILED, "Failed"},
      {Event::STATE_CANCELLED, "Cancelled"},
  };
  for (const auto& [state, text] : labels) {
    auto id = statusLabel(state);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(en.Text(*id), text);
  }
  EXPECT_FALSE(statusLabel(Event::STATE_UNSPECIFIED).has_value());
}

TEST(FileTransferControllerTest, AnEarlierRunsShareAddressMovesOutOfThePreferencesAtStart) {
  ControllerRig r;
  r.prefs.setFileTransferShareUrl(kShare);
  r.controller.StartMigration();
  r.loop.RunUntilIdle();
  EXPECT_FALSE(r.store->containsKey("fileTransferShareUrl"));
  EXPECT_EQ(r.StoredShareUrl(), kShare);
  EXPECT_EQ(r.controller.shareUrl(), kShare);

  // A later start reads it from the secure storage.
  FileTransferController again(r.loop, r.Deps());
  EXPECT_EQ(again.shareUrl(), "");
  again.StartMigration();
  r.loop.RunUntilIdle();
  EXPECT_EQ(again.shareUrl(), kShare);
}

}  // namespace
}  // namespace corvane::file_transfer
