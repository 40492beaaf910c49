/*
 * Drives the page view, its cubit and a FileTransferController together, with fakes standing
 * behind them, by clicking widgets by name and reading the labels. Work started by a click or a
 * pushed event moves on when the fake loop runs, and testkit::PumpToIdle then lets GTK catch up
 * before the checks. The tests play the page's host themselves: they call Opened() after showing
 * the window, and where the end matters, Closed(). What the page sent to the core is read back
 * from the FileApi inside Page.
 */
#include "ui/app/file_transfer/file_transfer_page_view.h"

#include "ui/app/file_transfer/file_transfer_testing.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/fake_ports.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

namespace corvane::file_transfer {
namespace {

using testing::FileApi;
using testing::TestRealm;
using testing::TestSecrets;

// Put together from the fakes: the token and public host come from TestRealm::servers(), the path
// is testing::kDeviceRealmId, and FileApi::toUrl puts the hysteria2+realm scheme in front.
// Changing any of these there means changing this text.
const std::string kPageShare = "hysteria2+realm://pubtoken@public.test/ft0f8fad5bd9cb469fa16570867728950e";

class FileTransferPageViewTest : public testkit::DisplayTest {};

// Everything behind one page. Member order matters: prefs is built on store, the controller is
// given api, prefs, secrets and realm, and the cubit gets pointers to the rest, so it stands last
// and is destroyed first. The port callbacks capture `this`, so a Page must stay where it was
// built.
struct Page {
  explicit Page(runtime::FakeLoop& loop)
      : api(loop),
        controller(loop, FileTransferDeps{api, prefs, secrets, realm,
                                          [] { return std::string("/home/u/Downloads"); }}) {
    // The same id that TestRealm::deviceId() answers, so the stored id and the realm's id agree.
    store->setString("unique_device_id", testing::kDeviceId);
    FileTransferPagePorts p;
    p.controller = &controller;
    p.prefs = &prefs;
    // Signed out, which is why the Send pane shows its sign-in note instead of devices.
    p.signedIn = [] { return false; };
    p.snack = [this](std::string text) { snacks.push_back(std::move(text)); };
    p.clipboard = &clipboard;
    p.picker = &picker;
    p.l10n = &testkit::En();
    p.servers = realm.servers();
    runtime::Loop* l = &loop;
    // `window` is read when the dialog is asked for, not here, so a test can build the Page first.
    // It has to set page.window before clicking "ft-regenerate", as the pointer is dereferenced
    // then.
    p.askEndpoint = [this, l](RegenerateChoice initial) {
      return showRegenerateDialog(*window, *l, testkit::En(), realm.servers(), std::move(initial));
    };
    cubit = std::make_unique<FileTransferPageCubit>(loop, std::move(p));
  }
  std::unique_ptr<pref_helper::PreferenceStore> store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs{*store};
  FileApi api;
  TestRealm realm;
  TestSecrets secrets;
  FileTransferController controller;
  testkit::FakeClipboard clipboard;
  testkit::FakeFilePicker picker;
  std::vector<std::string> snacks;
  Gtk::Window* window = nullptr;
  std::unique_ptr<FileTransferPageCubit> cubit;
};

// Whether a visible label under `root` reads `text`.
bool Shows(Gtk::Widget& root, const std::string& text) {
  // The whole text must match, not a part of it. is_visible() also looks at the ancestors, so a
  // label inside a hidden box does not count.
  for (Gtk::Widget* w : testkit::Descendants(root)) {
    auto* label = dynamic_cast<Gtk::Label*>(w);
    if (label != nullptr && label->is_visible() && label->get_text() == text) return true;
  }
  return false;
}

TEST_F(FileTransferPageViewTest, ReceivingShowsEachStateAndWhereTheFileWasSaved) {
  Page page(loop());
  // Set before the page opens, so that this folder is shown rather than the /home/u/Downloads
  // default given to the controller.
  page.prefs.setFileTransferSaveDir("/data/in");
  Gtk::Window& window = Window(1280, 720);
  bool minimized = false;
  FileTransferPageView view(*page.cubit, testkit::En(), [&] { minimized = true; });
  window.add(view);
  Show(window);
  page.cubit->Opened();
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  EXPECT_TRUE(page.controller.pageOpen());
  EXPECT_TRUE(Shows(window, "File transfer"));
  EXPECT_TRUE(Shows(window, "/data/in"));
  // The share address was computed on opening.
  EXPECT_TRUE(Shows(window, kPageShare));
  // The reference is kept for the whole test, so the view has to relabel this button and not
  // replace it.
  auto& toggle = testkit::Get<Gtk::Button>(window, "ft-receive-toggle");
  EXPECT_EQ(toggle.get_label(), "Start receiving");

  testkit::Click(window, "ft-receive-toggle");
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  EXPECT_TRUE(Shows(window, "Starting…"));
  EXPECT_EQ(toggle.get_label(), "Stop receiving");
  // The stream is open but has delivered no event yet, so "Starting…" comes from the page's side
  // and not from the core.
  ASSERT_EQ(page.api.receives.size(), 1u);
  EXPECT_EQ(page.api.receives[0].save_dir(), "/data/in");

  // The reference stays good after the controller lets go of its reader, because receive_calls
  // shares ownership of the call.
  auto& call = *page.api.receive_calls.back();
  call.Push(Event::STATE_WAITING, kPageShare);
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  EXPECT_TRUE(Shows(window, "Waiting for sender…"));
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "file-transfer-waiting");

