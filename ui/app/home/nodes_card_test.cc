// The nodes card's choice of form and the node page's row of a core tag.

#include "ui/app/home/nodes_card.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::home {
namespace {

// An unknown or false selector outranks both other flags, and active nodes outrank manual
// selection, so the first two cases give none although both flags are true.
TEST(NodesCardTest, TheFormFollowsTheSelectorTheActiveNodesAndTheSelectionMode) {
  struct Case {
    std::optional<bool> selector;
    bool active;
    bool manual;
    NodesCardForm form;
  };
  const Case cases[] = {
      {std::nullopt, true, true, NodesCardForm::none}, {false, true, true, NodesCardForm::none},
      {true, false, false, NodesCardForm::none},       {true, false, true, NodesCardForm::current},
      {true, true, true, NodesCardForm::active},       {true, true, false, NodesCardForm::active},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NodesCardFormFor(c.selector, c.active, c.manual), c.form)
        << c.selector.value_or(false) << c.active << c.manual;
  }
}

TEST(NodesCardTest, TheNodePageRowOfATag) {
  struct Case {
    std::string tag;
    std::optional<int64_t> id;
  };
  // The text after the last "-" decides: "a-b-7" gives 7 and "x--3" gives 3, not -3. "42-relay"
  // fails on its letters, "x-" on having no digits, and the long run of nines on overflowing
  // int64_t.
  const Case cases[] = {
      {"42", 42},
      {"relay-42", 42},
      {"a-b-7", 7},
      {"42-relay", std::nullopt},
      {"direct", std::nullopt},
      {"", std::nullopt},
      {"x-", std::nullopt},
      {"x-0", std::nullopt},
      {"x--3", 3},
      {"x-99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(NodePageIdOfTag(c.tag), c.id) << c.tag;
}

}  // namespace
}  // namespace corvane::home
