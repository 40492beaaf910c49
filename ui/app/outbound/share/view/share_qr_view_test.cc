// The share view on a display: the code it draws reads back as exactly the text (read from the
// window's picture, as a phone's camera would), "Copy" puts the text on the clipboard and says so,
// and it opens as a page in narrow windows.

#include "ui/app/outbound/share/view/share_qr_view.h"

#include "ui/app/outbound/import/qr_code.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/fake_ports.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace corvane::share {
namespace {

using testkit::En;

// Binary mode keeps PNG bytes and line breaks as they are. A file that cannot be opened reads as
// an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps everything an EditorPlace refers to as members, because the share coroutine goes on
// running after the statement that spawns it.
class ShareQrViewTest : public testkit::DisplayTest {
 protected:
  // May be called again within one test: the old page host goes before the stack it was built on.
  // The layout is given the same width as the window, so that both agree on narrow or wide.
  void Open(int width) {
    pages_.reset();
    stack_.reset();
    window_ = &Window(width, 720);
    frame_ = std::make_unique<Gtk::Label>("the page");
    stack_ = std::make_unique<Gtk::Stack>();
    stack_->add(*frame_, "frame");
    pages_ = std::make_unique<widgets::StackPageHost>(*stack_);
    window_->add(*stack_);
    Show(*window_);
    layout_.setFields(width, 720);
  }
  // GTK events can queue loop tasks and those tasks can cause GTK events, so the two are drained
  // in turn, several times over.
  void Pump() {
    for (int i = 0; i < 4; ++i) {
      testkit::PumpToIdle();
      loop().RunUntilIdle();
    }
  }
  // closed_ turns true only once shareQrCode has returned, which is how the tests see that closing
  // the view ended the coroutine.
  runtime::Task<void> Share(std::string text) {
    widgets::EditorPlace place{*window_, *pages_, layout_, loop(), En()};
    co_await shareQrCode(place, std::move(text), clipboard_);
    closed_ = true;
  }

  common::MyLayout layout_;
  Gtk::Window* window_ = nullptr;
  std::unique_ptr<Gtk::Label> frame_;
  std::unique_ptr<Gtk::Stack> stack_;
  std::unique_ptr<widgets::StackPageHost> pages_;
  testkit::FakeClipboard clipboard_;
  bool closed_ = false;
  // Declared last, so it is destroyed before the members that a running Share refers to.
  runtime::Lifetime lifetime_;
};

TEST_F(ShareQrViewTest, TheDrawnCodeReadsBackAndCopyCopies) {
  if (IsSkipped()) return;
  const std::string text =
      "trojan://secret@127.0.0.1:443?sni=example.test#Tokyo\r\nvless://id@127.0.0.1:8443#名前";
  Open(1280);
  runtime::Spawn(loop(), lifetime_.Ref(), Share(text), "share");
  // The coroutine needs the loop to run before there is an editor to find.
  Pump();
  widgets::AdaptiveFrame* f = widgets::LastEditor();
  ASSERT_NE(f, nullptr);
  ASSERT_FALSE(f->FullPage());
  Gtk::Dialog& dialog = *f->dialog();
  testkit::Settle(dialog);
  testkit::ExpectAllNamed(dialog);
  EXPECT_EQ(testkit::Get<Gtk::Widget>(dialog, "share-qr-code").get_allocated_width(), kQrSize);
  // The code is read from a picture of the whole dialog, so its scale, the quiet zone and the
  // panel around it are tested along with the encoding.
  const std::string picture = testkit::Screenshot(dialog, "share-qr-1280");
  auto read = node_import::ReadQrCode(ReadFile(picture));
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(*read, text);
  // zbar's own command-line reader, as a person would check the picture.
  if (access("/usr/bin/zbarimg", X_OK) == 0) {
    // This second check runs only where the tool is installed; --raw leaves out the prefix naming
    // the code type, so the output can be compared with the text.
    const std::string out = picture + ".zbar";
    const std::string cmd =
        "/usr/bin/zbarimg -q --raw '" + picture + "' > '" + out + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string decoded = ReadFile(out);
    // zbarimg ends each code with a line break of its own.
    if (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
    EXPECT_EQ(decoded, text);
  }

  testkit::Click(dialog, "share-copy");
  Pump();
  EXPECT_EQ(clipboard_.text, text);
  testkit::Click(dialog, "dialog-cancel");
  Pump();
  EXPECT_TRUE(closed_);
}

TEST_F(ShareQrViewTest, NarrowWindowsGetAPage) {
  if (IsSkipped()) return;
  // The two sides of the limit: 599 opens a page, 600 already a dialog.
  for (int width : {599, 600}) {
    // Without the reset, the second round would pass on the first one's value.
    closed_ = false;
    Open(width);
    runtime::Spawn(loop(), lifetime_.Ref(), Share("vmess://127.0.0.1"), "share");
    Pump();
    // Stops here on null, since the lines below dereference the editor.
    ASSERT_NE(widgets::LastEditor(), nullptr);
    EXPECT_EQ(widgets::LastEditor()->FullPage(), width < 600);
    if (width < 600) {
      testkit::Screenshot(*window_, "share-qr-599");
      testkit::Click(widgets::LastEditor()->root(), "page-close");
    } else {
      testkit::Settle(*widgets::LastEditor()->dialog());
      testkit::Screenshot(*widgets::LastEditor()->dialog(), "share-qr-600");
      testkit::Click(widgets::LastEditor()->root(), "dialog-cancel");
    }
    // Lets the coroutine finish before the next Open() destroys the stack and page host it refers
    // to.
    Pump();
    EXPECT_TRUE(closed_);
  }
}

}  // namespace
}  // namespace corvane::share
