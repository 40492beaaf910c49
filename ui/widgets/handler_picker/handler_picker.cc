#include "ui/widgets/handler_picker/handler_picker.h"

#include "common/log/log.h"
#include "ui/app/outbound/outbounds_bloc/outbounds_bloc.h"

#include <algorithm>

namespace corvane::handler_picker {

Task<quarl::Result<std::vector<OutboundHandler>>> RepoHandlerSource::handlersOf(NodeGroup group) {
  co_return co_await repo_.getHandlersByNodeGroup(std::move(group));
}

Task<quarl::Result<std::optional<OutboundHandler>>> RepoHandlerSource::handlerById(int64_t id) {
  co_return co_await repo_.getHandlerById(id);
}

Task<quarl::Result<std::vector<std::string>>> RepoHandlerSource::countryCodes() {
  co_return co_await repo_.getAllCountryCodes();
}

std::string GroupKey(const NodeGroup& group) { return outbounds_bloc::NodeGroupName(group); }

std::string GroupLabel(const NodeGroup& group) {
  return outbounds_bloc::groupNametoLocalizedName(GroupKey(group));
}

std::vector<OutboundHandler> SingleNodes(std::vector<OutboundHandler> handlers) {
  std::erase_if(handlers, [](const OutboundHandler& h) { return !h.config.has_outbound(); });
  return handlers;
}

HandlerPickerModel::HandlerPickerModel(runtime::Loop& loop, HandlerSource& source, Groups groups)
    : loop_(loop), source_(source), read_groups_(std::move(groups)) {}

void HandlerPickerModel::Press() {
  if (loading_) {
    // The running load opens the menu when it ends; this press shows what is there now.
    openRequest.emit();
    return;
  }
  runtime::Spawn(loop_, lifetime_.Ref(), Load(), "handler picker load");
}

void HandlerPickerModel::MenuClosed() {
  if (loaded_.empty()) return;
  loaded_.clear();
  changed.emit();
}

const std::vector<OutboundHandler>& HandlerPickerModel::entriesOf(const NodeGroup& group) const {
  static const std::vector<OutboundHandler> kNone;
  auto it = loaded_.find(GroupKey(group));
  return it == loaded_.end() ? kNone : it->second;
}

Task<void> HandlerPickerModel::Load() {
  loading_ = true;
  changed.emit();
  std::vector<NodeGroup> groups = read_groups_ ? read_groups_() : std::vector<NodeGroup>{};
  std::map<std::string, std::vector<OutboundHandler>> loaded;
  for (const NodeGroup& group : groups) {
    auto read = source_.handlersOf(group);
    quarl::Result<std::vector<OutboundHandler>> handlers = co_await std::move(read);
    if (!handlers) {
      // Nothing is shown for a failed load: the menu keeps what it had.
      loading_ = false;
      changed.emit();
      co_return;
    }
    loaded[GroupKey(group)] = SingleNodes(std::move(*handlers));
  }
  groups_ = std::move(groups);
  loaded_ = std::move(loaded);
  loading_ = false;
  changed.emit();
  openRequest.emit();
}

LandHandlerChipModel::LandHandlerChipModel(runtime::Loop& loop, HandlerSource& source, int64_t id)
    : loop_(loop), source_(source), id_(id) {
  runtime::Spawn(loop_, lifetime_.Ref(), Load(id_), "landing node load");
}

void LandHandlerChipModel::SetId(int64_t id) {
  if (id == id_) return;
  id_ = id;
  // The lookup of the previous id no longer matters.
  lifetime_.Renew();
  runtime::Spawn(loop_, lifetime_.Ref(), Load(id_), "landing node load");
}

Task<void> LandHandlerChipModel::Load(int64_t id) {
  auto read = source_.handlerById(id);
  quarl::Result<std::optional<OutboundHandler>> found = co_await std::move(read);
  handler_ = found ? std::move(*found) : std::nullopt;
  loading_ = false;
  changed.emit();
}

GroupHandlersModel::GroupHandlersModel(runtime::Loop& loop, HandlerSource& source, NodeGroup group)
    : loop_(loop), source_(source), group_(std::move(group)) {
  runtime::Spawn(loop_, lifetime_.Ref(), Load(group_), "group nodes load");
}

void GroupHandlersModel::SetGroup(NodeGroup group) {
  const bool renamed = GroupKey(group) != GroupKey(group_);
  group_ = std::move(group);
  if (!renamed) return;
  lifetime_.Renew();
  runtime::Spawn(loop_, lifetime_.Ref(), Load(group_), "group nodes load");
}

Task<void> GroupHandlersModel::Load(NodeGroup group) {
  const std::string name = GroupKey(group);
  auto read = source_.handlersOf(std::move(group));
  quarl::Result<std::vector<OutboundHandler>> handlers = co_await std::move(read);
  if (!handlers) {
    const std::string text = "Error loading handlers of " + name;
    quarl::log::Error(text, quarl::log::Err(handlers.error()));
    co_return;
  }
  handlers_ = SingleNodes(std::move(*handlers));
  changed.emit();
}

CountryCodesModel::CountryCodesModel(runtime::Loop& loop, HandlerSource& source)
    : loop_(loop), source_(source) {
  runtime::Spawn(loop_, lifetime_.Ref(), Load(), "country codes load");
}

bool CountryCodesModel::Chosen(const std::vector<std::string>& chosen, const std::string& code) {
  return std::find(chosen.begin(), chosen.end(), code) != chosen.end();
}

Task<void> CountryCodesModel::Load() {
  auto read = source_.countryCodes();
  quarl::Result<std::vector<std::string>> codes = co_await std::move(read);
  if (!codes) {
    quarl::log::Error("Error loading country codes", quarl::log::Err(codes.error()));
    co_return;
  }
  codes_ = std::move(*codes);
  changed.emit();
}

}  // namespace corvane::handler_picker
