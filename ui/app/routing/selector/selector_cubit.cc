#include "ui/app/routing/selector/selector_cubit.h"

#include "ui/common/form_integer.h"
#include "ui/utils/log.h"

#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <charconv>

namespace corvane::selector {

using l10n::TextId;
using quarl::Error;
using quarl::Result;
using runtime::Task;

bool SameConfig(const SelectorConfig& a, const SelectorConfig& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

namespace {

// Adds `value` when wanted and missing, removes it when present and unwanted.
template <class List, class V>
void Toggle(List* list, const V& value, bool selected) {
  auto it = std::find(list->begin(), list->end(), value);
  if (selected && it == list->end()) {
    *list->Add() = value;
  } else if (!selected && it != list->end()) {
    list->erase(it);
  }
}

}  // namespace

// --- The list ---

SelectorsCubit::SelectorsCubit(runtime::Loop& loop, repo::SelectorRepo& db,
                               controller::QuarlController& core, common::RootNotices& notices)
    : Cubit(loop, {}), db_(db), core_(core), notices_(notices) {
  watch_ = db_.getSelectorsStream([this](Result<std::vector<SelectorConfig>> rows) {
    if (!rows) {
      utils::Logger().E("selectors stream", rows.error().Message());
      return;
    }
    Emit({std::move(*rows)});
  });
}

void SelectorsCubit::Close() {
  watch_.Cancel();
  Cubit::Close();
}

Task<bool> SelectorsCubit::add(std::string name) {
  auto taken = [&](const std::vector<SelectorConfig>& list) {
    return std::any_of(list.begin(), list.end(),
                       [&](const SelectorConfig& c) { return c.tag() == name; });
  };
  if (taken(State().selectors)) co_return false;
  SelectorConfig config;
  config.set_tag(name);
  config.mutable_filter()->set_all(true);
  auto stored = co_await db_.addSelector(config);
  Error err = stored ? Error() : stored.error();
  if (!err) {
    if (!IsClosed() && !taken(State().selectors)) {
      SelectorList next = State();
      next.selectors.push_back(config);
      Emit(std::move(next));
    }
    err = co_await core_.selectorSelectStrategyOrLandhandlerChange(config);
  }
  if (err) {
    utils::Logger().E("Error adding selector", err.Message());
    notices_.snack(err.Message());
  }
  co_return true;
}

Task<void> SelectorsCubit::remove(std::string name) {
  auto removed = co_await db_.removeSelector(name);
  Error err = removed ? Error() : removed.error();
  if (!err) {
    if (!IsClosed()) {
      SelectorList next;
      for (const auto& c : State().selectors) {
        if (c.tag() != name) next.selectors.push_back(c);
      }
      Emit(std::move(next));
    }
    err = co_await core_.selectorRemove(name);
  }
  if (err) {
    utils::Logger().E("Error removing selector", err.Message());
    notices_.snack(err.Message());
  }
}

// --- One selector ---

SelectorCubit::SelectorCubit(runtime::Loop& loop, SelectorConfig config, repo::SelectorRepo& db,
                             outbound_repo::OutboundRepo& outbounds,
                             controller::QuarlController& core, common::RootNotices& notices)
    : Cubit(loop, std::move(config)),
      db_(db),
      outbounds_(outbounds),
      core_(core),
      notices_(notices) {
  watch_ = db_.watchSelector(tag(), [this](Result<std::optional<SelectorConfig>> row) {
    // Our own edits are never overwritten by an older read.
    if (!row || !*row || pending_ > 0 || IsClosed()) return;
    Emit(std::move(**row));
  });
  Start(DropDeletedHandlers(), "selector clean-up");
}

void SelectorCubit::Close() {
  watch_.Cancel();
  queue_.clear();
  Cubit::Close();
}

void SelectorCubit::Queue(Edit edit) {
  if (IsClosed()) return;
  ++pending_;
  queue_.push_back(std::move(edit));
  if (!draining_) {
    draining_ = true;
    Start(Drain(), "selector edits");
  }
}

Task<void> SelectorCubit::Drain() {
  while (!queue_.empty()) {
    Edit edit = std::move(queue_.front());
    queue_.pop_front();
    co_await RunEdit(std::move(edit));
    --pending_;
  }
  draining_ = false;
}

Task<void> SelectorCubit::RunEdit(Edit edit) {
  SelectorConfig copy = State();
  edit.change(copy);
  if (SameConfig(copy, State())) co_return;
  const std::string name = copy.tag();
  Result<void> stored;
  if (edit.store) {
    stored = co_await edit.store(copy);
  } else {
    stored = co_await db_.updateSelector(copy);
  }
  if (!stored) {
    utils::Logger().E("Error saving selector " + name, stored.error().Message());
    notices_.snack(stored.error().Message());
    co_return;
  }
  Emit(copy);
  Error err;
  switch (edit.push) {
    case Push::kFilter:
      err = co_await core_.selectorFilterChange(copy);
      break;
    case Push::kStrategy:
      err = co_await core_.selectorSelectStrategyOrLandhandlerChange(copy);
      break;
    case Push::kBalance:
      err = co_await core_.selectorBalancingStrategyChange(name, copy.balance_strategy());
      break;
    case Push::kNone:
      break;
  }
  if (err) {
    utils::Logger().E("Error applying selector " + name, err.Message());
    notices_.snack(err.Message());
  }
}

Task<void> SelectorCubit::DropDeletedHandlers() {
  const std::vector<int64_t> ids(State().filter().handler_ids().begin(),
                                 State().filter().handler_ids().end());
  for (int64_t id : ids) {
    auto row = co_await outbounds_.getHandlerById(id);
    if (IsClosed()) co_return;
    if (!row || *row) continue;
    Queue(
        {[id](SelectorConfig& c) { Toggle(c.mutable_filter()->mutable_handler_ids(), id, false); },
         [this, id](const SelectorConfig& c) { return db_.removeHandlerFromSelector(c.tag(), id); },
         Push::kNone});
    // The queue runs in call order, so each removal is done before the next one starts.
  }
}

void SelectorCubit::setAllNodes(bool all) {
  Queue({[all](SelectorConfig& c) { c.mutable_filter()->set_all(all); }, {}, Push::kFilter});
}

void SelectorCubit::setPrefix(std::string text, bool selected) {
  Queue({[text, selected](SelectorConfig& c) {
           Toggle(c.mutable_filter()->mutable_prefixes(), text, selected);
         },
         {},
         Push::kFilter});
}

void SelectorCubit::setSubString(std::string text, bool selected) {
  Queue({[text, selected](SelectorConfig& c) {
           Toggle(c.mutable_filter()->mutable_sub_strings(), text, selected);
         },
         {},
         Push::kFilter});
}

void SelectorCubit::setCountryCode(std::string code, bool selected) {
  Queue({[code, selected](SelectorConfig& c) {
           Toggle(c.mutable_filter()->mutable_country_codes(), code, selected);
         },
         {},
         Push::kFilter});
}

void SelectorCubit::setGroupSelected(std::string group, bool selected) {
  Queue({[group, selected](SelectorConfig& c) {
           Toggle(c.mutable_filter()->mutable_group_tags(), group, selected);
         },
         [this, group, selected](const SelectorConfig& c) {
           return selected ? db_.addHandlerGroupToSelector(c.tag(), group)
                           : db_.removeHandlerGroupFromSelector(c.tag(), group);
         },
         Push::kFilter});
}

void SelectorCubit::setSubscriptionSelected(int64_t id, bool selected) {
  Queue({[id, selected](SelectorConfig& c) {
           Toggle(c.mutable_filter()->mutable_sub_ids(), id, selected);
         },
         [this, id, selected](const SelectorConfig& c) {
           return selected ? db_.addSubscriptionToSelector(c.tag(), id)
                           : db_.removeSubscriptionFromSelector(c.tag(), id);
         },
         Push::kFilter});
}

void SelectorCubit::setHandlerSelected(int64_t id, bool selected) {
  Queue({[id, selected](SelectorConfig& c) {
           Toggle(c.mutable_filter()->mutable_handler_ids(), id, selected);
         },
         [this, id, selected](const SelectorConfig& c) {
           return selected ? db_.addHandlerToSelector(c.tag(), id)
                           : db_.removeHandlerFromSelector(c.tag(), id);
         },
         Push::kFilter});
}

void SelectorCubit::setStrategy(SelectorConfig::SelectingStrategy strategy) {
  Queue({[strategy](SelectorConfig& c) { c.set_strategy(strategy); }, {}, Push::kStrategy});
}

void SelectorCubit::setBalanceStrategy(SelectorConfig::BalanceStrategy strategy) {
  Queue({[strategy](SelectorConfig& c) { c.set_balance_strategy(strategy); }, {}, Push::kBalance});
}

void SelectorCubit::setLandHandlers(std::vector<int64_t> ids) {
  Queue({[ids](SelectorConfig& c) {
           c.clear_land_handlers();
           for (int64_t id : ids) c.add_land_handlers(id);
         },
         {},
         Push::kStrategy});
}

void SelectorCubit::replace(SelectorConfig config) {
  Queue({[config](SelectorConfig& c) { c = config; }, {}, Push::kStrategy});
}

// --- Handlers in use ---

const std::vector<std::string>& SelectorBeingUsedState::lines() const {
  return !names.empty() && names.size() == tags.size() ? names : tags;
}

SelectorBeingUsedCubit::SelectorBeingUsedCubit(runtime::Loop& loop,
                                               outbound_repo::OutboundRepo& outbounds,
                                               std::string tag, controller::QuarlController& core,
                                               bool clearWhenSelectorEmpty)
    : Cubit(loop, {}, runtime::HolderOptions{true}),
      outbounds_(outbounds),
      tag_(std::move(tag)),
      clear_when_empty_(clearWhenSelectorEmpty) {
  reports_ = core.handlerBeingUsedStream().Listen(
      [this](const kivo::grpcservice::HandlerBeingUsed& r) { OnHandlerBeingUsed(r); });
  status_ = core.statusStream().Listen([this](const controller::QuarlStatus& s) {
    if (s != controller::QuarlStatus::connected) {
      ++generation_;
      Emit({});
    }
  });
}

SelectorBeingUsedCubit::~SelectorBeingUsedCubit() {
  reports_.disconnect();
  status_.disconnect();
}

void SelectorBeingUsedCubit::Close() {
  reports_.disconnect();
  status_.disconnect();
  Cubit::Close();
}

void SelectorBeingUsedCubit::OnHandlerBeingUsed(const kivo::grpcservice::HandlerBeingUsed& r) {
  if (r.selector() != tag_ && !(clear_when_empty_ && r.selector().empty())) return;
  if (r.tags().empty()) {
    ++generation_;
    Emit({});
    return;
  }
  std::vector<std::string> tags(r.tags().begin(), r.tags().end());
  Emit({tags, {}});
  Start(ResolveDisplayNames(std::move(tags)), "handlers in use");
}

Task<void> SelectorBeingUsedCubit::ResolveDisplayNames(std::vector<std::string> tags) {
  const uint64_t generation = ++generation_;
  std::vector<std::string> names;
  for (const auto& tag : tags) {
    const std::string head = tag.substr(0, tag.find('-'));
    int64_t id = 0;
    auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), id);
    std::string name = tag;
    if (ec == std::errc() && end == head.data() + head.size() && id > 0) {
      auto row = co_await outbounds_.getHandlerById(id);
      if (row && *row && !(*row)->name().empty()) name = (*row)->name();
    }
    names.push_back(std::move(name));
  }
  if (IsClosed() || generation != generation_) co_return;
  Emit({std::move(tags), std::move(names)});
}

