#include "ui/l10n/l10n.h"

#include <gtest/gtest.h>

namespace corvane::l10n {
namespace {

// The tables of the areas (texts/*.tsv) end up in the one catalogue beside texts.tsv.
TEST(TextsMergeTest, EveryTableIsInTheCatalogue) {
  const AppLocalizations& en = AppLocalizations::Of(Language::en);
  const AppLocalizations& ru = AppLocalizations::Of(Language::ru);
  const AppLocalizations& zh = AppLocalizations::Of(Language::zh);
  EXPECT_EQ(en.Text(TextId::kClose), "Close");    // texts.tsv
  EXPECT_EQ(en.Text(TextId::kCancel), "Cancel");  // texts/widgets.tsv
  EXPECT_EQ(ru.Text(TextId::kSave), "Сохранить");
  EXPECT_EQ(zh.Text(TextId::kConfirm), "确认");
  EXPECT_EQ(en.Text(TextId::kDelete), "Delete");
  EXPECT_EQ(en.Text(TextId::kEdit), "Edit");
}

}  // namespace
}  // namespace corvane::l10n
