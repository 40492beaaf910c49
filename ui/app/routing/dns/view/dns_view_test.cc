// The DNS screens on a display over a real database file: the server list and its editors, the
// records, and a mode's DNS rules and internal servers.

#include "ui/app/routing/dns/view/dns_view.h"

#include "ui/common/snowflake_id.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/notice_views.h"

#include <gtest/gtest.h>

namespace corvane::dns_view {
namespace {

using runtime::Task;
using Strings = std::vector<std::string>;

// Drives the DNS views as a user would, through controls found by name, with a temporary database
// file behind them. A test builds a window with `Open`, puts a view made from `Deps` into the
// stack and picks, types and clicks; what it saves goes through the repository to the database and
// comes back to the grid as new rows. Work therefore runs in two queues, GTK's and the loop's, and
// the pumping helpers turn both before anything is checked. Mode tests keep their data in a
// `ModeDnsEditor` instead and read the result from its mode. `Open` has to come before an editor
// is opened, because the place editors open in is made from the window, stack and layout it sets
// up.
class DnsViewTest : public testkit::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    // A skip raised in the base class returns only from the base's own function, so it has to be
    // asked for here before the database is created. `db_` then stays null, which is what
    // `TearDown` tests.
    if (IsSkipped()) return;
    dir_ = std::make_unique<database::testing::TempDir>();
    db_ = std::make_shared<database::AppDatabase>(loop(), dir_->File("quarl_database.sqlite"));
    provider_ = std::make_unique<database_provider::DatabaseProvider>(loop(), db_);
    repo_ = std::make_unique<repo::DbHelper>(*provider_, ids_);
  }
  void TearDown() override {
    if (db_) {
      // A picker's read may still be queued on the database thread when a test ends; it resumes
      // here, while the loop it resumes on is still there (jobs run in order on that thread).
      auto done = [](SQLite::Database&) {};
      (void)database::testing::Await(loop(), db_->Run(done));
      // Runs what the finished database jobs handed back to the loop. This has to come before the
      // base class is torn down and while the repository still exists.
      loop().RunUntilIdle();
    }
    DisplayTest::TearDown();
  }

