/*
 * Turns the node page's menu clicks into coroutines that ask the user something and pass the
 * answer on: as an event to the bloc, as a QR view of the share text, or to the `subscribe`
 * callback. The functions handed out share one block of dependencies and call its `place` at each
 * click. They keep `lifetime` by reference, so it must outlive them. For chains, the list of
 * groups is fixed when the editor opens, while a group's nodes are read from the repository on
 * request.
 */
#include "ui/app/outbound/node_menu_actions_view.h"

#include "ui/app/outbound/add_node_dialog_view.h"
#include "ui/app/outbound/chain_handler_form_view.h"
#include "ui/app/outbound/edit_outbound_dialog.h"
#include "ui/app/outbound/edit_outbound_dialog_view.h"
#include "ui/app/outbound/share/view/share_qr_view.h"

#include <memory>

namespace corvane::outbound {

using l10n::TextId;
using outbounds_bloc::OutboundBloc;

namespace {

runtime::Task<void> AskGroupName(widgets::EditorPlace place, OutboundBloc& bloc) {
  std::string title = place.l10n.Text(TextId::kNodeAddGroup);
  std::optional<std::string> name = co_await widgets::showStringForm(place, std::move(title));
  // A cancelled form gives no name and an empty field gives an empty one; neither sends an event.
  if (name && !name->empty()) bloc.Add(outbounds_bloc::AddGroupEvent{std::move(*name)});
}

runtime::Task<void> Share(widgets::EditorPlace place, share::ToUrlFn toUrl,
                          ports::Clipboard& clipboard, std::function<void(std::string)> notice,
                          std::vector<database::OutboundHandler> rows, bool forKivo) {
  std::vector<kivo::outbound::HandlerConfig> configs;
  // Only the configs go into the share text; the other fields of the rows, such as id and ping,
  // are left behind.
  for (auto& r : rows) configs.push_back(std::move(r.config));
  quarl::Result<std::string> text =
      co_await share::ShareText(std::move(configs), forKivo, std::move(toUrl));
  // A failure ends the task before the QR view opens. `notice` may be empty, and then nothing is
  // said.
  if (!text) {
    if (notice) notice(place.l10n.Text(TextId::kNodeShareFailed) + ": " + text.error().Message());
    co_return;
  }
  co_await share::shareQrCode(place, std::move(*text), clipboard);
}

// The groups the chain editor offers members from, with the single nodes of each.
struct ChainSources {
  // The position of a name in `names` is the index that `load` expects, so both must come from the
  // same list of groups.
  std::vector<std::string> names;
  ChainHandlerForm::LoadGroup load;
};

// `group` is taken by value so that the coroutine's frame owns it; the caller's variable is gone
// by the time the task resumes.
runtime::Task<quarl::Result<std::vector<kivo::outbound::OutboundHandlerConfig>>> SingleNodesOf(
    outbound_repo::OutboundRepo* repo, std::optional<outbound_repo::NodeGroup> group) {
  std::vector<kivo::outbound::OutboundHandlerConfig> nodes;
  if (!group) co_return nodes;
  auto rows = co_await repo->getHandlersByNodeGroup(std::move(*group));
  if (!rows) co_return quarl::Err(rows.error());
  for (const auto& r : *rows) {
    // Chains in the group are skipped, so they are not offered as members of another chain: a
    // group of node, chain, node gives two entries.
    if (r.config.has_outbound()) nodes.push_back(r.config.outbound());
  }
  co_return nodes;
}

ChainSources SourcesOf(OutboundBloc& bloc, outbound_repo::OutboundRepo& repo) {
  // A copy shared with `load` keeps the indexes in step with the names on show, even if the bloc's
  // groups change while the editor is open.
  auto groups = std::make_shared<std::vector<outbound_repo::NodeGroup>>(bloc.State().gs);
  ChainSources out;
  for (const auto& g : *groups) out.names.push_back(outbounds_bloc::NodeGroupName(g));
  out.load = [groups, repo = &repo](size_t index) {
    std::optional<outbound_repo::NodeGroup> group;
    // With three groups, index 2 picks the last one; index 3 leaves `group` unset, which loads as
    // an empty list and not as an error.
    if (index < groups->size()) group = (*groups)[index];
    return SingleNodesOf(repo, std::move(group));
  };
  return out;
}

}  // namespace

runtime::Task<void> editHandler(widgets::EditorPlace place, OutboundBloc& bloc,
                                outbound_repo::OutboundRepo& repo,
                                outbound_handler_form::CertificatePort* api,
                                database::OutboundHandler row) {
  std::optional<database::OutboundHandler> edited;
  // A row with neither a chain nor an outbound opens no editor, leaves `edited` unset and sends
  // nothing.
  if (row.config.has_chain()) {
    ChainSources sources = SourcesOf(bloc, repo);
    // The chain is copied and not moved out, because EditedChainRow still needs the whole `row`
    // afterwards.
    std::optional<kivo::outbound::ChainHandlerConfig> current = row.config.chain();
    std::optional<kivo::outbound::ChainHandlerConfig> chain =
        co_await ShowAddEditChainHandlerDialog(place, std::move(current), std::move(sources.names),
                                               std::move(sources.load), api);
    if (chain) edited = EditedChainRow(row, std::move(*chain));
  } else if (row.config.has_outbound()) {
    // Both editors (dialog and page) give the row made by the one rule of `EditedNodeRow`.
    edited = co_await ShowEditOutboundDialog(place, row, api);
  }
  if (edited) bloc.Add(outbounds_bloc::HandlerEdittedEvent{std::move(*edited)});
}

runtime::Task<void> addManually(widgets::EditorPlace place, OutboundBloc& bloc,
                                outbound_repo::OutboundRepo& repo,
                                outbound_handler_form::CertificatePort* api,
                                std::function<void(SubscriptionFormData)> subscribe) {
  ChainSources sources = SourcesOf(bloc, repo);
  std::optional<AddDialogResult> added =
      co_await ShowAddNodeDialog(place, AddTab::kSubscription, std::move(sources.names),
                                 std::move(sources.load), api);
  if (!added) co_return;
  if (auto* node = std::get_if<kivo::outbound::HandlerConfig>(&*added)) {
    bloc.Add(outbounds_bloc::AddHandlerEvent{std::move(*node)});
  } else if (auto* chain = std::get_if<kivo::outbound::ChainHandlerConfig>(&*added)) {
    // The event carries a HandlerConfig, so the bare chain is wrapped in one first.
    kivo::outbound::HandlerConfig config;
    *config.mutable_chain() = std::move(*chain);
    bloc.Add(outbounds_bloc::AddHandlerEvent{std::move(config)});
  } else if (auto* sub = std::get_if<SubscriptionFormData>(&*added)) {
    if (subscribe) subscribe(std::move(*sub));
  }
}

std::function<void()> MakeInputManually(NodeMenuActionsDeps deps, runtime::Lifetime& lifetime) {
  // The lambda shares ownership of this block, and the task it starts gets only references and a
  // plain `api` pointer. Keep the returned function as long as its dialog may be open, unless
  // something else holds `api`.
  auto d = std::make_shared<NodeMenuActionsDeps>(std::move(deps));
  return [d, &lifetime] {
    runtime::Spawn(d->loop, lifetime.Ref(),
                   addManually(d->place(), d->bloc, d->repo, d->api.get(), d->subscribe),
                   "input manually");
  };
}

outbound_page::NodeMenuActions MakeNodeMenuActions(NodeMenuActionsDeps deps,
                                                   runtime::Lifetime& lifetime) {
  auto d = std::make_shared<NodeMenuActionsDeps>(std::move(deps));
  outbound_page::NodeMenuActions a;
  a.addGroup = [d, &lifetime] {
    runtime::Spawn(d->loop, lifetime.Ref(), AskGroupName(d->place(), d->bloc), "add group");
  };
  // `row` is a reference, but editHandler takes its row by value. The task thus has its own copy,
  // and the caller's row may go once this returns.
  a.edit = [d, &lifetime](const database::OutboundHandler& row) {
    runtime::Spawn(d->loop, lifetime.Ref(),
                   editHandler(d->place(), d->bloc, d->repo, d->api.get(), row), "edit node");
  };
  a.share = [d, &lifetime](std::vector<database::OutboundHandler> rows, bool forKivo) {
    runtime::Spawn(d->loop, lifetime.Ref(),
                   Share(d->place(), d->toUrl, d->clipboard, d->notice, std::move(rows), forKivo),
                   "share nodes");
  };
  return a;
}

}  // namespace corvane::outbound
