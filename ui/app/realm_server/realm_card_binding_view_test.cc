// The home card over the notifier: it reads "Registered"/"Registering…" and the peer count from
// the status the notifier keeps, and goes back to waiting at a disconnect.

#include "ui/app/realm_server/realm_card_binding_view.h"

#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <memory>
#include <string>
#include <vector>

namespace corvane::realm_server {
namespace {

namespace gs = kivo::grpcservice;
using Stream = grpc_bridge::ServerStream<gs::RealmServerStatus>;

// The core's side, scripted: the test moves the status and pushes realm statuses.
class ScriptedCore final : public RealmStatusCore {
 public:
  runtime::BehaviorSubject<tm::QuarlStatus>& statusStream() override { return status_; }
  tm::QuarlStatus status() const override { return *status_.Value(); }
  runtime::Task<quarl::Result<RealmStatusStream>> realmStatusStream() override {
    auto [stream, link] = Stream::Scripted();
    link_ = link;
    co_return std::move(stream);
  }
  void Push(bool active, int peers) {
    gs::RealmServerStatus s;
    s.set_active(active);
    s.set_peers(peers);
    s.add_public_addresses("203.0.113.9:443");
    if (link_) Stream::Push(*link_, s);
  }
  runtime::BehaviorSubject<tm::QuarlStatus> status_{tm::QuarlStatus::disconnected};
  std::shared_ptr<Stream::Link> link_;
};

class RealmCardBindingTest : public testkit::DisplayTest {};

bool HasLabel(Gtk::Widget& root, const std::string& text) {
  for (Gtk::Widget* w : testkit::Descendants(root)) {
    auto* label = dynamic_cast<Gtk::Label*>(w);
    if (label != nullptr && label->get_mapped() && label->get_text() == text) return true;
  }
  return false;
}

TEST_F(RealmCardBindingTest, TheCardReadsTheNotifiersStatus) {
  if (IsSkipped()) return;
  runtime::FakeLoop loop;
  auto store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs(*store);
  prefs.setRealmServerEnabled(true);
  ScriptedCore core;
  RealmServerStatusNotifier notifier(loop, core, prefs);

  Gtk::Window& window = Window(400, 300);
  auto card = std::make_unique<cards::RealmServerCardView>(testkit::En());
  FollowRealmStatus(*card, notifier);
  window.add(*card);
  Show(window);

  struct Row {
    const char* name;
    std::function<void()> act;
    std::string state;       // the state line; empty: waiting for the first status
    std::string peers;       // a label that must show; empty: none checked
  };
  const std::vector<Row> rows = {
      {"enabled, before the first status", [] {}, "", ""},
      {"connected, registering", [&] {
         core.status_.Add(tm::QuarlStatus::connected);
         loop.RunUntilIdle();
         core.Push(false, 0);
       }, "Registering…", ""},
      {"registered with one peer", [&] { core.Push(true, 1); }, "Registered", "1 peer"},
      {"registered with three peers", [&] { core.Push(true, 3); }, "Registered", "3 peers"},
      {"disconnected", [&] { core.status_.Add(tm::QuarlStatus::disconnected); }, "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    r.act();
    loop.RunUntilIdle();
    testkit::Settle(window);
    EXPECT_TRUE(card->get_visible());
    EXPECT_EQ(card->StateText(), r.state);
    if (!r.peers.empty()) {
      EXPECT_TRUE(HasLabel(*card, r.peers));
    }
  }

  // A card that is gone hears nothing more.
  window.remove();
  card.reset();
  core.status_.Add(tm::QuarlStatus::connected);
  loop.RunUntilIdle();
  core.Push(true, 2);
  loop.RunUntilIdle();
  EXPECT_EQ(notifier.status()->peers(), 2);
}

}  // namespace
}  // namespace corvane::realm_server