  // May be called several times in one test; each call replaces the stack, overlay and page host,
  // and `window_` then points at the newest window.
  Gtk::Window& Open(int width, int height = 800) {
    window_ = &Window(width, height);
    stack_ = std::make_unique<Gtk::Stack>();
    snacks_ = std::make_unique<widgets::SnackOverlay>(loop());
    snacks_->add(*stack_);
    pages_ = std::make_unique<widgets::StackPageHost>(*stack_);
    window_->add(*snacks_);
    // Editors get this layout through their place. It holds the size asked for here, and the
    // fixture does not update it when a test resizes the window later.
    layout_.setFields(width, height);
    // Puts messages into the overlay around the stack, which is why tests look for them under
    // `snacks_` and not under the page.
    notices_.MountMessageArea(snacks_.get());
    return *window_;
  }
  DnsViewDeps Deps() {
    return DnsViewDeps{
        loop(), *repo_, notices_, testkit::En(), [this] {
          // Runs when a view asks for a place, not when `Deps` is called, so it gives the window
          // and page host of the latest `Open`. It captures the fixture, which outlives the views
          // that tests declare as locals.
          return widgets::EditorPlace{*window_, *pages_, layout_, loop(), testkit::En()};
        }};
  }
  // For results that come from the database thread. GTK's queue is drained before each look at the
  // condition, so a condition on widgets sees them up to date. The return value tells whether the
  // condition came true, so callers assert it.
  bool PumpUntil(const std::function<bool()>& pred) {
    return loop().RunUntil([&] {
      testkit::PumpToIdle();
      return pred();
    });
  }
  // A loop task can queue GTK work and a GTK handler can start a loop task, so one round may leave
  // work behind. The number of rounds is fixed: unlike `PumpUntil`, this does not wait for a
  // particular result.
  void Pump() {
    for (int i = 0; i < 4; ++i) {
      testkit::PumpToIdle();
      loop().RunUntilIdle();
    }
  }
  Gtk::Widget& Editor() {
    widgets::AdaptiveFrame* f = widgets::LastEditor();
    // The caller gets a reference, so a missing editor ends the test with an exception instead of
    // a null dereference.
    if (!f) throw testkit::ControlError("no editor open");
    return f->root();
  }
  bool EditorOpen() { return widgets::LastEditor() != nullptr; }
  std::string ErrorUnder(const std::string& field) {
    auto& label = testkit::Get<Gtk::Label>(Editor(), field + "-error");
    // A hidden label counts as no error, whatever text it may still hold.
    return label.get_visible() ? std::string(label.get_text()) : "";
  }
  Strings Texts(Gtk::Widget& root) {
    Strings out;
    for (Gtk::Widget* w : testkit::Descendants(root)) {
      // Only mapped labels count: those on the stack page that is not showing, or inside a
      // collapsed expander, are left out. Text typed into entries is not collected either.
      if (auto* l = dynamic_cast<Gtk::Label*>(w); l != nullptr && l->get_mapped()) {
        out.push_back(l->get_text());
      }
    }
    return out;
  }
  // Compares whole labels, not parts of them: "Interval: 0" would not match a label reading
  // "Interval: 0seconds".
  bool Shows(Gtk::Widget& root, const std::string& text) {
    Strings t = Texts(root);
    return std::find(t.begin(), t.end(), text) != t.end();
  }
  // Chooses the entry `item` of the menu button `button`, as the user would after opening it.
  void Pick(Gtk::Widget& root, const std::string& button, const std::string& item) {
    auto& b = testkit::Get<Gtk::MenuButton>(root, button);
    // The item is activated directly below, without opening the menu, so a disabled button has to
    // be caught here. A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_TRUE(b.get_sensitive()) << button;
    ASSERT_NE(b.get_popup(), nullptr);
    Gtk::MenuItem* found = nullptr;
    // Searches the button's popup itself, as the menu is not opened and so is not on screen to be
    // found.
    for (Gtk::Widget* w : b.get_popup()->get_children()) {
      if (w->get_name() == item) found = dynamic_cast<Gtk::MenuItem*>(w);
    }
    ASSERT_NE(found, nullptr) << item;
    found->activate();
    Pump();
  }
  // Serves accepted and refused names alike, so it does not check the outcome; callers look at the
  // card count or the message. An empty address leaves that field alone, for kinds that need none.
  void AddSingle(const std::string& name, const std::string& type, const std::string& address) {
    Pick(*window_, "dns-server-add", "dns-server-add-single");
    testkit::Type(Editor(), "dns-server-name", name);
    testkit::Choose(Editor(), "dns-server-type", type);
    if (!address.empty()) testkit::Type(Editor(), "dns-server-address", address);
    testkit::Click(Editor(), "dialog-save");
    Pump();
  }

  // The order of these members matters: the repository refers to the provider and the ids, the
  // provider uses the database, and the database has its file in the directory. Destruction runs
  // in reverse, so the directory goes last.
  std::unique_ptr<database::testing::TempDir> dir_;
  std::shared_ptr<database::AppDatabase> db_;
  std::unique_ptr<database_provider::DatabaseProvider> provider_;
  common::SnowflakeId ids_{6};
  std::unique_ptr<repo::DbHelper> repo_;
  common::RootNotices notices_;
  common::MyLayout layout_;
  // Not owned here; the window comes from the base class.
  Gtk::Window* window_ = nullptr;
  std::unique_ptr<Gtk::Stack> stack_;
  std::unique_ptr<widgets::SnackOverlay> snacks_;
  std::unique_ptr<widgets::StackPageHost> pages_;
  runtime::Lifetime life_;
};

// The type box uses the enum's number, written in decimal, as the id of each entry.
const std::string kDoh = std::to_string(static_cast<int>(dns::DnsServerType::doh));
const std::string kGo = std::to_string(static_cast<int>(dns::DnsServerType::go));
const std::string kFake = std::to_string(static_cast<int>(dns::DnsServerType::fake));

