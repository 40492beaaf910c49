// The routing-mode, inbound-mode and proxy selector cards on a display, over stand-in holders:
// what a tap asks for, the built-in modes' tooltips, and the selector card taking no space while
// the mode in force does not use it.

#include "ui/app/home/cards/mode_cards_view.h"

#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::cards {
namespace {

using proxy_selector::ProxySelectorState;

// Holders whose states the test sets.
class FakeSelectorState : public runtime::Cubit<ProxySelectorState> {
 public:
  using Cubit::Cubit;
  void Set(ProxySelectorState s) { Emit(std::move(s)); }
};
class FakeInboundState : public runtime::Cubit<tm::InboundMode> {
 public:
  using Cubit::Cubit;
  void Set(tm::InboundMode m) { Emit(m); }
};

// A part the selector card owns; says when it goes.
class CountedPart : public Gtk::Label {
 public:
  // The count is a reference to an int of the test, so that int has to be declared before whatever
  // owns the part: the destructor still writes to it. One part built and destroyed takes it from 0
  // to 1 and back to 0.
  CountedPart(const std::string& text, int& alive) : Gtk::Label(text), alive_(alive) { ++alive_; }
  ~CountedPart() override { --alive_; }

 private:
  int& alive_;
};

// Fills just the two fields the tests rely on: the id ends up in the chip's widget name (id 2
// gives home-route-mode-2), and the name is compared with the mode in force and decides the
// tooltip.
database::CustomRouteMode Mode(int64_t id, std::string name) {
  database::CustomRouteMode m;
  m.id = id;
  m.name = std::move(name);
  return m;
}

// Either argument may be absent, for a state in which that value is not known. An absent selector
// flag is a different input from false, and the selector card is tested with both.
ProxySelectorState InForce(std::optional<std::string> mode, std::optional<bool> selector) {
  ProxySelectorState s;
  s.routeMode = std::move(mode);
  s.showProxySelector = selector;
  return s;
}

// Takes the place of the stored modes and of whatever switches them: the route card's listener is
// kept for the test to call, and a choice is only written to chosen. Nothing feeds a choice back
// into the holder, so a test must call Set itself to bring another mode into force.
class ModeCardsViewTest : public testkit::DisplayTest {
 protected:
  std::unique_ptr<RouteCardView> MakeRoute(FakeSelectorState& state,
                                           const l10n::AppLocalizations& texts) {
    return std::make_unique<RouteCardView>(
        RouteCardDeps{state, texts,
                      [this](repo::Listener<RouteModes> l) {
                        // The handle returned is an empty one, so a list arrives just when a test
                        // calls the stored listener. The tests do that while the card is still
                        // alive.
                        modes_listener = std::move(l);
                        return database::WatchHandle();
                      },
                      [this](database::CustomRouteMode m) { chosen.push_back(m.name); }});
  }
  static std::optional<std::string> Tooltip(Gtk::Widget& root, const std::string& name) {
    auto& chip = testkit::Get<widgets::ChoiceChip>(root, name);
    // Nullopt means that the chip has no tooltip at all, which keeps that case apart from a
    // tooltip with an empty text.
    if (!chip.get_has_tooltip()) return std::nullopt;
    return std::string(chip.get_tooltip_text());
  }

