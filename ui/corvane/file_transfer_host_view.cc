#include "ui/corvane/file_transfer_host_view.h"

#include "ui/utils/realm_url_crypto.h"

namespace corvane {

using l10n::TextId;

namespace {

// The key chain takes milliseconds: off the loop.
runtime::Task<quarl::Result<std::string>> Decrypt(runtime::JobThread* blocking, std::string text,
                                                  std::string password) {
  auto job = [text, password] { return utils::decryptRealmUrl(text, password); };
  co_return co_await blocking->Run(job);
}

}  // namespace

FileTransferHost::FileTransferHost(FileTransferHostDeps deps) : d_(std::move(deps)) {}

FileTransferHost::~FileTransferHost() = default;

void FileTransferHost::Open() {
  if (view_ || d_.controller.pageOpen()) return;
  const l10n::AppLocalizations& l10n = d_.l10n();
  file_transfer::FileTransferPagePorts p;
  p.controller = &d_.controller;
  p.prefs = &d_.prefs;
  p.signedIn = [] { return false; };
  p.snack = [this](std::string text) { d_.notices.snack(text); };
  p.clipboard = &d_.clipboard;
  p.picker = &d_.picker;
  p.l10n = &l10n;
  p.askPassword = [this] { return AskPassword(); };
  p.askEndpoint = [this](file_transfer::RegenerateChoice initial) {
    return AskEndpoint(std::move(initial));
  };
  p.servers = utils::RealmRendezvousFromEnvironment();
  runtime::JobThread* blocking = &d_.blocking;
  p.decrypt = [blocking](std::string text, std::string password) {
    return Decrypt(blocking, std::move(text), std::move(password));
  };
  cubit_ = std::make_unique<file_transfer::FileTransferPageCubit>(d_.loop, std::move(p));
  view_ = std::make_unique<file_transfer::FileTransferPageView>(*cubit_, l10n, [this] {
    // Not from inside the button's own handler: the page goes on the next turn.
    d_.loop.Post([this, owner = lifetime_.Ref()] {
      if (!owner.expired()) Close();
    });
  });
  view_->show_all();
  d_.place().pages.PushPage(*view_);
  cubit_->Opened();
}

void FileTransferHost::Close() {
  if (!view_) return;
  d_.place().pages.PopPage(*view_);
  cubit_->Closed();
  view_.reset();
  cubit_.reset();
}

runtime::Task<std::optional<std::string>> FileTransferHost::AskPassword() {
  const l10n::AppLocalizations& l10n = d_.l10n();
  widgets::StringFormOptions options;
  options.label_text = l10n.Text(TextId::kFtPassword);
  options.helper_text = l10n.Text(TextId::kFtDecryptionHelp);
  options.obscure_text = true;
  widgets::EditorPlace place = d_.place();
  std::string title = l10n.Text(TextId::kFtDecryptionPassword);
  co_return co_await widgets::showStringForm(place, std::move(title), options);
}

runtime::Task<std::optional<file_transfer::RealmServerEndpoint>> FileTransferHost::AskEndpoint(
    file_transfer::RegenerateChoice initial) {
  widgets::EditorPlace place = d_.place();
  utils::RealmRendezvous servers = utils::RealmRendezvousFromEnvironment();
  co_return co_await file_transfer::showRegenerateDialog(place.window, d_.loop, d_.l10n(),
                                                        std::move(servers), std::move(initial));
}

}  // namespace corvane