TEST_F(DnsViewTest, TheServerListAddsChecksNamesAndShowsCards) {
  if (IsSkipped()) return;
  Gtk::Window& window = Open(1280);
  DnsPageView page(Deps());
  stack_->add(page, "page");
  Show(window);
  Pump();
  EXPECT_TRUE(testkit::Get<Gtk::ToggleButton>(window, "dns-section-servers").get_active());
  EXPECT_EQ(page.servers().grid().Count(), 0u);
  // Integer division: 1280 / 300 gives 4 columns.
  EXPECT_EQ(page.servers().grid().Columns(), 1280 / 300);

  // The form: a bad URL keeps it open with the message under the field.
  Pick(window, "dns-server-add", "dns-server-add-single");
  testkit::ExpectAllNamed(Editor());
  EXPECT_EQ(testkit::Get<Gtk::ComboBox>(Editor(), "dns-server-type").get_active_id(),
            std::to_string(static_cast<int>(dns::DnsServerType::plain)));
  // The fake kind is visited only to read its prefilled size. The kind chosen last, DoH, is the
  // one saved, as the HTTPS card shows.
  testkit::Choose(Editor(), "dns-server-type", kFake);
  EXPECT_EQ(testkit::Get<Gtk::Entry>(Editor(), "dns-server-lru-size").get_text(), "6666");
  testkit::Type(Editor(), "dns-server-name", "my-doh");
  testkit::Choose(Editor(), "dns-server-type", kDoh);
  testkit::Type(Editor(), "dns-server-address", "http://dns.example/dns-query");
  testkit::Click(Editor(), "dialog-save");
  Pump();
  ASSERT_TRUE(EditorOpen());
  EXPECT_EQ(ErrorUnder("dns-server-address"), "Invalid URL");
  testkit::Type(Editor(), "dns-server-address", "https://dns.example/dns-query");
  EXPECT_EQ(ErrorUnder("dns-server-address"), "") << "checked as it changes";
  testkit::Click(Editor(), "dialog-save");
  // The card appears only after the row has been written and read back, so this waits for the
  // count instead of pumping a fixed number of rounds.
  ASSERT_TRUE(PumpUntil([&] { return page.servers().grid().Count() == 1; }));
  Pump();
  EXPECT_TRUE(Shows(page, "my-doh"));
  EXPECT_TRUE(Shows(page, "HTTPS"));
  EXPECT_TRUE(Shows(page, "https://dns.example/dns-query"));
  // A button shows assistive tools none of its labels: the card's description reads them.
  EXPECT_EQ(testkit::Get(window, "dns-server-0").get_accessible()->get_description(),
            "my-doh\nHTTPS\nAddress\nhttps://dns.example/dns-query");

  // The spaces are trimmed before the check, as the message quotes the bare name. The reserved
  // name is matched with its case: "hijack" is accepted further down.
  AddSingle(" Hijack ", kGo, "");
  EXPECT_EQ(page.servers().grid().Count(), 1u);
  EXPECT_TRUE(Shows(*snacks_, "DNS server name \"Hijack\" is reserved"));
  // Snacks queue: the next shows once this one's time is up.
  Advance(std::chrono::seconds(5));
  AddSingle("my-doh", kGo, "");
  EXPECT_TRUE(Shows(*snacks_, "Duplicate DNS server name"));
  AddSingle("hijack", kGo, "");
  ASSERT_TRUE(PumpUntil([&] { return page.servers().grid().Count() == 2; }));
  Pump();
  EXPECT_TRUE(Shows(page, "Use system DNS resolver"));
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "dns-server-list");

  // Controls are numbered by card position, so this deletes the second card and leaves one.
  testkit::Click(window, "dns-server-1-delete");
  ASSERT_TRUE(PumpUntil([&] { return page.servers().grid().Count() == 1; }));
  page.servers().cubit().Close();
}

