/*
 * Turns values taken from a connection into domain, CIDR or app rules, stores them through a
 * SetWriter and maps each result to an AddOutcome. Domain and address results pass through Report,
 * which picks between snack and log, while the app writes only log their failures. A domain goes
 * to tellCore only after its write succeeded, so the core does not learn of a rule the tables
 * refused. The lookups of node and handler names fall back to the text they were given.
 */
#include "ui/app/log/session_actions.h"

#include "ui/app/routing/repo/repos.h"
#include "ui/app/start_close/start_close_cubit.h"
#include "ui/common/validators.h"
#include "ui/runtime/completion.h"
#include "ui/utils/log.h"

#include <regex>

namespace corvane::log {
namespace {

using kivo::common::geo::Domain;
using runtime::Task;

// SQLite's extended code of a broken uniqueness rule.
constexpr int kUniqueViolation = 2067;

Domain MakeDomain(Domain::Type type, std::string value) {
  Domain d;
  d.set_type(type);
  d.set_value(std::move(value));
  return d;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\n\r");
  // Text made only of blanks ends here; passing npos to substr as the start would throw.
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(" \t\n\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

Task<quarl::Result<std::vector<std::string>>> RepoSetWriter::setNames(SetKind kind) {
  using Names = quarl::Result<std::vector<std::string>>;
  runtime::Completion<Names> done(loop_);
  // The first answer of the table's watch is its content now; the watch ends with this task.
  auto first = [done](const auto& rows) mutable {
    if (!rows) {
      done.Complete(quarl::Err(rows.error()));
      return;
    }
    std::vector<std::string> names;
    for (const auto& row : *rows) names.push_back(row.name);
    done.Complete(std::move(names));
  };
  // Declared outside the switch because the handle has to be held until the first answer arrives
  // at the wait below; a handle local to a case would be gone by then.
  database::WatchHandle watch;
  switch (kind) {
    case SetKind::kDomain:
      watch = sets_().getAtomicDomainSetsStream(first);
      break;
    case SetKind::kIp:
      watch = sets_().getAtomicIpSetsStream(first);
      break;
    case SetKind::kApp:
      watch = sets_().getAppSetsStream(first);
      break;
  }
  Names names = co_await done.Wait();
  co_return names;
}

Task<quarl::Result<void>> RepoSetWriter::addGeoDomain(std::string set, Domain domain) {
  return sets_().addGeoDomain(std::move(set), std::move(domain));
}

Task<quarl::Result<void>> RepoSetWriter::addCidr(std::string set, kivo::common::geo::CIDR cidr) {
  return sets_().addCidr(std::move(set), std::move(cidr));
}

Task<quarl::Result<void>> RepoSetWriter::addApp(std::string set, kivo::router::AppId app) {
  return sets_().addApp(std::move(set), std::move(app));
}

// The braces fill domainSet, ipSet and appSet in that order. Domains and addresses share one set
// name, since the kind of rule already decides which table is written.
QuickAddTargets TargetsFor(bool session_direct, const BuiltInSetNames& names) {
  if (session_direct) return {names.customProxy, names.customProxy, names.proxyApps};
  return {names.customDirect, names.customDirect, names.directApps};
}

bool OffersQuickAdd(const SessionInfo& s) { return !IsQuicRefusal(s.error); }

l10n::TextId QuestionFor(bool session_direct) {
  return session_direct ? l10n::TextId::kLogAddToProxy : l10n::TextId::kLogAddToDirect;
}

// The extended SQLite code decides, not the message. Code 2067 gives kConflict with a snack and no
// log line; another error gives kFailed with a log line and no snack.
AddOutcome SessionActions::Report(const quarl::Result<void>& r, const char* log_text) {
  if (r) return AddOutcome::kAdded;
  if (start_close::SqliteExtendedCode(r.error()) == kUniqueViolation) {
    d_.notices.snack(d_.texts.Text(l10n::TextId::kLogRuleConflict));
    return AddOutcome::kConflict;
  }
  utils::Logger().D(log_text, r.error().Message());
  return AddOutcome::kFailed;
}

// The domain test comes first, and what fails it is tried as an address. "web.test" becomes a Full
// domain; "[2001:db8::1]" is normalized to the bare address and stored as a /128; "not an address"
// fails both tests and returns kNothing before a write is tried.
Task<AddOutcome> SessionActions::addAddress(std::string set, std::string dst) {
  if (common::isDomain(dst)) {
    Domain domain = MakeDomain(Domain::Full, dst);
    quarl::Result<void> r = co_await d_.sets.addGeoDomain(set, domain);
    const AddOutcome outcome = Report(r, "add address error");
    // The callback is optional, and calling an empty std::function would throw. A conflict does
    // not tell the core again, because the set already holds the rule.
    if (outcome == AddOutcome::kAdded && d_.tellCore) d_.tellCore(set, domain);
    co_return outcome;
  }
  const std::string ip = common::normalizeIp(dst);
  if (!common::isValidIp(ip)) co_return AddOutcome::kNothing;
  auto cidr = common::ipToCidr(ip);
  if (!cidr) co_return AddOutcome::kNothing;
  quarl::Result<void> r = co_await d_.sets.addCidr(set, *cidr);
  co_return Report(r, "add address error");
}

Task<AddOutcome> SessionActions::addRootDomain(std::string set, std::string domain) {
  Domain d = MakeDomain(Domain::RootDomain, domain);
  quarl::Result<void> r = co_await d_.sets.addGeoDomain(set, d);
  const AddOutcome outcome = Report(r, "add root domain error");
  if (outcome == AddOutcome::kAdded && d_.tellCore) d_.tellCore(set, d);
  co_return outcome;
}

Task<int> SessionActions::addDomains(std::string set, std::string text, bool trim) {
  int stored = 0;
  size_t start = 0;
  // With `<=` the empty piece after a trailing comma gets its own pass, and setting start past the
  // size ends the loop. "a.example,b.example" has 19 characters: the comma at 9 moves start to 10,
  // then no comma is found and start becomes 20.
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    std::string piece =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? text.size() + 1 : comma + 1;
    if (trim) piece = Trim(piece);
    // Pieces that are no domain name are skipped without a log line or a snack. Untrimmed, "
    // d.example" is dropped for its leading blank.
    if (!common::isDomain(piece)) continue;
    Domain d = MakeDomain(Domain::RootDomain, piece);
    quarl::Result<void> r = co_await d_.sets.addGeoDomain(set, d);
    // One refused piece does not stop the rest, and it is left out of the count. Each conflict
    // shows its own snack, so a list with three known domains shows three.
    if (Report(r, "add root domain error") != AddOutcome::kAdded) continue;
    ++stored;
    if (d_.tellCore) d_.tellCore(set, d);
  }
  co_return stored;
}

Task<AddOutcome> SessionActions::addExactApp(std::string set, std::string app_id) {
  kivo::router::AppId app;
  app.set_type(kivo::router::AppId::Exact);
  app.set_value(std::move(app_id));
  quarl::Result<void> r = co_await d_.sets.addApp(set, app);
  if (!r) {
    utils::Logger().D("add exact app id error", r.error().Message());
    co_return AddOutcome::kFailed;
  }
  co_return AddOutcome::kAdded;
}

Task<AddOutcome> SessionActions::addAppKeyword(std::string set, std::string app_name) {
  kivo::router::AppId app;
  app.set_type(kivo::router::AppId::Keyword);
  app.set_value(std::move(app_name));
  quarl::Result<void> r = co_await d_.sets.addApp(set, app);
  if (!r) {
    utils::Logger().D("add app name error", r.error().Message());
    co_return AddOutcome::kFailed;
  }
  co_return AddOutcome::kAdded;
}

namespace {

// Accepts plain digits only, with no sign or blank, and turns "12" into 1 and then 1 * 10 + 2 =
// 12. The limit of 18 digits stands in for an overflow check: the largest such number,
// 999999999999999999, still fits in int64_t.
std::optional<int64_t> DecimalId(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

Task<std::string> SessionActions::nodeName(std::string tag,
                                           std::optional<std::string> handler_name) {
  static const std::string kLanding = "\U0001F6EC";
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  const bool landing = handler_name && handler_name->rfind(kLanding, 0) == 0;
  if (handler_name && !landing) co_return *handler_name;
  if (!d_.nodeById) co_return tag;
  // A marked name takes this branch even if its tag has no dash; the loop then runs once and
  // returns the single node's name.
  if (landing || tag.find('-') != std::string::npos) {
    std::string joined;
    size_t start = 0;
    while (true) {
      const size_t dash = tag.find('-', start);
      // For the last piece dash is npos, and the huge count that results is cut by substr to the
      // end of the tag. "12-34-56" gives 12 from 0 to 2, 34 from 3 to 5 and 56 from 6 on.
      const std::optional<int64_t> id = DecimalId(tag.substr(start, dash - start));
      // One piece that is no number, an empty one included, drops the names joined so far, so the
      // row shows either the full chain or the raw tag.
      if (!id) co_return tag;
      const std::optional<std::string> name = co_await d_.nodeById(*id);
      if (!name) co_return tag;
      if (!joined.empty()) joined += " → ";
      joined += *name;
      if (dash == std::string::npos) break;
      start = dash + 1;
    }
    co_return joined;
  }
  const std::optional<int64_t> id = DecimalId(tag);
  if (!id) co_return tag;
  const std::optional<std::string> name = co_await d_.nodeById(*id);
  co_return name.value_or(tag);
}

// An empty list stands for both a failed read and a table without sets; the caller cannot tell
// them apart.
Task<std::vector<std::string>> SessionActions::setNames(SetKind kind) {
  quarl::Result<std::vector<std::string>> names = co_await d_.sets.setNames(kind);
  if (!names) {
    utils::Logger().D("read sets error: " + names.error().Message());
    co_return std::vector<std::string>{};
  }
  co_return std::move(*names);
}

Task<std::string> SessionActions::formatRejectReason(std::string reason) {
  static const std::regex kIpv6(R"(^handler not support ipv6:\s*(\d+)$)");
  std::smatch m;
  // The whole text has to match, so "handler not support ipv6: 12 extra" comes back untouched.
  // Blanks after the colon are optional, and the answer is rebuilt with exactly one.
  if (!std::regex_match(reason, m, kIpv6) || !d_.handlerName) co_return reason;
  const std::string id = m[1].str();
  std::string name = co_await d_.handlerName(id);
  co_return "handler not support ipv6: " + name;
}

}  // namespace corvane::log
