/*
 * Checks how members are named, what they are found able to do, and in which order lists start,
 * roll back and close. Small fake components write each call into a journal owned by the test, and
 * a log capture collects the lines written meanwhile, so most tests compare both sequences with
 * the expected ones. The later tests run the same fakes through a component list, with wrapped
 * errors, a list inside a list and a member that grows its own list.
 */
#include "common/lifecycle.h"

#include "common/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quarl::common {
namespace {

using ::testing::ElementsAre;

// Records start and close calls in one shared journal.
struct Journal {
  std::vector<std::string> calls;
};

// Notes the call before returning the error it was built with, so a failing call still shows in
// the journal. The journal is borrowed and must outlive the node.
class Node : public Runnable {
 public:
  Node(std::string name, Journal* j, Error start_err = {}, Error close_err = {})
      : name_(std::move(name)), j_(j), start_err_(start_err), close_err_(close_err) {}
  Error Start() override {
    j_->calls.push_back("start " + name_);
    return start_err_;
  }
  Error Close() override {
    j_->calls.push_back("close " + name_);
    return close_err_;
  }

 private:
  std::string name_;
  Journal* j_;
  Error start_err_, close_err_;
};

// Only closes, through the interface.
class CloseOnly : public Closable {
 public:
  explicit CloseOnly(Journal* j) : j_(j) {}
  Error Close() override {
    j_->calls.push_back("close only");
    return {};
  }

 private:
  Journal* j_;
};

// Has the operations without deriving from the interfaces.
struct Plain {
  Journal* j;
  Error Start() {
    j->calls.push_back("start plain");
    return {};
  }
  Error Close() {
    j->calls.push_back("close plain");
    return {};
  }
};

// Brings its own name, which a member uses in place of the demangled type, and can close but not
// start.
struct Named {
  std::string TypeName() const { return "my.Named"; }
  Error Close() { return {}; }
};

struct Inert {};

// Takes the message out of each captured line, in order. It parses the lines, so the capture has
// to render JSON.
std::vector<std::string> Messages(const log::Capture& cap) {
  std::vector<std::string> out;
  for (const auto& l : cap.Lines()) out.push_back(nlohmann::json::parse(l)["message"]);
  return out;
}

TEST(Lifecycle, TypeNamesAreDemangledDynamicTypes) {
  Journal j;
  // Held through a base pointer, so the expected name can only come from the type of the object
  // itself.
  std::shared_ptr<Runnable> base = std::make_shared<Node>("a", &j);
  EXPECT_EQ(Member(base).TypeName(), "quarl::common::(anonymous namespace)::Node");
  EXPECT_EQ(Member(std::make_shared<Named>()).TypeName(), "my.Named");
  EXPECT_EQ(Member(std::make_shared<Inert>()).TypeName(),
            "quarl::common::(anonymous namespace)::Inert");
  // The cast gives the constructor template a pointer type to deduce; a bare nullptr has none.
  EXPECT_EQ(Member(static_cast<Node*>(nullptr)).TypeName(), "<nil>");
}

TEST(Lifecycle, CapabilitiesAreDetected) {
  Journal j;
  struct Case {
    Member m;
    bool start, close;
  } cases[] = {
      {Member(std::make_shared<Node>("n", &j)), true, true},
      {Member(std::make_shared<CloseOnly>(&j)), false, true},
      {Member(std::make_shared<Plain>(Plain{&j})), true, true},
      {Member(std::make_shared<Inert>()), false, false},
      // Seen through an interface it does not name, the object still shows all it can do.
      {Member(std::static_pointer_cast<Closable>(std::make_shared<Node>("n", &j))), true, true},
      {Member(static_cast<Node*>(nullptr)), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.m.CanStart(), c.start) << c.m.TypeName();
    EXPECT_EQ(c.m.CanClose(), c.close) << c.m.TypeName();
  }
}

TEST(Lifecycle, StartAllStartsInOrderAndLogs) {
  log::Capture cap;
  Journal j;
  auto a = std::make_shared<Node>("a", &j);
  auto b = std::make_shared<Plain>(Plain{&j});
  // The inert object in the middle is skipped: it leaves neither a journal entry nor a log line.
  EXPECT_FALSE(StartAll({a, std::make_shared<Inert>(), b}));
  EXPECT_THAT(j.calls, ElementsAre("start a", "start plain"));
  EXPECT_THAT(Messages(cap), ElementsAre("starting quarl::common::(anonymous namespace)::Node",
                                         "started quarl::common::(anonymous namespace)::Node",
                                         "starting quarl::common::(anonymous namespace)::Plain",
                                         "started quarl::common::(anonymous namespace)::Plain"));
  for (const auto& l : cap.Lines()) EXPECT_EQ(nlohmann::json::parse(l)["level"], "info");
}

TEST(Lifecycle, StartFailureClosesThoseBeforeItForward) {
  struct Case {
    const char* name;
    Error close_err;
    std::string want;
  } cases[] = {
      {"close ok", {}, "boom"},
      {"close fails", errors::New("stuck"), "boom\nstuck"},
  };
  Error boom = errors::New("boom");
  for (const auto& c : cases) {
    Journal j;
    auto a = std::make_shared<Node>("a", &j);
    auto b = std::make_shared<Node>("b", &j, Error(), c.close_err);
    auto f = std::make_shared<Node>("f", &j, boom);
    auto after = std::make_shared<Node>("after", &j);
    Error err = StartAll({a, b, f, after});
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_TRUE(errors::Is(err, boom)) << c.name;
    // The failure comes at index 2, so a and b are closed first to last, f is not closed, and the
    // fourth node is never touched.
    EXPECT_THAT(j.calls, ElementsAre("start a", "start b", "start f", "close a", "close b"))
        << c.name;
  }
}

TEST(Lifecycle, CloseAllClosesEveryOneAndJoinsErrors) {
  log::Capture cap;
  Journal j;
  Error e1 = errors::New("e1"), e2 = errors::New("e2");
  auto a = std::make_shared<Node>("a", &j, Error(), e1);
  auto c = std::make_shared<CloseOnly>(&j);
  auto b = std::make_shared<Node>("b", &j, Error(), e2);
  // The error from a does not end the pass: the ones after it are still closed, and both errors
  // come back in list order.
  Error err = CloseAll({a, std::make_shared<Inert>(), c, b});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "e1\ne2");
  EXPECT_TRUE(errors::Is(err, e1));
  EXPECT_TRUE(errors::Is(err, e2));
  EXPECT_THAT(j.calls, ElementsAre("close a", "close only", "close b"));
  EXPECT_THAT(Messages(cap),
              ElementsAre("closing quarl::common::(anonymous namespace)::Node",
                          "closed quarl::common::(anonymous namespace)::Node, err: e1",
                          "closing quarl::common::(anonymous namespace)::CloseOnly",
                          "closed quarl::common::(anonymous namespace)::CloseOnly, err: <nil>",
                          "closing quarl::common::(anonymous namespace)::Node",
                          "closed quarl::common::(anonymous namespace)::Node, err: e2"));
  EXPECT_FALSE(CloseAll({c}));
  // An empty list is a success, not an error.
  EXPECT_FALSE(CloseAll(std::span<const Member>()));
}