std::string BeingUsedSummary(const SelectorBeingUsedState& state,
                             const l10n::AppLocalizations& l10n) {
  const auto& lines = state.lines();
  if (lines.size() == 1) return lines.front();
  const int64_t n = static_cast<int64_t>(lines.size());
  return std::string(l10n.Pick(std::to_string(n) + " handlers", l10n.handlersInUseCount(n),
                               std::to_string(n) + " 个节点"));
}

// --- Test parameters ---

void ApplyTestDefaults(SelectorConfig& config) {
  if (config.speed_test_size() == 0) config.set_speed_test_size(1000000);
  if (config.speed_test_interval() == 0) config.set_speed_test_interval(60);
  if (config.ping_test_interval() == 0) config.set_ping_test_interval(10);
  if (config.unusable_test_interval() == 0) config.set_unusable_test_interval(10);
}

TestFields TestFieldsOf(const SelectorConfig& config) {
  return {std::to_string(config.speed_test_size()), std::to_string(config.speed_test_interval()),
          std::to_string(config.ping_test_interval()),
          std::to_string(config.unusable_test_interval())};
}

std::optional<TextId> ValidateUint32(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return TextId::kHfFieldRequired;
  std::optional<int64_t> v = common::ParseFormInteger(text);
  if (!v || *v < 0) return TextId::kMustBeNonNegativeInteger;
  if (*v > 4294967295LL) return TextId::kMustBeAtMostUint32;
  return std::nullopt;
}

std::variant<SelectorConfig, TestFieldErrors> ApplyTestFields(const SelectorConfig& config,
                                                              const TestFields& fields) {
  const std::array<const std::string*, 4> texts = {&fields.speedTestSize, &fields.speedTestInterval,
                                                   &fields.pingTestInterval,
                                                   &fields.unusableTestInterval};
  TestFieldErrors errors;
  bool ok = true;
  for (size_t i = 0; i < texts.size(); ++i) {
    errors[i] = ValidateUint32(*texts[i]);
    ok = ok && !errors[i];
  }
  if (!ok) return errors;
  SelectorConfig out = config;
  auto value = [&](size_t i) {
    return static_cast<uint32_t>(*common::ParseFormInteger(*texts[i]));
  };
  out.set_speed_test_size(value(0));
  out.set_speed_test_interval(value(1));
  out.set_ping_test_interval(value(2));
  out.set_unusable_test_interval(value(3));
  return out;
}

}  // namespace corvane::selector
