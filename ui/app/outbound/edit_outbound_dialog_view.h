#pragma once

// The node editor: "Edit" with the node form filled from the row's settings, as a dialog from a
// window width of 600 on and as a full page below it. "Save" validates the form and closes with
// the edited row (`EditedNodeRow`); a node the form cannot edit shows why and cannot be saved.

#include "ui/data/database/outbound_handler.h"
#include "ui/runtime/task.h"
#include "ui/widgets/adaptive_dialog.h"
#include "ui/widgets/outbound_handler_form/section.h"

#include <optional>

namespace corvane::outbound {

runtime::Task<std::optional<database::OutboundHandler>> ShowEditOutboundDialog(
    widgets::EditorPlace place, database::OutboundHandler row,
    outbound_handler_form::CertificatePort* api);

}  // namespace corvane::outbound
