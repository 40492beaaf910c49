#pragma once

// The inbound editors in the kit's editor frame (a dialog from 600 on, a page below): "Add Normal
// Inbound" over `InboundForm` and "Add Multi Inbound" over `MultiInboundForm`, titled "Edit" for a
// stored inbound. A tag another inbound of the server already has keeps the editor open with
// "Duplicate inbound tag name"; else "Save" validates the form (errors under the fields).

#include "kivo/inbound/inbound.pb.h"
#include "ui/runtime/task.h"
#include "ui/widgets/adaptive_dialog.h"
#include "ui/widgets/outbound_handler_form/section.h"

#include <optional>
#include <string>
#include <vector>

namespace corvane::outbound_handler_form {

// `taken` holds the tags of the server's other inbounds (not the edited one's own).
runtime::Task<std::optional<kivo::inbound::ProxyInboundConfig>> ShowInboundDialog(
    widgets::EditorPlace place, std::optional<kivo::inbound::ProxyInboundConfig> stored,
    std::vector<std::string> taken, CertificatePort* api);

runtime::Task<std::optional<kivo::inbound::MultiProxyInboundConfig>> ShowMultiInboundDialog(
    widgets::EditorPlace place, std::optional<kivo::inbound::MultiProxyInboundConfig> stored,
    std::vector<std::string> taken, CertificatePort* api);

}  // namespace corvane::outbound_handler_form