  repo::Listener<RouteModes> modes_listener;
  std::vector<std::string> chosen;
};

TEST_F(ModeCardsViewTest, RouteChipsFollowTheStoredModesAndAskOnlyForAnotherMode) {
  if (IsSkipped()) return;
  FakeSelectorState state(loop(), InForce("Proxy All", true));
  Gtk::Window& window = Window(400, 300);
  // Declared after the holder, so the card is destroyed first and the state it refers to is still
  // there.
  auto card = MakeRoute(state, testkit::En());
  window.add(*card);
  Show(window);
  // The constructor has to subscribe by itself. The calls below need a listener, so the test stops
  // here if there is none.
  ASSERT_TRUE(modes_listener);
  EXPECT_TRUE(card->Modes().empty());

  // The mode in force was known before the list came. Its name matches id 1, so that chip has to
  // come up selected without a further change of state. "Mine" is not a built-in name and gets no
  // tooltip.
  modes_listener(RouteModes{Mode(1, "Proxy All"), Mode(2, "Mine")});
  testkit::PumpToIdle();
  ASSERT_EQ(card->Modes().size(), 2u);
  EXPECT_TRUE(testkit::Get<widgets::ChoiceChip>(window, "home-route-mode-1").Selected());
  EXPECT_FALSE(testkit::Get<widgets::ChoiceChip>(window, "home-route-mode-2").Selected());
  EXPECT_EQ(Tooltip(window, "home-route-mode-1"), "All non-private domains/IPs go proxy");
  EXPECT_EQ(Tooltip(window, "home-route-mode-2"), std::nullopt);

  // The mode in force asks for nothing and stays selected; another one is asked for, and the
  // chips show it only once the holder says so.
  testkit::Click(window, "home-route-mode-1");
  EXPECT_TRUE(chosen.empty());
  EXPECT_TRUE(testkit::Get<widgets::ChoiceChip>(window, "home-route-mode-1").Selected());
  testkit::Click(window, "home-route-mode-2");
  EXPECT_EQ(chosen, std::vector<std::string>{"Mine"});
  EXPECT_FALSE(testkit::Get<widgets::ChoiceChip>(window, "home-route-mode-2").Selected());
  // Nothing is pumped between this and the checks: the chips have to follow the holder before Set
  // returns.
  state.Set(InForce("Mine", true));
  EXPECT_TRUE(testkit::Get<widgets::ChoiceChip>(window, "home-route-mode-2").Selected());
  EXPECT_FALSE(testkit::Get<widgets::ChoiceChip>(window, "home-route-mode-1").Selected());

  // A failed or empty read keeps the chips; a new list replaces them.
  modes_listener(RouteModes{});
  // The size is checked after both calls, so neither the empty list nor the error may have cleared
  // the two modes.
  modes_listener(tl::unexpected(quarl::errors::New("database is locked")));
  EXPECT_EQ(card->Modes().size(), 2u);
  modes_listener(RouteModes{Mode(3, "GFW")});
  testkit::PumpToIdle();
  ASSERT_EQ(card->Modes().size(), 1u);
  EXPECT_EQ(testkit::Find(window, "home-route-mode-1"), nullptr);
  EXPECT_NE(Tooltip(window, "home-route-mode-3"), std::nullopt);
  testkit::ExpectAllNamed(window);
}

TEST_F(ModeCardsViewTest, ABuiltInNameOfAnotherLanguageHasNoTooltip) {
  if (IsSkipped()) return;
  FakeSelectorState state(loop(), InForce(std::nullopt, true));
  Gtk::Window& window = Window(400, 300);
  auto card = MakeRoute(state, l10n::AppLocalizations::Of(l10n::Language::zh));
  window.add(*card);
  Show(window);
  // Built-in names are matched in the language of the card's texts: under the Chinese ones the
  // English name counts as a user's own mode.
  modes_listener(RouteModes{Mode(1, "Proxy All"), Mode(2, "全局")});
  testkit::PumpToIdle();
  EXPECT_EQ(Tooltip(window, "home-route-mode-1"), std::nullopt);
  EXPECT_EQ(Tooltip(window, "home-route-mode-2"), "所有非私有域名/IP走代理");
  // With no mode known yet every chip asks.
  testkit::Click(window, "home-route-mode-2");
  EXPECT_EQ(chosen, std::vector<std::string>{"全局"});
}

TEST_F(ModeCardsViewTest, InboundChipsSetTheirModeEvenWhenSelected) {
  if (IsSkipped()) return;
  FakeInboundState state(loop(), tm::InboundMode::tun);
  std::vector<tm::InboundMode> set;
  Gtk::Window& window = Window(400, 300);
  // The callback only records. The holder stays at tun through both clicks, which is why tun is
  // still the selected chip after System Proxy was tapped.
  InboundCardView card(state, testkit::En(), [&](tm::InboundMode m) { set.push_back(m); });
  window.add(card);
  Show(window);
  auto& tun = testkit::Get<widgets::ChoiceChip>(window, "home-inbound-tun");
  auto& proxy = testkit::Get<widgets::ChoiceChip>(window, "home-inbound-system-proxy");
  EXPECT_EQ(tun.Label(), "TUN");
  EXPECT_EQ(proxy.Label(), "System Proxy");
  EXPECT_TRUE(tun.Selected());
  // Unlike a route chip, the selected chip passes its tap on too, so two clicks give two entries,
  // in click order.
  testkit::Click(tun);
  testkit::Click(proxy);
  EXPECT_EQ(set,
            (std::vector<tm::InboundMode>{tm::InboundMode::tun, tm::InboundMode::systemProxy}));
  EXPECT_TRUE(tun.Selected());
  state.Set(tm::InboundMode::systemProxy);
  EXPECT_FALSE(tun.Selected());
  EXPECT_TRUE(proxy.Selected());
  // A mode this card does not offer selects neither chip.
  state.Set(tm::InboundMode::wfp);
  EXPECT_FALSE(tun.Selected());
  EXPECT_FALSE(proxy.Selected());
  testkit::ExpectAllNamed(window);
}

TEST_F(ModeCardsViewTest, TheSelectorCardTakesNoSpaceUnlessTheModeUsesTheSelector) {
  if (IsSkipped()) return;
  FakeSelectorState state(loop(), InForce(std::nullopt, std::nullopt));
  int alive = 0, made = 0;
  Gtk::Window& window = Window(400, 300);
  Gtk::Box column(Gtk::ORIENTATION_VERTICAL, 0);
  Gtk::Button above("above"), below("below");
  widgets::Name(above, "above");
  widgets::Name(below, "below");
  // in_use is not packed into controls, so the card has to place it itself. Both parts count in
  // alive: 2 while the card shows and 0 once it hides means that hiding destroys the two of them,
  // the loose one included.
  ProxySelectorCardView card(state, testkit::En(), [&] {
    ++made;
    auto controls = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
    auto* in_use = Gtk::make_managed<CountedPart>("in use", alive);
    controls->pack_start(*Gtk::make_managed<CountedPart>("controls", alive), Gtk::PACK_SHRINK);
    return ProxySelectorParts{std::move(controls), in_use};
  });
  column.pack_start(above, Gtk::PACK_SHRINK);
  column.pack_start(card, Gtk::PACK_SHRINK);
  column.pack_start(below, Gtk::PACK_SHRINK);
  window.add(column);
  Show(window);
  // The column has no spacing, so what lies between the buttons is the height the card takes. With
  // "above" at y 0 and 34 high, "below" at y 34 gives 0 and at y 100 gives 66. Settle comes first
  // because the allocations are out of date until layout has run.
  auto gap = [&] {
    testkit::Settle(window);
    return below.get_allocation().get_y() -
           (above.get_allocation().get_y() + above.get_allocation().get_height());
  };
  struct Step {
    std::optional<bool> selector;
    bool shown;
  };
  // Absent, false, true, true again (the parts stay), false, true (made anew).
  const Step steps[] = {{std::nullopt, false}, {false, false}, {true, true},
                        {true, true},          {false, false}, {true, true}};
  // alive cannot tell kept parts from rebuilt ones, as both leave it at 2; the number of calls
  // can. It stays at 1 for the second true in a row and reaches 2 only after a false in between.
  const int made_after[] = {0, 0, 1, 1, 1, 2};
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    state.Set(InForce("Proxy All", steps[i].selector));
    EXPECT_EQ(card.Shown(), steps[i].shown);
    EXPECT_EQ(alive, steps[i].shown ? 2 : 0);
    EXPECT_EQ(made, made_after[i]);
    if (steps[i].shown) {
      EXPECT_GT(gap(), 30);
    } else {
      // Exactly 0, so even a leftover margin of the hidden card would show up here.
      EXPECT_EQ(gap(), 0);
    }
  }
  testkit::ExpectAllNamed(window);
}

