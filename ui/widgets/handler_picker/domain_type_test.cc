// Display names of the domain match types in each language, and of a value outside them.

#include "ui/widgets/handler_picker/domain_type.h"

#include <gtest/gtest.h>

namespace corvane::handler_picker {
namespace {

using kivo::common::geo::Domain;
using l10n::AppLocalizations;
using l10n::Language;

TEST(DomainTypeTest, NamesInEachLanguage) {
  const AppLocalizations& en = AppLocalizations::Of(Language::en);
  EXPECT_EQ(domainTypeToLocalString(Domain::Full, en), "Exact");
  EXPECT_EQ(domainTypeToLocalString(Domain::RootDomain, en), "Root Domain");
  EXPECT_EQ(domainTypeToLocalString(Domain::Plain, en), "Keyword");
  EXPECT_EQ(domainTypeToLocalString(Domain::Regex, en), "Regular Expression");
  EXPECT_EQ(domainTypeToLocalString(Domain::Full, AppLocalizations::Of(Language::zh)), "完整匹配");
  for (Language l : l10n::kLanguages) {
    EXPECT_EQ(domainTypeToLocalString(static_cast<Domain::Type>(9), AppLocalizations::Of(l)),
              "Unknown");
  }
}

}  // namespace
}  // namespace corvane::handler_picker