TEST_F(DnsViewTest, EditorsOpenAsFullPagesBelow600) {
  if (IsSkipped()) return;
  Gtk::Window& window = Open(599);
  DnsPageView page(Deps());
  stack_->add(page, "page");
  Show(window);
  Pump();
  struct Case {
    const char* item;
    const char* picture;
  };
  for (const Case& c : {Case{"dns-server-add-single", "dns-server-form-599"},
                        Case{"dns-server-add-concurrent", "dns-concurrent-form-599"}}) {
    SCOPED_TRACE(c.item);
    Pick(window, "dns-server-add", c.item);
    // The null test comes first, so that an editor that failed to open is reported as a failure
    // and not dereferenced.
    ASSERT_TRUE(widgets::LastEditor() != nullptr && widgets::LastEditor()->FullPage());
    // Only the inputs of the kind in force show: a new server is UDP/TCP, without a pool.
    if (std::string(c.item) == "dns-server-add-single") {
      EXPECT_TRUE(testkit::Get<Gtk::Entry>(window, "dns-server-address").get_mapped());
      // The inputs of other kinds exist but are not mapped, so `Get` finds them and only
      // `get_mapped` tells them apart from the ones in use.
      EXPECT_FALSE(testkit::Get<Gtk::Entry>(window, "dns-server-pool").get_mapped());
      EXPECT_FALSE(testkit::Get<Gtk::Entry>(window, "dns-server-lru-size").get_mapped());
    }
    testkit::ExpectAllNamed(window);
    testkit::Screenshot(window, c.picture);
    // The full page covers the list in the same window, so it is closed before the next pass uses
    // the list's add button.
    testkit::Click(window, "page-close");
    Pump();
  }
  page.servers().cubit().Close();
}

TEST_F(DnsViewTest, ANarrowWindowShowsOneColumn) {
  if (IsSkipped()) return;
  Gtk::Window& window = Open(250);
  DnsPageView page(Deps());
  stack_->add(page, "page");
  Show(window);
  testkit::ResizeAndSettle(window, 250, 700);
  Pump();
  // 250 / 300 is 0 in integers, yet the grid must still report one column.
  EXPECT_EQ(page.servers().grid().Columns(), 1);
  // The records page has not been shown at this point; its column count has to hold even so.
  EXPECT_EQ(page.records().grid().Columns(), 1);
}

TEST_F(DnsViewTest, TheGroupFormOffersWhatIsLeftAndNeedsAMember) {
  if (IsSkipped()) return;
  kivo::dns::DnsServerConfig go;
  // Calling the mutable accessor is enough to mark this kind as present; it needs no fields.
  go.mutable_go_dns_server();
  for (const char* n : {"a", "b"}) {
    go.set_name(n);
    auto r = database::testing::Await(loop(), repo_->addDnsServer(n, go));
    ASSERT_TRUE(r.has_value());
  }
  Gtk::Window& window = Open(1280);
  DnsPageView page(Deps());
  stack_->add(page, "page");
  Show(window);
  // The group form takes the offered servers as a list when it opens, so both rows have to be in
  // beforehand.
  ASSERT_TRUE(PumpUntil([&] { return page.servers().grid().Count() == 2; }));

  Pick(window, "dns-server-add", "dns-server-add-serial");
  EXPECT_EQ(testkit::Get<Gtk::Entry>(Editor(), "dns-serial-interval").get_text(), "1");
  // Saving the untouched form must report both faults at once, the missing name and the missing
  // member.
  testkit::Click(Editor(), "dialog-save");
  Pump();
  ASSERT_TRUE(EditorOpen());
  EXPECT_EQ(ErrorUnder("dns-serial-name"), "Field Required");
  EXPECT_TRUE(Shows(Editor(), "Select at least one dns server"));
  testkit::ExpectAllNamed(Editor());

  testkit::Type(Editor(), "dns-serial-name", "chain");
  testkit::Type(Editor(), "dns-serial-interval", "0");
  // Offers are renumbered as they are taken: from a, b the entry 1 is "b", and from the remaining
  // a the entry 0 is "a", so the group reads b, a. Removing "b" at place 0 leaves a and offers "b"
  // as entry 0 again; picking it gives a, b.
  Pick(Editor(), "dns-serial-add", "dns-serial-offer-1");  // "b"
  Pick(Editor(), "dns-serial-add", "dns-serial-offer-0");  // "a"
  // With both servers in the group nothing is left to offer, so the button is disabled until one
  // is removed.
  EXPECT_FALSE(testkit::Get<Gtk::MenuButton>(Editor(), "dns-serial-add").get_sensitive());
  testkit::Click(Editor(), "serial-b-0-remove");
  Pump();
  EXPECT_TRUE(testkit::Get<Gtk::MenuButton>(Editor(), "dns-serial-add").get_sensitive());
  Pick(Editor(), "dns-serial-add", "dns-serial-offer-0");  // "b" again, after "a"
  // The cast to a window holds because at 1280 the editor is a dialog with its own window; a full
  // page would make it throw.
  testkit::Screenshot(dynamic_cast<Gtk::Window&>(Editor()), "dns-serial-form-dialog");
  testkit::Click(Editor(), "dialog-save");
  ASSERT_TRUE(PumpUntil([&] { return page.servers().grid().Count() == 3; }));
  Pump();
  const auto& serial = page.servers().cubit().State().serial;
  ASSERT_EQ(serial.size(), 1u);
  // Compares order as well as members, since a serial group keeps the order of picking.
  EXPECT_EQ(Strings(serial[0].serialDnsServer->dns_servers().begin(),
                    serial[0].serialDnsServer->dns_servers().end()),
            (Strings{"a", "b"}));
  // Zero is a valid interval and is kept; it is not replaced by the default of 1.
  EXPECT_TRUE(Shows(page, "Interval: 0seconds"));
  page.servers().cubit().Close();
}

