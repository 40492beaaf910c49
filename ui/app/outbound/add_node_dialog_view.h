#pragma once

// The add dialog: the tabs "Node" (the node form for a new node), "Subscription" (name, link and
// extra link query) and "Chain Proxy" (the chain editor), opened on the tab given (the add menu
// gives the Subscription tab). "Save" acts on the tab shown and closes with a `HandlerConfig`,
// the subscription's texts or the chain; an invalid tab keeps the dialog open.

#include "ui/app/outbound/add_node_dialog.h"
#include "ui/runtime/task.h"
#include "ui/widgets/adaptive_dialog.h"
#include "ui/widgets/outbound_handler_form/chain_handler_form.h"

#include <optional>

namespace corvane::outbound {

using outbound_handler_form::ChainGroup;
using outbound_handler_form::ChainHandlerForm;
using outbound_handler_form::ExpansionHandler;

runtime::Task<std::optional<AddDialogResult>> ShowAddNodeDialog(
    widgets::EditorPlace place, AddTab tab, std::vector<std::string> group_names,
    ChainHandlerForm::LoadGroup load, outbound_handler_form::CertificatePort* api);

}  // namespace corvane::outbound
