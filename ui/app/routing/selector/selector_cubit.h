#pragma once

// The selectors of the routing page and of the home page, without GTK:
// - `SelectorsCubit`: the list of every selector, following the database; adds and removes.
// - `SelectorCubit`: the editing state of one selector. Each edit is queued behind the last one,
//   applied to the state current when its turn comes, stored, published and then pushed to a
//   connected core; an edit that changes nothing stops before it stores.
// - `SelectorBeingUsedCubit`: the nodes a running core reports one selector to be using, by name.
// - The test parameters form: the four numbers of a selector's tests, checked as unsigned 32-bit.

#include "kivo/grpcservice/grpcservice.pb.h"
#include "kivo/router/selector.pb.h"
#include "ui/app/controller/quarl_controller.h"
#include "ui/app/outbound/outbound_repo/outbound_repo.h"
#include "ui/app/routing/repo/repos.h"
#include "ui/common/notices.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/holders.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane::selector {

using SelectorConfig = kivo::router::SelectorConfig;

bool SameConfig(const SelectorConfig& a, const SelectorConfig& b);

// The selectors in the database's order.
struct SelectorList {
  std::vector<SelectorConfig> selectors;
};

class SelectorsCubit final : public runtime::Cubit<SelectorList> {
 public:
  SelectorsCubit(runtime::Loop& loop, repo::SelectorRepo& db, controller::QuarlController& core,
                 common::RootNotices& notices);

  // False when a selector has exactly this tag; true otherwise, also when storing failed.
  runtime::Task<bool> add(std::string name);
  runtime::Task<void> remove(std::string name);
  void Close() override;

 private:
  repo::SelectorRepo& db_;
  controller::QuarlController& core_;
  common::RootNotices& notices_;
  database::WatchHandle watch_;
};

class SelectorCubit final : public runtime::Cubit<SelectorConfig> {
 public:
  SelectorCubit(runtime::Loop& loop, SelectorConfig config, repo::SelectorRepo& db,
                outbound_repo::OutboundRepo& outbounds, controller::QuarlController& core,
                common::RootNotices& notices);

  const std::string& tag() const { return State().tag(); }
  // Edits queued or running.
  int pending() const { return pending_; }

  void setAllNodes(bool all);
  void setPrefix(std::string text, bool selected);
  void setSubString(std::string text, bool selected);
  void setCountryCode(std::string code, bool selected);
  void setGroupSelected(std::string group, bool selected);
  void setSubscriptionSelected(int64_t id, bool selected);
  void setHandlerSelected(int64_t id, bool selected);
  void setStrategy(SelectorConfig::SelectingStrategy strategy);
  void setBalanceStrategy(SelectorConfig::BalanceStrategy strategy);
  void setLandHandlers(std::vector<int64_t> ids);
  void replace(SelectorConfig config);

  void Close() override;

 private:
  enum class Push { kFilter, kStrategy, kBalance, kNone };
  struct Edit {
    std::function<void(SelectorConfig&)> change;
    // None: the whole configuration is written.
    std::function<runtime::Task<quarl::Result<void>>(const SelectorConfig&)> store;
    Push push = Push::kFilter;
  };
  void Queue(Edit edit);
  runtime::Task<void> Drain();
  runtime::Task<void> RunEdit(Edit edit);
  runtime::Task<void> DropDeletedHandlers();

  repo::SelectorRepo& db_;
  outbound_repo::OutboundRepo& outbounds_;
  controller::QuarlController& core_;
  common::RootNotices& notices_;
  std::deque<Edit> queue_;
  bool draining_ = false;
  int pending_ = 0;
  database::WatchHandle watch_;
};

struct SelectorBeingUsedState {
  std::vector<std::string> tags;
  // Empty until resolved, then one per tag.
  std::vector<std::string> names;

  bool operator==(const SelectorBeingUsedState&) const = default;
  // The names when there is one per tag, else the tags.
  const std::vector<std::string>& lines() const;
};

class SelectorBeingUsedCubit final : public runtime::Cubit<SelectorBeingUsedState> {
 public:
  SelectorBeingUsedCubit(runtime::Loop& loop, outbound_repo::OutboundRepo& outbounds,
                         std::string tag, controller::QuarlController& core,
                         bool clearWhenSelectorEmpty = false);
  // Also when its owner never closed it: the core's streams outlive every view that shows them.
  ~SelectorBeingUsedCubit() override;
  void Close() override;

 private:
  void OnHandlerBeingUsed(const kivo::grpcservice::HandlerBeingUsed& report);
  runtime::Task<void> ResolveDisplayNames(std::vector<std::string> tags);

  outbound_repo::OutboundRepo& outbounds_;
  std::string tag_;
  bool clear_when_empty_;
  uint64_t generation_ = 0;
  sigc::connection reports_;
  sigc::connection status_;
};

// The chip's one line: the only line, or the count ("3 handlers").
std::string BeingUsedSummary(const SelectorBeingUsedState& state,
                             const l10n::AppLocalizations& l10n);

// The test parameters of a selector, as the form edits them.
struct TestFields {
  std::string speedTestSize, speedTestInterval, pingTestInterval, unusableTestInterval;
};
// Writes the default of each parameter that is 0 (1000000 bytes, 60, 10 and 10 minutes).
void ApplyTestDefaults(SelectorConfig& config);
TestFields TestFieldsOf(const SelectorConfig& config);
// None when `text` is an unsigned 32-bit number (white space around it ignored); else the
// message.
std::optional<l10n::TextId> ValidateUint32(const std::string& text);
using TestFieldErrors = std::array<std::optional<l10n::TextId>, 4>;
// A copy of `config` with the four numbers, or each field's message.
std::variant<SelectorConfig, TestFieldErrors> ApplyTestFields(const SelectorConfig& config,
                                                              const TestFields& fields);

}  // namespace corvane::selector
