/*
 * Asks for the password in a hidden-text form and decrypts a sealed address on the job thread.
 */
#include "ui/corvane/realm_url_password_view.h"

#include "ui/utils/realm_url_crypto.h"

namespace corvane {

using l10n::TextId;

runtime::Task<std::optional<std::string>> askRealmUrlPassword(widgets::EditorPlace place) {
  // `place` is a by-value parameter and lives in the coroutine's frame, so its texts stay
  // reachable across the wait.
  const l10n::AppLocalizations& l10n = place.l10n;
  widgets::StringFormOptions options;
  options.label_text = l10n.Text(TextId::kFtPassword);
  options.helper_text = l10n.Text(TextId::kFtDecryptionHelp);
  options.obscure_text = true;
  std::string title = l10n.Text(TextId::kFtDecryptionPassword);
  co_return co_await widgets::showStringForm(place, std::move(title), options);
}

runtime::Task<quarl::Result<std::string>> openRealmUrl(runtime::JobThread* blocking,
                                                       std::string text, std::string password) {
  // The job owns copies of both strings, so it depends on nothing of the caller while it runs.
  auto job = [text, password] { return utils::decryptRealmUrl(text, password); };
  co_return co_await blocking->Run(job);
}

}  // namespace corvane