  // Sizes are shown in units of 1024 * 1024 bytes: 52428800 / 1048576 = 50 and 104857600 / 1048576
  // = 100, hence "50.0 MB / 100.0 MB".
  Event progress;
  progress.set_state(Event::STATE_TRANSFERRING);
  progress.set_filename("movie.mkv");
  progress.set_bytes_done(52428800);
  progress.set_bytes_total(104857600);
  // Goes to the queue directly, since ScriptedCall::Push fills in just the state and the share
  // address.
  call.queue.Push(progress);
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  EXPECT_TRUE(Shows(window, "Transferring…"));
  EXPECT_TRUE(Shows(window, "50.0 MB / 100.0 MB"));
  EXPECT_TRUE(Shows(window, "movie.mkv"));

  Event done;
  done.set_state(Event::STATE_COMPLETED);
  done.set_filename("movie.mkv");
  done.set_save_path("/data/in/movie.mkv");
  call.queue.Push(done);
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  EXPECT_TRUE(Shows(window, "Completed"));
  EXPECT_TRUE(Shows(window, "Saved to /data/in/movie.mkv"));
  ScreenshotsAtWidths(window, "file-transfer-completed");

  testkit::Click(window, "ft-copy");
  EXPECT_EQ(page.clipboard.text, kPageShare);
  EXPECT_EQ(page.snacks.back(), "Copied to clipboard");

  // A completed file does not end receiving: the stream is still open and the button still stops
  // it, which reaches the call as a cancel.
  testkit::Click(window, "ft-receive-toggle");
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  EXPECT_TRUE(call.cancelled);
  EXPECT_TRUE(Shows(window, "Completed"));  // a finished file stays finished
  EXPECT_EQ(toggle.get_label(), "Start receiving");

