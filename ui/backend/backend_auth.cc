#include "ui/backend/backend_auth.h"

#include <nlohmann/json.hpp>

namespace corvane::backend {

BackendAuth::BackendAuth(BackendClient& client, ssh_server::SecureStorage& storage, AuthBloc& bloc)
    : client_(client), storage_(storage), bloc_(bloc) {}

runtime::Task<Error> BackendAuth::Keep(User user) {
  auto session = client_.session();
  nlohmann::json j = {{"user_id", user.id},
                      {"email", user.email},
                      {"access_token", session ? session->access_token : ""}};
  Error err = co_await storage_.write(std::string(kSessionKey), j.dump());
  bloc_.SetUser(std::move(user));
  co_return err;
}

runtime::Task<Error> BackendAuth::signInWithEmailPassword(std::string email,
                                                          std::string password) {
  Result<User> user = co_await client_.signInWithPassword(std::move(email), std::move(password));
  if (!user) co_return user.error();
  co_return co_await Keep(std::move(*user));
}

runtime::Task<Error> BackendAuth::signInWithEmailOtp(std::string email) {
  co_return co_await client_.signInWithOtp(std::move(email));
}

runtime::Task<Error> BackendAuth::verifyEmailOtp(std::string email, std::string code) {
  Result<User> user = co_await client_.verifyOtp(std::move(email), std::move(code));
  if (!user) co_return quarl::errors::New(std::string(kVerifyFailed));
  co_return co_await Keep(std::move(*user));
}

runtime::Task<Error> BackendAuth::refreshUser() {
  auto stored = co_await storage_.read(std::string(kSessionKey));
  if (!stored) co_return stored.error();
  if (!*stored) co_return Error();
  auto j = nlohmann::json::parse(**stored, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.value("user_id", nlohmann::json()).is_string() ||
      !j.value("access_token", nlohmann::json()).is_string()) {
    co_return quarl::errors::New("The stored session is damaged");
  }
  User user{j["user_id"].get<std::string>(), j.value("email", std::string())};
  client_.SetSession(BackendSession{user.id, j["access_token"].get<std::string>()});
  bloc_.SetUser(std::move(user));
  co_return Error();
}

runtime::Task<Error> BackendAuth::logOut() {
  Error backend = co_await client_.logOut();
  Error local = co_await storage_.remove(std::string(kSessionKey));
  bloc_.SetUser(std::nullopt);
  if (backend || local) co_return quarl::errors::New(std::string(kLogOutFailed));
  co_return Error();
}

runtime::Task<Error> BackendAuth::deleteAccount() {
  if (!bloc_.State().user) co_return quarl::errors::New(std::string(kNoCurrentUser));
  auto session = client_.session();
  if (!session || session->access_token.empty()) {
    co_return quarl::errors::New(std::string(kNoToken));
  }
  Result<int> done = co_await client_.invokeFunction("delete-account",
                                                     "Bearer " + session->access_token, "{}");
  if (!done) co_return done.error();
  client_.SetSession(std::nullopt);  // the account, and with it the session, is gone
  co_return co_await logOut();
}

}  // namespace corvane::backend