TEST(Components, StartAndCloseWrapAndLog) {
  log::Capture cap;
  Journal j;
  Components cs;
  cs.AddComponent(std::make_shared<Node>("a", &j));
  Node b("b", &j);
  cs.AddComponent(&b);  // not owned
  EXPECT_EQ(cs.Size(), 2u);
  EXPECT_FALSE(cs.Start());
  EXPECT_FALSE(cs.Close());
  EXPECT_THAT(j.calls, ElementsAre("start a", "start b", "close a", "close b"));
  auto msgs = Messages(cap);
  // Starting gives two lines for each of the two members and then "started", which makes 5.
  // Closing gives "closing", two lines for each member and "closed", which makes 6.
  ASSERT_EQ(msgs.size(), 11u);
  EXPECT_EQ(msgs[4], "started");
  EXPECT_EQ(msgs[5], "closing");
  EXPECT_EQ(msgs[10], "closed");
  EXPECT_EQ(nlohmann::json::parse(cap.Lines()[4])["level"], "debug");
}

TEST(Components, FailuresAreWrapped) {
  log::Capture cap;
  Journal j;
  Error start_err = errors::New("no tun"), close_err = errors::New("busy");
  Components cs;
  cs.AddComponent(std::make_shared<Node>("a", &j, Error(), close_err));
  cs.AddComponent(std::make_shared<Node>("b", &j, start_err));
  // The second node fails to start, so the first is closed again and its close error joins the
  // start error on a line of its own.
  Error err = cs.Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to start components: no tun\nbusy");
  EXPECT_TRUE(errors::Is(err, start_err));
  EXPECT_TRUE(errors::Is(err, close_err));
  // The list does not remember what was started or closed, so this closes both nodes, the first
  // one a second time. Only that one has a close error, hence the single "busy".
  err = cs.Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to close components: busy");
  EXPECT_TRUE(errors::Is(err, close_err));
  auto msgs = Messages(cap);
  // Both operations return before their last debug line when they fail.
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "started"), 0);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "closed"), 0);
}

TEST(Components, NestedListsAndMembersThatAddMembers) {
  Journal j;
  auto inner = std::make_shared<Components>();
  inner->AddComponent(std::make_shared<Node>("in", &j));
  Components outer;
  outer.AddComponent(std::make_shared<Node>("out", &j));
  // The inner list counts as one member here, and starting it runs through its own members in
  // turn.
  outer.AddComponent(inner);
  // A member that adds to its own list while the list starts must not deadlock.
  struct Adder {
    Components* list;
    Journal* j;
    Error Start() {
      list->AddComponent(std::make_shared<Node>("late", j));
      return {};
    }
  };
  // Has Start without deriving from an interface and has no Close, so it adds no entry of its own
  // when the list closes.
  outer.AddComponent(std::make_shared<Adder>(Adder{&outer, &j}));
  EXPECT_FALSE(outer.Start());
  EXPECT_FALSE(outer.Close());
  // The late node joins after the start pass took its copy of the list, so it is not started.
  // Closing takes a new copy that includes it, and it comes last.
  EXPECT_THAT(j.calls, ElementsAre("start out", "start in", "close out", "close in", "close late"));
}

}  // namespace
}  // namespace quarl::common
