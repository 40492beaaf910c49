#include "ui/app/outbound/import/node_links.h"

#include "ui/app/outbound/outbounds_bloc/outbounds_bloc.h"
#include "ui/utils/log.h"

namespace corvane::node_import {

runtime::Task<void> NodeLinks::run(std::string name, std::string content, bool replace) {
  // A link without a group would make a group without a name.
  if (name.empty()) name = "default";
  auto decoded = co_await api_.decode(std::move(content));
  if (!decoded) {
    // Not the error's text: the decoder may quote the content, which can hold credentials.
    utils::Logger().D("nodes link: the content could not be decoded");
    co_return;
  }
  std::vector<kivo::outbound::HandlerConfig> configs;
  configs.reserve(decoded->handlers_size());
  for (const auto& h : decoded->handlers()) *configs.emplace_back().mutable_outbound() = h;
  // Adding nothing changes nothing; replacing with nothing would empty the group, so it is asked.
  if (configs.empty() && !replace) co_return;
  const int64_t count = static_cast<int64_t>(configs.size());
  NodeLinkQuestion q;
  q.text = l10n_.Format(
      replace ? l10n::TextId::kImportLinkReplacesNodes : l10n::TextId::kImportLinkAddsNodes,
      {{"n", count}});
  q.group = outbounds_bloc::groupNametoLocalizedName(name);
  q.replace = replace;
  const bool yes = co_await ui_.Confirm(std::move(q));
  if (!yes) co_return;
  add_(std::move(configs), std::move(name), replace);
}

}  // namespace corvane::node_import
