#include "ui/widgets/handler_picker/domain_type.h"

namespace corvane::handler_picker {

using kivo::common::geo::Domain;

std::string domainTypeToLocalString(Domain::Type type, const l10n::AppLocalizations& l10n) {
  switch (type) {
    case Domain::Full:
      return std::string(l10n.Pick("Exact", "Точное совпадение", "完整匹配"));
    case Domain::RootDomain:
      return std::string(l10n.Pick("Root Domain", "Корневой домен", "根域名"));
    case Domain::Plain:
      return std::string(l10n.Pick("Keyword", "Ключевое слово", "关键词"));
    case Domain::Regex:
      return std::string(l10n.Pick("Regular Expression", "Регулярное выражение", "正则表达式"));
    default:
      break;
  }
  return "Unknown";
}

}  // namespace corvane::handler_picker
