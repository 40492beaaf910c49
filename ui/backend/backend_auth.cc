#include "ui/backend/backend_auth.h"

#include "ui/app/deep_link/deep_link.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

namespace corvane::backend {

namespace {

std::string ProofBase64Url(const unsigned char* data, size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < size; ++i) {
    bits = (bits << 8) | data[i];
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 0x3f];
    }
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3f];
  return out;
}

}  // namespace

std::string S256Challenge(std::string_view verifier) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return ProofBase64Url(digest.data(), size);
}

ProofKey NewProofKey() {
  std::array<unsigned char, 32> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return {};
  ProofKey key;
  key.verifier = ProofBase64Url(random.data(), random.size());
  key.challenge = S256Challenge(key.verifier);
  return key;
}

BackendAuth::BackendAuth(BackendClient& client, ssh_server::SecureStorage& storage, AuthBloc& bloc)
    : client_(client), storage_(storage), bloc_(bloc) {}

BackendAuth::BackendAuth(BackendClient& client, ssh_server::SecureStorage& storage, AuthBloc& bloc,
                         pref_helper::PreferenceStore& preferences, ports::UrlOpener& urls)
    : client_(client), storage_(storage), bloc_(bloc), preferences_(&preferences), urls_(&urls) {}

runtime::Task<Error> BackendAuth::signInWithBrowser(std::string provider) {
  if (!preferences_ || !urls_) co_return quarl::errors::New("Browser sign-in is not available");
  ProofKey key = NewProofKey();
  if (key.verifier.empty()) co_return quarl::errors::New("No random bytes for the proof key");
  preferences_->setString(kCodeVerifierKey, key.verifier);
  urls_->Open(client_.authorizeUrl(provider, key.challenge));
  co_return Error();
}

runtime::Task<Error> BackendAuth::completeBrowserSignIn(std::string link) {
  std::optional<deep_link::ParsedLink> parsed = deep_link::ParseLink(link);
  if (!parsed || parsed->query.count("code") == 0 || parsed->query["code"].empty()) {
    co_return quarl::errors::New("The sign-in link carries no code");
  }
  std::optional<std::string> verifier =
      preferences_ ? preferences_->getString(kCodeVerifierKey) : std::nullopt;
  if (!verifier || verifier->empty()) co_return quarl::errors::New("No sign-in is waiting");
  Result<User> user = co_await client_.exchangeCodeForSession(parsed->query["code"], *verifier);
  if (!user) co_return user.error();
  // One use: a second link with the same code finds nothing waiting.
  preferences_->remove(kCodeVerifierKey);
  co_return co_await Keep(std::move(*user));
}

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
