#pragma once

// The router: the ordered rules of a RouterConfig, each with groups of conditions (OR between the
// groups, AND inside one), and the outbound or selector the first matching rule names.
//
//   QUARL_ASSIGN_OR_RETURN(auto r, router::NewRouter({&config, geo, selectors, om, resolver}));
//   wrapper->UpdateRouter(r);
//   auto pick = co_await wrapper->PickHandlerWithData(ctx, info, rw);   // continue with pick.rw
//
// A pick may sniff the session, resolve its domain or rewrite its target; it hands back the
// reader-writer to continue with, which replays whatever was read, whether or not a rule matched.
//
// Ownership and threads: a router is read-only once built (AddRule is for building) and serves
// every pick at once without a lock; picks write only to the session record and reader-writer they
// are given, which belong to the calling session. `RouterWrapper` swaps routers atomically; a pick
// keeps the router it started on alive until it ends.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/router/condition.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/session/session.h"
#include "i/dns.h"
#include "i/outbound_manager.h"
#include "i/router.h"
#include "i/selectors.h"
#include "i/sets.h"
#include "kivo/router/router.pb.h"

namespace quarl::router {

// The outcomes of a pick that carry no handler; compared by identity.
const Error& ErrNoRuleMatched();     // "no rule matched"
const Error& ErrBlock();             // "block"
const Error& ErrSelectorNotFound();  // "selector not found"
const Error& ErrNoHandler();         // "no handler"
const Error& ErrNoHandlerPicked();   // "no handler picked" (a wrapper without a router)

// A rule fallback: the next handler the dispatcher tries when the chosen one fails.
class Fallback final : public i::Fallback {
 public:
  struct Settings {
    std::string selector_tag;
    std::string outbound_tag;
    bool has_action = false;
    bool ip_to_domain = false;
    std::vector<ConditionPtr> conditions;  // groups
    bool final = false;
  };
  Fallback(Settings settings, std::shared_ptr<i::OutboundManager> om,
           std::shared_ptr<i::Selectors> selectors)
      : settings_(std::move(settings)), om_(std::move(om)), selectors_(std::move(selectors)) {}

  // The groups are applied without a reader-writer, so nothing is sniffed here; a condition that
  // resolves the target domain or looks up the application waits for it. The selector tag wins
  // over the outbound tag. `err` is not consulted.
  boost::asio::awaitable<Next> GetHandler(Context ctx, session::Info& info, Error err) override;

 private:
  Settings settings_;
  std::shared_ptr<i::OutboundManager> om_;
  std::shared_ptr<i::Selectors> selectors_;
};

class Rule {
 public:
  Rule(std::vector<ConditionPtr> conditions, std::string outbound_tag, std::string selector_tag,
       std::string name, std::vector<i::FallbackPtr> retries)
      : conditions_(std::move(conditions)),
        outbound_tag_(std::move(outbound_tag)),
        selector_tag_(std::move(selector_tag)),
        name_(std::move(name)),
        retries_(std::move(retries)) {}

  // The groups in order; the first that holds ends the search.
  Verdict Check(const session::Info& info, const i::SessionStream& rw) const;
  boost::asio::awaitable<Condition::Applied> Apply(Context ctx, session::Info& info,
                                                   i::SessionStream rw) const;
  const std::string& Name() const noexcept { return name_; }
  const std::string& OutboundTag() const noexcept { return outbound_tag_; }
  const std::string& SelectorTag() const noexcept { return selector_tag_; }
  const std::vector<i::FallbackPtr>& Retries() const noexcept { return retries_; }

 private:
  std::vector<ConditionPtr> conditions_;
  std::string outbound_tag_;
  std::string selector_tag_;
  std::string name_;
  std::vector<i::FallbackPtr> retries_;
};

class Router final : public i::Router {
 public:
  Router(std::shared_ptr<i::OutboundManager> om, std::shared_ptr<i::Selectors> selectors)
      : om_(std::move(om)), selectors_(std::move(selectors)) {}

  // Appends at the end; only while building.
  void AddRule(Rule rule) { rules_.push_back(std::move(rule)); }
  const std::vector<Rule>& Rules() const noexcept { return rules_; }

  // Without rules: the outbound tagged "" or else "direct" (ErrNoHandler() when there is neither).
  boost::asio::awaitable<Result<i::OutboundPtr>> PickHandler(Context ctx,
                                                             session::Info& info) override;
  boost::asio::awaitable<Pick> PickHandlerWithData(Context ctx, session::Info& info,
                                                   i::SessionStream rw) override;
  std::optional<Pick> PickHandlerAtOnce(const Context& ctx, session::Info& info,
                                        i::SessionStream& rw) override;

 private:
  Pick NoRules(i::SessionStream rw) const;
  Pick Resolve(const Context& ctx, session::Info& info, const Rule& rule,
               i::SessionStream rw) const;

  std::vector<Rule> rules_;
  std::shared_ptr<i::OutboundManager> om_;
  std::shared_ptr<i::Selectors> selectors_;
};

// What NewRouter builds from. A null configuration counts as one without rules.
struct Params {
  const kivo::router::RouterConfig* config = nullptr;
  std::shared_ptr<const i::GeoHelper> geo;
  std::shared_ptr<i::Selectors> selectors;
  std::shared_ptr<i::OutboundManager> om;
  // Resolves domain targets for the IP conditions with a resolve flag.
  std::shared_ptr<i::IPResolver> ip_resolver;
};

// The first error (a CIDR that does not parse, a set that cannot be built) ends the build and is
// returned unchanged. A network number outside 0-7 is ignored with a warning.
Result<std::shared_ptr<Router>> NewRouter(const Params& params);

// The condition group of one Condition message, members in their fixed order.
Result<std::shared_ptr<const Conditions>> getCondition(const kivo::router::Condition& c,
                                                       const Params& params);

class RouterWrapper final : public i::Router {
 public:
  // (Inside this class `Router` would name the interface it derives from.)
  using RouterPtr = std::shared_ptr<router::Router>;

  RouterPtr GetRouter() const {
    std::lock_guard lock(mu_);
    return router_;
  }
  void UpdateRouter(RouterPtr r) {
    {
      std::lock_guard lock(mu_);
      router_.swap(r);
    }
    // The replaced router goes here, outside the lock, unless picks still run on it.
  }

  // Without a router: no outbound and ErrNoHandlerPicked(), the reader-writer unchanged.
  boost::asio::awaitable<Result<i::OutboundPtr>> PickHandler(Context ctx,
                                                             session::Info& info) override;
  boost::asio::awaitable<Pick> PickHandlerWithData(Context ctx, session::Info& info,
                                                   i::SessionStream rw) override;
  std::optional<Pick> PickHandlerAtOnce(const Context& ctx, session::Info& info,
                                        i::SessionStream& rw) override;

 private:
  // A plain lock rather than std::atomic<std::shared_ptr>: libstdc++ 12's version releases its
  // reader lock without ordering, which ThreadSanitizer rightly reports. One load per session.
  mutable std::mutex mu_;
  RouterPtr router_;
};

}  // namespace quarl::router