TEST_F(ModeCardsViewTest, TheThreeCardsTakeEveryWidth) {
  if (IsSkipped()) return;
  FakeSelectorState selector(loop(), InForce("Proxy All", true));
  FakeInboundState inbound(loop(), tm::InboundMode::systemProxy);
  int alive = 0;
  Gtk::Window& window = Window(1280, 720);
  Gtk::Box column(Gtk::ORIENTATION_VERTICAL, 0);
  column.set_border_width(16);
  auto route = MakeRoute(selector, testkit::En());
  InboundCardView in(inbound, testkit::En(), [](tm::InboundMode) {});
  ProxySelectorCardView proxy(selector, testkit::En(), [&] {
    // Covers a maker that returns controls alone, with inUse null.
    return ProxySelectorParts{std::make_unique<CountedPart>("Node Selection", alive), nullptr};
  });
  column.pack_start(*route, Gtk::PACK_SHRINK);
  column.pack_start(in, Gtk::PACK_SHRINK);
  column.pack_start(proxy, Gtk::PACK_SHRINK);
  window.add(column);
  Show(window);
  // The modes come in after the window is shown; the pump that follows lets the new chips settle
  // before the names are checked and the pictures taken.
  modes_listener(RouteModes{Mode(1, "GFW"), Mode(2, "CN"), Mode(3, "Proxy All"),
                            Mode(4, "Russia Blocked"), Mode(5, "Russia Blocked(All)"),
                            Mode(6, "Direct"), Mode(7, "Mine")});
  testkit::PumpToIdle();
  testkit::ExpectAllNamed(window);
  EXPECT_EQ(ScreenshotsAtWidths(window, "home-mode-cards").size(), 4u);
}

}  // namespace
}  // namespace corvane::cards
