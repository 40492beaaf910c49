// The node form on a display: only the chosen protocol's and transport's fields are shown, every
// control is named after what it edits, and saving reads what was typed.

#include "ui/widgets/outbound_handler_form/view/outbound_handler_form_view.h"

#include "kivo/proxy/trojan/trojan.pb.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/outbound_handler_form/form_test_util.h"

#include <gtest/gtest.h>

namespace corvane::outbound_handler_form {
namespace {

using common::ProxyProtocolLabel;

// Drives the node form as a user would: each test opens a real window through `NewView`, changes a
// choice, and looks controls up by their path name. Choices and form setters change which fields
// exist, so the tests run `PumpToIdle` before looking at the redrawn tree and look controls up
// afresh afterwards. `Shown` is false both for a control that is not in the tree and for one that
// is hidden, so the tests hold whichever way a section is left out. The picture tests reach their
// states through the form object and write screenshots instead of comparing values.
class FormViewTest : public testkit::DisplayTest {
 protected:
  // A null `c` opens the form of a new node. The view takes the form over and belongs to the
  // window through the scroller, so the returned pointer is good only while the window keeps its
  // child.
  OutboundHandlerFormView* NewView(Gtk::Window& window,
                                   const kivo::outbound::OutboundHandlerConfig* c = nullptr) {
    auto form = OutboundHandlerForm::Make(c, testkit::En(), loop(), &api_);
    EXPECT_TRUE(form);
    auto* view = Gtk::make_managed<OutboundHandlerFormView>(std::move(*form));
    auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
    // With sideways scrolling off, the scroller asks for the form's full minimum width, so a field
    // that is too wide widens the window instead of being cut off.
    scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    scroll->add(*view);
    window.add(*scroll);
    Show(window);
    return view;
  }
  bool Shown(Gtk::Window& w, const std::string& name) {
    // `is_visible` also asks the parents, so a field inside a hidden section counts as not shown.
    // Being scrolled out of sight does not matter.
    Gtk::Widget* x = testkit::Find(w, name);
    return x && x->is_visible();
  }
  testing::FakeCertificatePort api_;
};

TEST_F(FormViewTest, ProtocolChoiceShowsOnlyThatSection) {
  if (IsSkipped()) return;
  Gtk::Window& w = Window(450, 800);
  NewView(w);
  EXPECT_TRUE(Shown(w, "form/vmess/id"));
  testkit::Choose(w, "form/protocol", "trojan");
  testkit::PumpToIdle();
  EXPECT_FALSE(Shown(w, "form/vmess/id"));
  EXPECT_TRUE(Shown(w, "form/trojan/password"));
  EXPECT_TRUE(Shown(w, "form/trojan/vision"));
  // WireGuard drops the shared address field and the whole transport part; choosing socks next
  // shows that the transport part comes back.
  testkit::Choose(w, "form/protocol", "wireguard");
  testkit::PumpToIdle();
  EXPECT_FALSE(Shown(w, "form/address"));
  EXPECT_FALSE(Shown(w, "form/transport/protocol"));
  testkit::Choose(w, "form/protocol", "socks");
  testkit::PumpToIdle();
  EXPECT_TRUE(Shown(w, "form/socks/name"));
  EXPECT_TRUE(Shown(w, "form/transport/protocol"));
}

TEST_F(FormViewTest, TransportChoiceShowsOnlyThatSection) {
  if (IsSkipped()) return;
  Gtk::Window& w = Window(450, 800);
  NewView(w);
  EXPECT_FALSE(Shown(w, "form/transport/ws/path"));
  testkit::Choose(w, "form/transport/protocol", "websocket");
  testkit::PumpToIdle();
  EXPECT_TRUE(Shown(w, "form/transport/ws/path"));
  testkit::Choose(w, "form/transport/protocol", "grpc");
  testkit::PumpToIdle();
  EXPECT_FALSE(Shown(w, "form/transport/ws/path"));
  EXPECT_TRUE(Shown(w, "form/transport/grpc/service-name"));
  // Security is chosen apart from the transport, and its sections exclude each other: reality's
  // fields appear and those of tls stay away.
  testkit::Choose(w, "form/transport/security", "reality");
  testkit::PumpToIdle();
  EXPECT_TRUE(Shown(w, "form/transport/reality/public-key"));
  EXPECT_FALSE(Shown(w, "form/transport/tls/server-name"));
}

TEST_F(FormViewTest, SavingReadsWhatWasTyped) {
  if (IsSkipped()) return;
  Gtk::Window& w = Window(450, 800);
  OutboundHandlerFormView* view = NewView(w);
  testkit::Choose(w, "form/protocol", "trojan");
  testkit::PumpToIdle();
  testkit::Type(w, "form/address", "trojan.example.com");
  // One above the highest port, 65535. The password is left empty too, so the first `Validate`
  // must report two fields at once, one of them inside the protocol's section.
  testkit::Type(w, "form/port", "65536");
  testkit::Choose(w, "form/transport/security", "tls");
  // The server name field exists only once the tls section is drawn, so typing into it has to wait
  // for this.
  testkit::PumpToIdle();
  testkit::Type(w, "form/transport/tls/server-name", "sni.example.com");
  EXPECT_FALSE(view->Validate());
  EXPECT_TRUE(Shown(w, "form/port-error"));
  EXPECT_TRUE(Shown(w, "form/trojan/password-error"));
  testkit::Type(w, "form/port", "443");
  testkit::Type(w, "form/trojan/password", "secret");
  ASSERT_TRUE(view->Validate());
  // A passing `Validate` must also take away the messages of the failed one.
  EXPECT_FALSE(Shown(w, "form/port-error"));
  auto r = view->outboundHandler();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->address(), "trojan.example.com");
  EXPECT_EQ(r->transport().tls().server_name(), "sni.example.com");
  kivo::proxy::trojan::TrojanClientConfig t;
  // `protocol()` is a packed message, and unpacking fails on another type, so this also proves
  // that the choice of trojan was saved.
  ASSERT_TRUE(r->protocol().UnpackTo(&t));
  EXPECT_EQ(t.password(), "secret");
}

TEST_F(FormViewTest, TypingInThePortsKeepsTheFocus) {
  if (IsSkipped()) return;
  Gtk::Window& w = Window(450, 800);
  NewView(w);
  auto& port = testkit::Get<Gtk::Entry>(w, "form/port");
  port.grab_focus();
  // Two ports make the strategy field appear, so the form changes shape while the user is still
  // typing in this entry.
  port.set_text("443,444");
  testkit::PumpToIdle();
  EXPECT_TRUE(Shown(w, "form/port-select-strategy"));
  // The entry is looked up again because the redraw may have replaced it; the focus must be on the
  // one now in the window.
  EXPECT_EQ(w.get_focus(), &testkit::Get<Gtk::Entry>(w, "form/port"));
}

// Every control of every section, in client mode, has its path as widget and accessible name.
TEST_F(FormViewTest, EverySectionIsNamed) {
  if (IsSkipped()) return;
  Gtk::Window& w = Window(450, 800);
  OutboundHandlerFormView* view = NewView(w);
  const std::vector<std::string> transports = {"tcp",  "kcp",         "websocket",
                                               "grpc", "httpupgrade", "splithttp"};
  for (ProxyProtocolLabel p : MenuProtocols()) {
    view->form().SetProtocol(p);
    testkit::PumpToIdle();
    testkit::ExpectAllNamed(w);
  }
  // Vless has the transport part that the loops below walk through: six transports with two
  // securities each, twelve checks.
  view->form().SetProtocol(ProxyProtocolLabel::vless);
  testkit::PumpToIdle();
  for (const std::string& t : transports) {
    view->form().transport()->SetProtocol(t);
    for (const char* s : {"tls", "reality"}) {
      view->form().transport()->SetSecurity(s);
      testkit::PumpToIdle();
      testkit::ExpectAllNamed(w);
    }
  }
  // The header type control belongs to tcp, and the loop above ended on splithttp.
  view->form().transport()->SetProtocol("tcp");
  testkit::PumpToIdle();
  for (const char* h : {"http", "srtp", "utp", "wireguard"}) {
    testkit::Choose(w, "form/transport/tcp/header-type", h);
    testkit::PumpToIdle();
    testkit::ExpectAllNamed(w);
  }
  EXPECT_NE(testkit::Find(w, "form/transport/tcp/header-type"), nullptr);
  Gtk::Widget& ws = testkit::Get(w, "form/transport/tcp/header-type");
  EXPECT_EQ(ws.get_accessible()->get_name(), "form/transport/tcp/header-type");
}

TEST_F(FormViewTest, Pictures) {
  if (IsSkipped()) return;
  Gtk::Window& w = Window(450, 900);
  OutboundHandlerFormView* view = NewView(w);
  view->form().SetProtocol(ProxyProtocolLabel::vless);
  view->form().transport()->SetProtocol("websocket");
  view->form().transport()->SetSecurity("tls");
  testkit::PumpToIdle();
  testkit::Type(w, "form/port", "443,1000-2000");
  testkit::PumpToIdle();
  // The result is ignored: the address is still empty, so this call puts error messages into the
  // picture.
  view->Validate();
  testkit::PumpToIdle();
  ScreenshotsAtWidths(w, "node-form-vless-ws-tls", 900);
}

}  // namespace
}  // namespace corvane::outbound_handler_form