TEST_F(DnsViewTest, RecordsAreAddedAndShown) {
  if (IsSkipped()) return;
  Gtk::Window& window = Open(1280);
  DnsPageView page(Deps());
  stack_->add(page, "page");
  Show(window);
  Pump();
  testkit::Click(window, "dns-section-records");
  Pump();
  EXPECT_TRUE(Shows(page, "Empty"));
  testkit::Click(window, "dns-record-add");
  Pump();
  testkit::ExpectAllNamed(Editor());
  testkit::Type(Editor(), "dns-record-domain", "probe.test");
  // A network range is refused: the field takes single addresses, separated by commas.
  testkit::Type(Editor(), "dns-record-ips", "192.0.2.0/24");
  testkit::Click(Editor(), "dialog-save");
  Pump();
  ASSERT_TRUE(EditorOpen());
  EXPECT_EQ(ErrorUnder("dns-record-ips"), "Invalid IP");
  testkit::Type(Editor(), "dns-record-ips", "192.0.2.7, 2001:db8::7");
  testkit::Screenshot(dynamic_cast<Gtk::Window&>(Editor()), "dns-record-form-dialog");
  testkit::Click(Editor(), "dialog-save");
  ASSERT_TRUE(PumpUntil([&] { return page.records().grid().Count() == 1; }));
  Pump();
  // `Shows` matches whole labels, so this also proves that the list was split at the comma and the
  // space dropped.
  EXPECT_TRUE(Shows(page, "2001:db8::7"));
  EXPECT_FALSE(Shows(page, "Empty"));
  // No proxied domain was entered, so the card leaves that heading out.
  EXPECT_FALSE(Shows(page, "Proxied Domain"));
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "dns-records");
  page.records().cubit().Close();
}

