/*
 * Turns the choice an update dialog was closed with into its action, and the action's error, if
 * there is one, into the text of an alert.
 */
#include "ui/app/dialogs/shell_dialogs_cubit.h"

namespace corvane::dialogs {

runtime::Task<std::optional<std::string>> RunUpdateChoice(
    UpdateChoice choice, std::function<void()> on_skip,
    std::function<runtime::Task<quarl::Error>()> on_proceed, std::string failure_prefix) {
  if (choice == UpdateChoice::skip) {
    if (on_skip) on_skip();
    co_return std::nullopt;
  }
  // A missing action counts as success, so no alert follows.
  if (!on_proceed) co_return std::nullopt;
  quarl::Error err = co_await on_proceed();
  if (!err) co_return std::nullopt;
  co_return failure_prefix + err.Message();
}

}  // namespace corvane::dialogs