namespace corvane::outbound_handler_form {
namespace {

// One picture per protocol, transport and security section, at the dialog's 450 and the full
// page's 599.
TEST_F(FormViewTest, SectionPictures) {
  if (IsSkipped()) return;
  Gtk::Window& w = Window(450, 1000);
  OutboundHandlerFormView* view = NewView(w);
  // Waits for the redraw first, so that callers can change the form and call this at once. Each
  // call writes two files, such as section-transport-tcp-450 and section-transport-tcp-599.
  auto shoot = [&](const std::string& name) {
    testkit::PumpToIdle();
    for (int width : {450, 599}) {
      testkit::ResizeAndSettle(w, width, 1000);
      testkit::Screenshot(w, "section-" + name + "-" + std::to_string(width));
    }
  };
  for (ProxyProtocolLabel p : MenuProtocols()) {
    view->form().SetProtocol(p);
    shoot(std::string(common::ProxyProtocolLabelName(p)));
  }
  view->form().SetProtocol(ProxyProtocolLabel::vless);
  for (const char* t : {"tcp", "kcp", "websocket", "grpc", "httpupgrade", "splithttp"}) {
    view->form().transport()->SetProtocol(t);
    shoot(std::string("transport-") + t);
  }
  // Goes back to tcp and draws it, since the header type is chosen through its control, which must
  // be on screen before `Choose` looks for it.
  view->form().transport()->SetProtocol("tcp");
  testkit::PumpToIdle();
  for (const char* h : {"http", "srtp", "utp", "wechat", "wireguard", "tls"}) {
    testkit::Choose(w, "form/transport/tcp/header-type", h);
    shoot(std::string("tcp-header-") + h);
  }
  view->form().transport()->SetProtocol("");
  for (const char* s : {"tls", "reality"}) {
    view->form().transport()->SetSecurity(s);
    shoot(std::string("security-") + s);
  }
}

}  // namespace
}  // namespace corvane::outbound_handler_form