TEST_F(DnsViewTest, AModesRulesPutTheServerChipUnderTheTitleBelow600) {
  if (IsSkipped()) return;
  database::CustomRouteMode mode;
  mode.id = 1;
  mode.name = "custom";
  auto* rule = mode.dnsRules.add_rules();
  rule->set_rule_name("doh");
  rule->set_dns_server_name("my-doh");
  rule->add_domain_tags("cn");
  mode.internalDnsServers = {"my-doh"};
  int changes = 0;
  // One editor serves the views of every pass and the last one below, so `changes` counts across
  // them. The views keep a reference to it, so it is declared before them.
  dns::ModeDnsEditor editor(mode, [&](const database::CustomRouteMode&) { ++changes; });
  struct Case {
    int width;
    Gtk::Orientation orientation;
    // A window that draws its own title bar allocates its frame too: the view goes by the
    // content's width, or a 599-wide content would get the wide rules.
    bool titleBar = false;
  };
  // 599 and 600 are the two sides of the switch, each tried with and without a title bar of the
  // window's own.
  for (const Case& c :
       {Case{599, Gtk::ORIENTATION_VERTICAL}, Case{600, Gtk::ORIENTATION_HORIZONTAL},
        Case{1280, Gtk::ORIENTATION_HORIZONTAL}, Case{599, Gtk::ORIENTATION_VERTICAL, true},
        Case{600, Gtk::ORIENTATION_HORIZONTAL, true}}) {
    SCOPED_TRACE(std::to_string(c.width) + (c.titleBar ? " with a title bar" : ""));
    Gtk::Window& window = Open(c.width);
    if (c.titleBar) {
      auto* bar = Gtk::make_managed<Gtk::HeaderBar>();
      bar->set_show_close_button(true);
      // GTK wants a custom title bar set before the window is realized, hence before `Show`.
      window.set_titlebar(*bar);
    }
    ModeDnsView view(Deps(), editor, true);
    stack_->add(view, "mode");
    Show(window);
    ASSERT_TRUE(PumpUntil([&] { return testkit::Find(window, "dns-internal-add") != nullptr; }));
    Pump();
    auto& title = testkit::Get<Gtk::Expander>(window, "dns-rule-0");
    auto* box = dynamic_cast<Gtk::Box*>(title.get_label_widget());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->get_orientation(), c.orientation);
    testkit::ExpectAllNamed(window);
    if (c.width == 599 && !c.titleBar) {
      title.set_expanded(true);
      Pump();
      // This label is in the expander's body and is mapped only once the rule is expanded.
      EXPECT_TRUE(Shows(window, "Domain Set: cn"));
      ScreenshotsAtWidths(window, "dns-mode-rules");
    }
    // The view ends with this pass, while the stack stays until the next `Open` replaces it, so
    // the view is taken out while both exist.
    stack_->remove(view);
  }
  // Picking a name appends it, also when the list has it; "Hijack" comes first.
  Gtk::Window& window = Open(1280);
  ModeDnsView view(Deps(), editor, true);
  stack_->add(view, "mode");
  Show(window);
  Pump();
  // No server is stored in this test, yet entry 0 exists: "Hijack" is offered regardless of the
  // database.
  Pick(window, "dns-internal-add", "dns-internal-offer-0");
  EXPECT_EQ(editor.mode().internalDnsServers, (Strings{"my-doh", "Hijack"}));
  testkit::Click(window, "dns-rule-0-delete");
  Pump();
  EXPECT_EQ(editor.mode().dnsRules.rules_size(), 0);
  // One change for the picked name and one for the deleted rule. Building the views in the passes
  // above reported none.
  EXPECT_EQ(changes, 2);
}

