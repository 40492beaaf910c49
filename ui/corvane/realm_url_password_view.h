#pragma once

// What opens an address another device published sealed under its owner's password, for every
// screen that lists the user's devices: the "Decryption password" prompt (the text hidden) and
// the decryption itself, which runs off the loop.

#include "common/errors/errors.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/jobs.h"
#include "ui/runtime/task.h"
#include "ui/widgets/adaptive_dialog.h"

#include <optional>
#include <string>

namespace corvane {

// The text entered; none when cancelled.
runtime::Task<std::optional<std::string>> askRealmUrlPassword(widgets::EditorPlace place);

// `decryptRealmUrl` on `blocking`: the key chain takes milliseconds.
runtime::Task<quarl::Result<std::string>> openRealmUrl(runtime::JobThread* blocking,
                                                       std::string text, std::string password);

}  // namespace corvane
