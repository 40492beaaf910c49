// The WireGuard, Hysteria 2 and SplitHTTP sections on a display, driven by their controls' names:
// peers are added and removed by their buttons, errors show under their fields, and opened
// blocks show what they hold. One picture per section and state at the four widths.

#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "kivo/proxy/wireguard/wireguard.pb.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/outbound_handler_form/form_test_util.h"
#include "ui/widgets/outbound_handler_form/inbound_form.h"
#include "ui/widgets/outbound_handler_form/view/outbound_handler_form_view.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvane::outbound_handler_form {
namespace {

using common::ProxyProtocolLabel;

// Opens a new node's form on one protocol and works its nested sections through their controls:
// repeated peers, switches that add fields, expanders and toggles. `Open` builds the window's
// contents and remembers the scroller and the view, which `Pictures` needs to bring a section to
// the top of each screenshot. A test that builds its own view, as the inbound one does, must set
// both pointers itself before it takes pictures. Fields are read after `PumpToIdle`, when the
// redraw caused by a click or choice is done.
class SectionViewTest : public testkit::DisplayTest {
 protected:
  // The protocol is picked through the menu after the window is shown, not set on the form, so
  // each test also passes through the control's own handler. The menu's ids are the names given by
  // `ProxyProtocolLabelName`.
  OutboundHandlerFormView* Open(Gtk::Window& window, ProxyProtocolLabel protocol,
                                const l10n::AppLocalizations& l10n = testkit::En()) {
    auto form = OutboundHandlerForm::Make(nullptr, l10n, loop(), &api_);
    EXPECT_TRUE(form);
    auto* view = Gtk::make_managed<OutboundHandlerFormView>(std::move(*form));
    auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroll_ = scroll;
    view_ = view;
    scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    scroll->add(*view);
    window.add(*scroll);
    Show(window);
    testkit::Choose(window, "form/protocol", std::string(common::ProxyProtocolLabelName(protocol)));
    testkit::PumpToIdle();
    return view;
  }
  static bool Shown(Gtk::Window& w, const std::string& name) {
    Gtk::Widget* x = testkit::Find(w, name);
    return x && x->is_visible();
  }
  // Gives an empty string when the message is missing, hidden or not a label, so comparing with a
  // text also checks that the user can see it.
  static std::string ErrorText(Gtk::Window& w, const std::string& field) {
    auto* l = dynamic_cast<Gtk::Label*>(testkit::Find(w, field + "-error"));
    return l && l->is_visible() ? std::string(l->get_text()) : std::string();
  }
  // Pictures at the four widths, scrolled so that the control `top` starts the picture: the
  // sections sit below the frame's fields and are taller than the display.
  void Pictures(Gtk::Window& w, const std::string& name, const std::string& top) {
    for (int width : testkit::kScreenshotWidths) {
      // The position is measured again at each width, because texts wrap differently and move
      // everything below them.
      testkit::ResizeAndSettle(w, width, 1000);
      int x = 0, y = 0;
      // Measured against the view, the scroller's content, so the result does not depend on how
      // far it is scrolled now. A failure here leaves only `Pictures`; the calling test goes on.
      ASSERT_TRUE(testkit::Get(w, top).translate_coordinates(*view_, 0, 0, x, y));
      // Leaves 8 pixels above the control: at y 300 the view scrolls to 292, at y 5 it stays at 0.
      // The adjustment also stops at its end, so a control near the bottom may sit lower in the
      // picture.
      scroll_->get_vadjustment()->set_value(std::max(0, y - 8));
      testkit::PumpToIdle();
      testkit::Screenshot(w, name + "-" + std::to_string(width));
    }
  }
  // Handed to the forms by address, so it lives in the fixture and not in `Open`, which returns
  // before the form is used.
  testing::FakeCertificatePort api_;
  // Borrowed from the window that was filled last; the containers own the widgets. Opening a
  // second window points both at the new one.
  Gtk::ScrolledWindow* scroll_ = nullptr;
  Gtk::Widget* view_ = nullptr;
};

TEST_F(SectionViewTest, WireguardPeersAndErrors) {
  if (IsSkipped()) return;
  Gtk::Window& w = Window(450, 900);
  OutboundHandlerFormView* view = Open(w, ProxyProtocolLabel::wireguard);
  EXPECT_TRUE(Shown(w, "form/wireguard/peer/0/public-key"));
  // A lone peer has no remove button, so the list cannot be emptied; the buttons come with further
  // peers.
  EXPECT_FALSE(Shown(w, "form/wireguard/peer/0/remove"));
  for (int i = 0; i < 2; ++i) {
    testkit::Click(w, "form/wireguard/add-peer");
    // Each click changes the list, so the add button is looked up again in the redrawn form.
    testkit::PumpToIdle();
  }
  EXPECT_TRUE(Shown(w, "form/wireguard/peer/2/public-key"));
  EXPECT_TRUE(Shown(w, "form/wireguard/peer/0/remove"));

  testkit::Type(w, "form/wireguard/private-key", "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=");
  testkit::Type(w, "form/wireguard/mtu", "abc");
  // Two bytes where three are needed. With the MTU that is no number and the peers' empty keys,
  // one `Validate` must report all three kinds of error.
  testkit::Type(w, "form/wireguard/reserved", "1,2");
  EXPECT_FALSE(view->Validate());
  testkit::PumpToIdle();
  EXPECT_EQ(ErrorText(w, "form/wireguard/mtu"), "Invalid MTU");
  EXPECT_EQ(ErrorText(w, "form/wireguard/reserved"), "Need exactly three comma-separated bytes");
  EXPECT_EQ(ErrorText(w, "form/wireguard/peer/1/public-key"), "Field Required");

  testkit::Click(w, "form/wireguard/peer/1/remove");
  testkit::PumpToIdle();
  // Peers are numbered by position: with the middle one of 0, 1 and 2 removed, the last becomes 1,
  // so it is index 2 that disappears.
  EXPECT_FALSE(Shown(w, "form/wireguard/peer/2/public-key"));
  testkit::ExpectAllNamed(w);
  Pictures(w, "section-wireguard-errors", "form/wireguard/private-key");
}

// The form in Russian and in Chinese, with its messages after a failed save: the pictures are
// for reviewing the translations in place (lengths, wrapping, the composed labels).
TEST_F(SectionViewTest, TranslatedNodeForm) {
  if (IsSkipped()) return;
  for (l10n::Language language : {l10n::Language::ru, l10n::Language::zh}) {
    Gtk::Window& w = Window(450, 900);
    OutboundHandlerFormView* view =
        Open(w, ProxyProtocolLabel::vless, l10n::AppLocalizations::Of(language));
    testkit::Choose(w, "form/transport/protocol", "websocket");
    testkit::PumpToIdle();
    testkit::Choose(w, "form/transport/security", "tls");
    testkit::PumpToIdle();
    EXPECT_FALSE(view->Validate());
    testkit::PumpToIdle();
    // The expected text comes from the same table as the form's, so this checks that the right
    // message is shown in the right language, not its wording.
    EXPECT_EQ(ErrorText(w, "form/address"),
              l10n::AppLocalizations::Of(language).Text(l10n::TextId::kHfServerAddressEmpty));
    testkit::ExpectAllNamed(w);
    const std::string code(l10n::LanguageCode(language));
    // Two series for each language, since the form is taller than one picture: one from its top,
    // one from the security choice down.
    Pictures(w, "node-form-" + code, "form/protocol");
    Pictures(w, "node-form-" + code + "-tls", "form/transport/security");
    w.hide();
  }
}

TEST_F(SectionViewTest, HysteriaRealmAndTls) {
  if (IsSkipped()) return;
  Gtk::Window& w = Window(450, 900);
  OutboundHandlerFormView* view = Open(w, ProxyProtocolLabel::hysteria2);
  EXPECT_FALSE(Shown(w, "form/hysteria2/realm/realm-url"));
  testkit::Get<Gtk::Switch>(w, "form/hysteria2/realm-enabled").set_active(true);
  testkit::PumpToIdle();
  // Stops the test here if the switch did not bring the realm fields, since the lines below look
  // up controls inside them.
  ASSERT_TRUE(Shown(w, "form/hysteria2/realm/realm-url"));
  testkit::Get<Gtk::Expander>(w, "form/hysteria2/realm/advanced").set_expanded(true);
  testkit::Get<Gtk::Expander>(w, "form/hysteria2/tls-tile").set_expanded(true);
  testkit::PumpToIdle();
  EXPECT_TRUE(Shown(w, "form/hysteria2/realm/stun-servers"));
  EXPECT_TRUE(Shown(w, "form/hysteria2/tls/server-name"));
  // One above the upper limit of 60. Address and port are filled in here, so the second `Validate`
  // needs only the period corrected and the realm URL added.
  testkit::Type(w, "form/hysteria2/keep-alive-period", "61");
  testkit::Type(w, "form/address", "127.0.0.1");
  testkit::Type(w, "form/port", "8443");
  EXPECT_FALSE(view->Validate());
  testkit::PumpToIdle();
  EXPECT_EQ(ErrorText(w, "form/hysteria2/keep-alive-period"), "Need to be between 2 and 60");
  testkit::ExpectAllNamed(w);
  Pictures(w, "section-hysteria2-quic", "form/hysteria2/password");
  Pictures(w, "section-hysteria2-realm", "form/hysteria2/realm-enabled");
  testkit::Type(w, "form/hysteria2/keep-alive-period", "10");
  testkit::Type(w, "form/hysteria2/realm/realm-url", "realm://tok@127.0.0.1:8080/lab");
  // No password was typed, so passing also shows that the form accepts an empty one.
  ASSERT_TRUE(view->Validate());
  kivo::proxy::hysteria::Hysteria2ClientConfig saved;
  ASSERT_TRUE(view->outboundHandler()->protocol().UnpackTo(&saved));
  EXPECT_EQ(saved.realm().realm_addr(), "realm://tok@127.0.0.1:8080/lab");
  // Never chosen in this test: the form itself supplies this value when the realm is switched on.
  EXPECT_EQ(saved.realm().ip_mode(), "dual");
}

TEST_F(SectionViewTest, SplitHttpDownloadLegAndXmux) {
  if (IsSkipped()) return;
  Gtk::Window& w = Window(450, 900);
  OutboundHandlerFormView* view = Open(w, ProxyProtocolLabel::vless);
  testkit::Choose(w, "form/transport/protocol", "splithttp");
  testkit::PumpToIdle();
  testkit::Choose(w, "form/transport/splithttp/mode", "stream-up");
  testkit::PumpToIdle();
  // Choosing the mode alone does not open the download leg; its own switch does.
  EXPECT_FALSE(Shown(w, "form/transport/splithttp/download/address"));
  testkit::Get<Gtk::Switch>(w, "form/transport/splithttp/download/enabled").set_active(true);
  testkit::PumpToIdle();
  ASSERT_TRUE(Shown(w, "form/transport/splithttp/download/address"));
  testkit::Choose(w, "form/transport/splithttp/download/security", "tls");
  testkit::Click(w, "form/transport/splithttp/xmux/toggle");
  testkit::PumpToIdle();
  EXPECT_TRUE(Shown(w, "form/transport/splithttp/xmux/max-concurrency/from"));
  // The label is the Chinese word for hide: once the block is open, the same button offers to
  // close it.
  EXPECT_EQ(testkit::Get<Gtk::Button>(w, "form/transport/splithttp/xmux/toggle").get_label(),
            "隐藏");
  EXPECT_FALSE(view->Validate());
  testkit::PumpToIdle();
  // The leg has its own port, checked apart from the node's, and its message must appear under the
  // leg's field.
  EXPECT_EQ(ErrorText(w, "form/transport/splithttp/download/port"), "Port is required");
  testkit::ExpectAllNamed(w);
  Pictures(w, "section-splithttp", "form/transport/splithttp/host");
  Pictures(w, "section-splithttp-download", "form/transport/splithttp/download/enabled");
}

// The inbound forms drawn by the same view: every control named, errors under their fields.
TEST_F(SectionViewTest, InboundForms) {
  if (IsSkipped()) return;
  FormContext ctx{testkit::En(), loop(), &api_, nullptr, nullptr};
  Gtk::Window& w = Window(450, 1000);
  auto normal = InboundForm::Make(kivo::inbound::ProxyInboundConfig(), ctx);
  ASSERT_TRUE(normal);
  InboundForm* form = normal->get();
  // The view calls this for every draw and holds only a bare pointer, so the form must outlive the
  // view. The hook below comes last because it needs the view, which in turn needs the form.
  auto* view = Gtk::make_managed<ItemsView>([form] { return form->Build(); });
  ctx.changed = [view] { view->RenderSoon(); };
  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroll_ = scroll;
  view_ = view;
  scroll->add(*view);
  w.add(*scroll);
  Show(w);
  form->protocols().Add(ProxyProtocolLabel::dokodemo);
  form->protocols().Add(ProxyProtocolLabel::socks);
  // Reading the data is also the validation here: the name is empty, so it fails and leaves its
  // message for the next draw.
  EXPECT_FALSE(form->formData());
  // Draws at once, so the message does not depend on the failed read having asked for a redraw.
  view->Render();
  testkit::PumpToIdle();
  EXPECT_EQ(ErrorText(w, "form/inbound/name"), "Field Required");
  testkit::ExpectAllNamed(w);
  Pictures(w, "inbound-normal", "form/inbound/name");
  // The hook holds a bare pointer to the view, and removing the window's child can destroy that
  // view, so the hook is cleared first.
  ctx.changed = nullptr;
  w.remove();

  auto multi = MultiInboundForm::Make(kivo::inbound::MultiProxyInboundConfig(), ctx);
  ASSERT_TRUE(multi);
  MultiInboundForm* mform = multi->get();
  // Added before the view exists, so no redraw has to be asked for: the view builds its items from
  // a form that already holds them.
  mform->transports().Add("websocket");
  mform->securities().Add("tls");
  auto* mview = Gtk::make_managed<ItemsView>([mform] { return mform->Build(); });
  ctx.changed = [mview] { mview->RenderSoon(); };
  auto* mscroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroll_ = mscroll;
  view_ = mview;
  mscroll->add(*mview);
  w.add(*mscroll);
  // The window is already on screen from the first half; this shows the new contents put into it.
  w.show_all();
  for (const char* panel : {"form/multi/protocols-panel", "form/multi/transports-panel",
                            "form/multi/securities-panel"}) {
    testkit::Get<Gtk::Expander>(w, panel).set_expanded(true);
  }
  testkit::PumpToIdle();
  EXPECT_TRUE(Shown(w, "form/multi/transports/sni"));
  // The transport's own fields keep the path they have in the node form, without the multi part
  // that the panels' names carry.
  EXPECT_TRUE(Shown(w, "form/transport/ws/path"));
  testkit::ExpectAllNamed(w);
  Pictures(w, "inbound-multi", "form/multi/transports-panel");
  ctx.changed = nullptr;
  w.remove();
}

}  // namespace
}  // namespace corvane::outbound_handler_form