// The rule form's type list stays open while the user ticks several, which land in ticking
// order; its domain panel adds a typed domain and removes a domain set; Cancel keeps the rule.
TEST_F(DnsViewTest, TheRuleFormTicksTypesWithTheListOpenAndEditsDomains) {
  if (IsSkipped()) return;
  kivo::dns::DnsServerConfig go;
  go.mutable_go_dns_server();
  go.set_name("my-doh");
  ASSERT_TRUE(database::testing::Await(loop(), repo_->addDnsServer("my-doh", go)).has_value());
  database::CustomRouteMode mode;
  mode.id = 1;
  mode.name = "custom";
  auto* rule = mode.dnsRules.add_rules();
  rule->set_rule_name("doh");
  rule->set_dns_server_name("my-doh");
  rule->add_domain_tags("cn");
  rule->add_domain_tags("ads");
  int changes = 0;
  dns::ModeDnsEditor editor(mode, [&](const database::CustomRouteMode&) { ++changes; });
  Gtk::Window& window = Open(1280);
  ModeDnsView view(Deps(), editor, true);
  stack_->add(view, "mode");
  Show(window);
  Pump();
  // The edit button is in the rule's body, so the rule is expanded first. The controls are looked
  // up afresh on each call, as the second call follows a save that may have rebuilt them.
  auto open_editor = [&] {
    testkit::Get<Gtk::Expander>(window, "dns-rule-0").set_expanded(true);
    Pump();
    testkit::Click(window, "dns-rule-0-edit");
    return PumpUntil([&] { return EditorOpen(); });
  };
  auto tick = [&](Gtk::Popover& list, const std::string& type) {
    testkit::Click(list, "dns-rule-type-" + type);
    Pump();
  };

  ASSERT_TRUE(open_editor());
  auto& types = testkit::Get<Gtk::MenuButton>(Editor(), "dns-rule-types");
  testkit::Click(types);
  Pump();
  Gtk::Popover* list = types.get_popover();
  ASSERT_NE(list, nullptr);
  // Traced: MX on, A on, MX off, AAAA on, MX on. Unticking drops MX from the front and ticking it
  // again appends it, so the saved order is A, AAAA, MX.
  for (const char* t : {"DnsType_MX", "DnsType_A", "DnsType_MX", "DnsType_AAAA", "DnsType_MX"}) {
    SCOPED_TRACE(t);
    tick(*list, t);
    EXPECT_TRUE(list->get_visible());
  }
  // Conditions are counted by kind: the three types are one, the domain sets the other.
  EXPECT_TRUE(Shows(Editor(), "Enabled conditions: 2"));
  testkit::Click(types);
  Pump();
  EXPECT_FALSE(list->get_visible());

  testkit::Get<Gtk::Expander>(Editor(), "dns-rule-domain").set_expanded(true);
  Pump();
  testkit::Type(Editor(), "dns-rule-domain-collector-domain", "example.com");
  testkit::Click(Editor(), "dns-rule-domain-collector-add");
  Pump();
  EXPECT_NE(testkit::Find(Editor(), "dns-rule-domain-0"), nullptr);
  // Set 0 is "cn"; removing it leaves "ads", which then becomes set 0 for the second round.
  testkit::PressAt(testkit::Get(Editor(), "dns-rule-domain-set-0"), 1, -1, -1, true);
  Pump();
  testkit::ExpectAllNamed(Editor());
  testkit::Click(Editor(), "dialog-save");
  ASSERT_TRUE(PumpUntil([&] { return !EditorOpen(); }));

  const kivo::dns::DnsRuleConfig& saved = editor.mode().dnsRules.rules(0);
  EXPECT_EQ(
      std::vector<int>(saved.included_types().begin(), saved.included_types().end()),
      (std::vector<int>{kivo::dns::DnsType_A, kivo::dns::DnsType_AAAA, kivo::dns::DnsType_MX}));
  ASSERT_EQ(saved.domains_size(), 1);
  EXPECT_EQ(saved.domains(0).value(), "example.com");
  EXPECT_EQ(saved.domains(0).type(), kivo::common::geo::Domain::Plain);
  EXPECT_EQ(Strings(saved.domain_tags().begin(), saved.domain_tags().end()), Strings{"ads"});
  // Several edits but one change: the form reports to the editor only on Save.
  EXPECT_EQ(changes, 1);

  // The same edits cancelled change nothing.
  const std::string before = saved.SerializeAsString();
  ASSERT_TRUE(open_editor());
  auto& again = testkit::Get<Gtk::MenuButton>(Editor(), "dns-rule-types");
  testkit::Click(again);
  Pump();
  tick(*again.get_popover(), "DnsType_TXT");
  testkit::PressAt(testkit::Get(Editor(), "dns-rule-domain-set-0"), 1, -1, -1, true);
  Pump();
  testkit::Click(Editor(), "dialog-cancel");
  ASSERT_TRUE(PumpUntil([&] { return !EditorOpen(); }));
  EXPECT_EQ(editor.mode().dnsRules.rules(0).SerializeAsString(), before);
  EXPECT_EQ(changes, 1);
}

TEST_F(DnsViewTest, ABuiltInModesRulesCannotBeEdited) {
  if (IsSkipped()) return;
  database::CustomRouteMode mode;
  mode.dnsRules.add_rules()->set_rule_name("r");
  mode.internalDnsServers = {"a"};
  // An empty callback is enough, as a read-only view makes no changes to report.
  dns::ModeDnsEditor editor(mode, {});
  Gtk::Window& window = Open(1280);
  ModeDnsView view(Deps(), editor, false);
  stack_->add(view, "mode");
  Show(window);
  Pump();
  // `Find` gives null for a missing control: the editing controls must be absent, not merely
  // disabled.
  EXPECT_EQ(testkit::Find(window, "dns-rule-add"), nullptr);
  EXPECT_EQ(testkit::Find(window, "dns-internal-add"), nullptr);
  EXPECT_EQ(testkit::Find(window, "dns-rule-0-delete"), nullptr);
  EXPECT_TRUE(Shows(window, "a"));
  testkit::ExpectAllNamed(window);
}

}  // namespace
}  // namespace corvane::dns_view