  testkit::Click(window, "ft-minimize");
  EXPECT_TRUE(minimized);
  // The minimize callback here just sets a flag, so closing the page is a separate call, and that
  // is what clears pageOpen().
  page.cubit->Closed();
  EXPECT_FALSE(page.controller.pageOpen());
}

TEST_F(FileTransferPageViewTest, RegenerateMovesTheAddressToTheChosenServer) {
  Page page(loop());
  Gtk::Window& window = Window(1280, 720);
  page.window = &window;
  FileTransferPageView view(*page.cubit, testkit::En(), [] {});
  window.add(view);
  Show(window);
  page.cubit->Opened();
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  ASSERT_TRUE(Shows(window, kPageShare));

  testkit::Click(window, "ft-regenerate");
  testkit::PumpToIdle();
  // The dialog is a toplevel of its own and not a child of `window`, so it is reached through one
  // of its widgets.
  auto* dialog = dynamic_cast<Gtk::Window*>(testkit::Get("regenerate-custom").get_toplevel());
  ASSERT_NE(dialog, nullptr);
  testkit::Settle(*dialog);
  // The current address is on the public server.
  EXPECT_TRUE(testkit::Get<Gtk::RadioButton>("regenerate-public").get_active());
  EXPECT_FALSE(testkit::Get<Gtk::Entry>("regenerate-field").get_visible());
  testkit::Click("regenerate-custom");
  EXPECT_TRUE(testkit::Get<Gtk::Entry>("regenerate-field").get_visible());
  testkit::ExpectAllNamed(*dialog);
  // The space makes this unreadable as a server, so "Regenerate" leaves the dialog open with the
  // error under the field.
  testkit::Type(*dialog, "regenerate-field", "bad host");
  testkit::Click("regenerate-confirm");
  EXPECT_TRUE(Shows(*dialog, "Enter a valid realm server"));
  testkit::Screenshot(*dialog, "regenerate-dialog-error");
  // Typing again takes the error away at once, before "Regenerate" is pressed a second time.
  testkit::Type(*dialog, "regenerate-field", "relay.example:8443");
  EXPECT_FALSE(Shows(*dialog, "Enter a valid realm server"));
  testkit::Screenshot(*dialog, "regenerate-dialog");
  testkit::Click("regenerate-confirm");
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  const std::string url = page.controller.shareUrl();
  // rfind with position 0 tests for a prefix. The next check ties the host and port to the start
  // of the path, and leaves the token before "@" and the rest of the id open.
  EXPECT_EQ(url.rfind("hysteria2+realm://", 0), 0u) << url;
  EXPECT_NE(url.find("@relay.example:8443/ft"), std::string::npos) << url;
  EXPECT_TRUE(Shows(window, url));
  EXPECT_FALSE(page.cubit->State().regenerating);
}

// The dialog over the page at each of the four widths: it keeps its own width, at most 450.
TEST_F(FileTransferPageViewTest, RegenerateDialogPicturesOverThePage) {
  Page page(loop());
  Gtk::Window& window = Window(1280, 720);
  page.window = &window;
  FileTransferPageView view(*page.cubit, testkit::En(), [] {});
  window.add(view);
  Show(window);
  page.cubit->Opened();
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  // One window serves all the widths, so each round has to close its dialog before the next one
  // looks up "regenerate-custom" again.
  for (int width : {599, 600, 1280, 1600}) {
    testkit::ResizeAndSettle(window, width, 720);
    EXPECT_EQ(window.get_allocated_width(), width);
    testkit::Click(window, "ft-regenerate");
    testkit::PumpToIdle();
    auto* dialog = dynamic_cast<Gtk::Window*>(testkit::Get("regenerate-custom").get_toplevel());
    ASSERT_NE(dialog, nullptr);
    testkit::Settle(*dialog);
    EXPECT_LE(dialog->get_allocated_width(), 450);
    testkit::ExpectAllNamed(*dialog);
    testkit::ScreenshotWithDialog(window, *dialog, "regenerate-dialog-" + std::to_string(width));
    testkit::Click(*dialog, "dialog-cancel");
    loop().RunUntilIdle();
    testkit::PumpToIdle();
    // "Cancel" closes it and changes nothing.
    EXPECT_EQ(testkit::Find("regenerate-custom"), nullptr);
    EXPECT_FALSE(page.cubit->State().regenerating);
  }
}

TEST_F(FileTransferPageViewTest, SendingAsksForAnAddressAndAFileThenShowsTheTransfer) {
  Page page(loop());
  Gtk::Window& window = Window(1280, 720);
  FileTransferPageView view(*page.cubit, testkit::En(), [] {});
  window.add(view);
  Show(window);
  page.cubit->Opened();
  loop().RunUntilIdle();
  testkit::Click(window, "ft-pane-send");
  testkit::PumpToIdle();
  EXPECT_EQ(page.cubit->State().pane, Pane::kSend);
  EXPECT_TRUE(Shows(window, "Sign in to load File Transfer addresses from your other devices."));
  EXPECT_TRUE(Shows(window, "No file selected"));
  EXPECT_EQ(testkit::Get<Gtk::Entry>(window, "ft-realm-address").get_placeholder_text(),
            "hysteria2+realm://…");
  ScreenshotsAtWidths(window, "file-transfer-send");

  // With neither an address nor a file the page answers with a snack and opens no stream.
  testkit::Click(window, "ft-send");
  EXPECT_EQ(page.snacks.back(), "Enter the Realm address and pick a file");
  EXPECT_TRUE(page.api.sends.empty());

  // The spaces around the address are deliberate: the field keeps the pasted text as it is, while
  // the request sent further down carries the address without them.
  page.clipboard.text = "  " + kPageShare + "  ";
  testkit::Click(window, "ft-clipboard");
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  EXPECT_EQ(std::string(testkit::Get<Gtk::Entry>(window, "ft-realm-address").get_text()),
            page.clipboard.text);
  page.picker.answer = "/home/u/big.bin";
  testkit::Click(window, "ft-add-file");
  testkit::PumpToIdle();
  EXPECT_TRUE(Shows(window, "/home/u/big.bin"));

  testkit::Click(window, "ft-send");
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  ASSERT_EQ(page.api.sends.size(), 1u);
  EXPECT_EQ(page.api.sends[0].realm_url(), kPageShare);
  EXPECT_EQ(page.api.sends[0].file_path(), "/home/u/big.bin");
  EXPECT_TRUE(Shows(window, "Connecting…"));
  EXPECT_EQ(testkit::Get<Gtk::Button>(window, "ft-send").get_label(), "Cancel");
  testkit::ExpectAllNamed(window);

  // Fails the stream itself instead of pushing an event with a failed state. The error's text is
  // shown as it stands, and the button goes back from "Cancel" to "Send".
  page.api.send_calls.back()->queue.Fail(quarl::errors::New("UNAVAILABLE: receiver gone"));
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  EXPECT_TRUE(Shows(window, "Failed"));
  EXPECT_TRUE(Shows(window, "UNAVAILABLE: receiver gone"));
  EXPECT_EQ(testkit::Get<Gtk::Button>(window, "ft-send").get_label(), "Send");
  ScreenshotsAtWidths(window, "file-transfer-send-failed");
}

}  // namespace
}  // namespace corvane::file_transfer
