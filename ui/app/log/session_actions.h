#pragma once

// What the details of a session or a refusal can do: put what the connection revealed into the
// rule sets with one press (into the built-in set of the opposite route) or into a chosen set,
// and tell a running core of new domains at once. A uniqueness conflict of the sets' tables is
// shown as a snack; other failures are logged.

#include "kivo/common/geo/geo.pb.h"
#include "kivo/router/router.pb.h"
#include "ui/app/log/log_entries.h"
#include "ui/common/notices.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/task.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::repo {
class SetRepo;
}

namespace corvane::log {

// What a value can be added to through a set picker.
enum class SetKind { kDomain, kIp, kApp };

// The writes of the quick additions, and the names of the sets the pickers offer.
class SetWriter {
 public:
  virtual ~SetWriter() = default;
  // The atomic domain sets, the atomic IP sets or the app sets, by name.
  virtual runtime::Task<quarl::Result<std::vector<std::string>>> setNames(SetKind kind) = 0;
  virtual runtime::Task<quarl::Result<void>> addGeoDomain(std::string set,
                                                          kivo::common::geo::Domain domain) = 0;
  virtual runtime::Task<quarl::Result<void>> addCidr(std::string set,
                                                     kivo::common::geo::CIDR cidr) = 0;
  virtual runtime::Task<quarl::Result<void>> addApp(std::string set, kivo::router::AppId app) = 0;
};

// Over the rule-set repository, looked up at each write: a restore or a reset of the database
// makes the repository anew.
class RepoSetWriter final : public SetWriter {
 public:
  RepoSetWriter(runtime::Loop& loop, std::function<repo::SetRepo&()> sets)
      : loop_(loop), sets_(std::move(sets)) {}
  // The sets as their table holds them now (read once).
  runtime::Task<quarl::Result<std::vector<std::string>>> setNames(SetKind kind) override;
  runtime::Task<quarl::Result<void>> addGeoDomain(std::string set,
                                                  kivo::common::geo::Domain domain) override;
  runtime::Task<quarl::Result<void>> addCidr(std::string set,
                                             kivo::common::geo::CIDR cidr) override;
  runtime::Task<quarl::Result<void>> addApp(std::string set, kivo::router::AppId app) override;

 private:
  runtime::Loop& loop_;
  std::function<repo::SetRepo&()> sets_;
};

// The built-in sets of the route opposite to the session's.
struct QuickAddTargets {
  std::string domainSet;
  std::string ipSet;
  std::string appSet;
};

struct BuiltInSetNames {
  std::string customDirect, customProxy, directApps, proxyApps;
};

QuickAddTargets TargetsFor(bool session_direct, const BuiltInSetNames& names);
// Sessions refused by the QUIC rules offer no one-press additions.
bool OffersQuickAdd(const SessionInfo& s);
// "Add to Proxy?" for a direct session, "Add to Direct?" for a proxied one.
l10n::TextId QuestionFor(bool session_direct);

enum class AddOutcome { kAdded, kNothing, kConflict, kFailed };

struct SessionActionsDeps {
  SetWriter& sets;
  common::RootNotices& notices;
  const l10n::AppLocalizations& texts;
  // Tells a running core of a stored domain; started, not waited for.
  std::function<void(std::string set, kivo::common::geo::Domain)> tellCore;
  // A handler's display name; the tag itself when it has none.
  std::function<runtime::Task<std::string>(std::string tag)> handlerName;
  // The name of the node stored with this id (its outbound's tag, or its chain's); none when
  // no node has it.
  std::function<runtime::Task<std::optional<std::string>>(int64_t id)> nodeById;
};

class SessionActions {
 public:
  explicit SessionActions(SessionActionsDeps deps) : d_(std::move(deps)) {}

  // The destination: a Full domain for a domain name, else the single-address CIDR of a valid
  // address (brackets stripped); an invalid address adds nothing.
  runtime::Task<AddOutcome> addAddress(std::string set, std::string dst);
  // A RootDomain of the root domain picked from a destination.
  runtime::Task<AddOutcome> addRootDomain(std::string set, std::string domain);
  // Every domain name among the pieces of `text` split at "," (untrimmed unless `trim`); the
  // number stored.
  runtime::Task<int> addDomains(std::string set, std::string text, bool trim);
  runtime::Task<AddOutcome> addExactApp(std::string set, std::string app_id);
  runtime::Task<AddOutcome> addAppKeyword(std::string set, std::string app_name);
  // The node row's name: a handler name as it came; a chain's nodes (a landing-marked name, or
  // an unnamed tag holding "-") looked up piece by piece and joined by " → "; else the node of
  // the tag read as an id. The tag itself wherever a lookup finds nothing.
  runtime::Task<std::string> nodeName(std::string tag, std::optional<std::string> handler_name);
  // The sets a picker offers; none when they cannot be read (logged).
  runtime::Task<std::vector<std::string>> setNames(SetKind kind);
  // "handler not support ipv6: 12" with the node's name in place of the number once known.
  runtime::Task<std::string> formatRejectReason(std::string reason);

 private:
  AddOutcome Report(const quarl::Result<void>& r, const char* log_text);

  SessionActionsDeps d_;
};

}  // namespace corvane::log
