#pragma once

// Sign-in to the hosted backend and the signed-in user as the screens see it. `AuthBloc` holds the
// current user; `BackendAuth` signs in and out through the backend client and keeps the session
// (user and access token) in secure storage only, under "backend.session", so that a restart
// finds the user again (`refreshUser`). Nothing here logs a token or a password.

#include "ui/app/settings/email_auth.h"
#include "ui/backend/backend_client.h"
#include "ui/data/ssh_server/secure_storage.h"
#include "ui/runtime/holders.h"

namespace corvane::backend {

inline constexpr std::string_view kSessionKey = "backend.session";
inline constexpr std::string_view kLogOutFailed = "Log out failed";
inline constexpr std::string_view kNoCurrentUser = "No Current User";
inline constexpr std::string_view kNoToken = "No Token";
inline constexpr std::string_view kVerifyFailed = "An error occurred on token verification.";

class AuthBloc : public runtime::Cubit<sync_service::AuthState> {
 public:
  explicit AuthBloc(runtime::Loop& loop) : Cubit(loop, sync_service::AuthState{}) {}
  void SetUser(std::optional<User> user) { Emit(sync_service::AuthState{std::move(user)}); }
};

class BackendAuth final : public settings::EmailSignIn {
 public:
  BackendAuth(BackendClient& client, ssh_server::SecureStorage& storage, AuthBloc& bloc);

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
};

}  // namespace corvane::backend
