#pragma once

// Sign-in to the hosted backend and the signed-in user as the screens see it. `AuthBloc` holds the
// current user; `BackendAuth` signs in and out through the backend client and keeps the session
// (user and access token) in secure storage only, under "backend.session", so that a restart
// finds the user again (`refreshUser`). Nothing here logs a token or a password.

#include "ui/app/ports/ports.h"
#include "ui/app/settings/email_auth.h"
#include "ui/backend/backend_client.h"
#include "ui/data/ssh_server/secure_storage.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/holders.h"

namespace corvane::backend {

inline constexpr std::string_view kSessionKey = "backend.session";
inline constexpr std::string_view kLogOutFailed = "Log out failed";
inline constexpr std::string_view kNoCurrentUser = "No Current User";
inline constexpr std::string_view kNoToken = "No Token";
inline constexpr std::string_view kVerifyFailed = "An error occurred on token verification.";
// The proof key's verifier of a browser sign-in under way, until its callback link comes.
inline constexpr std::string_view kCodeVerifierKey = "backend.auth.code-verifier";

// A proof key for the code flow: the verifier (43 characters of base64url from 32 random bytes)
// and its S256 challenge, base64url of its SHA-256 without padding.
struct ProofKey {
  std::string verifier;
  std::string challenge;
};
ProofKey NewProofKey();
std::string S256Challenge(std::string_view verifier);

class AuthBloc : public runtime::Cubit<sync_service::AuthState> {
 public:
  explicit AuthBloc(runtime::Loop& loop) : Cubit(loop, sync_service::AuthState{}) {}
  void SetUser(std::optional<User> user) { Emit(sync_service::AuthState{std::move(user)}); }
};

class BackendAuth final : public settings::EmailSignIn {
 public:
  BackendAuth(BackendClient& client, ssh_server::SecureStorage& storage, AuthBloc& bloc);
  // With what the browser sign-in needs: where the verifier waits, and the external browser.
  BackendAuth(BackendClient& client, ssh_server::SecureStorage& storage, AuthBloc& bloc,
              pref_helper::PreferenceStore& preferences, ports::UrlOpener& urls);

  // Opens the backend's authorization page for `provider` ("google", "azure") in the browser;
  // done once the browser was asked. The session comes with the callback link.
  runtime::Task<Error> signInWithBrowser(std::string provider);
  // The callback link "kivo://login-callback/?code=…": the code and the waiting verifier become
  // the session. A link without a code, or with none waiting, fails and changes nothing.
  runtime::Task<Error> completeBrowserSignIn(std::string link);

  runtime::Task<Error> signInWithEmailPassword(std::string email, std::string password) override;
  runtime::Task<Error> signInWithEmailOtp(std::string email) override;
  runtime::Task<Error> verifyEmailOtp(std::string email, std::string code) override;
  // The stored session, when there is one, becomes the current user.
  runtime::Task<Error> refreshUser();
  // Fails with "Log out failed" when the backend refused; the local session goes in any case.
  runtime::Task<Error> logOut();
  // "No Current User" when none is signed in, "No Token" without a session; then the backend
  // deletes the account and this device signs out.
  runtime::Task<Error> deleteAccount();

 private:
  runtime::Task<Error> Keep(User user);

  BackendClient& client_;
  ssh_server::SecureStorage& storage_;
  AuthBloc& bloc_;
  pref_helper::PreferenceStore* preferences_ = nullptr;
  ports::UrlOpener* urls_ = nullptr;
};

}  // namespace corvane::backend
