/*
 * Turns method calls into HTTP requests to the backend and its JSON answers into typed results or
 * errors. Each request takes the same path: Options fills in method, headers and limits,
 * http::Fetch builds the task, io_.Run carries it out and the coroutine resumes with the answer. A
 * transport failure is returned first, then a bad status through StatusError, and after both
 * checks the body is read. TakeSession stores session_ after a sign-in, logOut clears it, and the
 * table and storage requests take their bearer token from it. So sign in, or call SetSession,
 * before those requests.
 */
#include "ui/backend/backend_client.h"

#include "ui/http/http_client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cctype>

namespace corvane::backend {

namespace {

Error BackendFail(std::string text) { return quarl::errors::New(std::move(text)); }

// The path only: a query can name the user and device, which belong in no error text.
Error StatusError(const http::Response& r, std::string_view path) {
  // Callers strip or leave out the query themselves before passing `path`; this function prints it
  // unchanged. A result looks like "status 401: Unauthorized (/auth/v1/token)".
  return BackendFail(fmt::format("status {}: {} ({})", r.status, r.reason, path));
}

// Shared by all requests here, so a change to a limit or header reaches sign-in, tables and
// storage alike. The strings are taken by value and moved into the result, which spares a large
// upload body a second copy.
http::RequestOptions Options(const BackendConfig& config, std::string method,
                             std::string authorization, std::string content_type,
                             std::string body) {
  http::RequestOptions o;
  o.method = std::move(method);
  o.max_redirects = 0;  // a token never follows a redirect elsewhere
  // 64 << 20 is 67108864 bytes (64 MiB). The limit covers downloaded objects as well as JSON
  // answers, so it also bounds the size of a backup that can be fetched.
  o.max_body = size_t{64} << 20;
  // An empty string means "leave the header out". The sign-in calls pass no authorization because
  // they have no token yet, and requests without a body pass no content type.
  if (!authorization.empty()) o.headers.emplace_back("Authorization", std::move(authorization));
  if (!config.api_key.empty()) o.headers.emplace_back("apikey", config.api_key);
  if (!content_type.empty()) o.headers.emplace_back("Content-Type", std::move(content_type));
  o.body = std::move(body);
  return o;
}

}  // namespace

// Works on bytes, not characters, so a UTF-8 letter becomes several escapes: "a b" gives "a%20b"
// and "é" gives "%C3%A9". A "/" becomes "%2F", which is why ObjectPath escapes its segments one at
// a time.
std::string QueryEscape(std::string_view text) {
  std::string out;
  // The unsigned type matters: std::isalnum has undefined behaviour for a negative char, and a
  // signed byte above 0x7F would be one.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

BackendClient::BackendClient(runtime::IoThread& io, BackendConfig config)
    : io_(io), config_(std::move(config)) {}

// Common end of the password, code and one-time-code sign-ins: posts `body`, checks the answer's
// shape and stores the session. session_ is assigned after all checks pass, so a failed sign-in
// leaves an earlier session in place. `email` is the fallback for an answer whose user carries no
// email.
runtime::Task<Result<User>> BackendClient::TakeSession(std::string path, std::string body,
                                                       std::string email) {
  // Drops the query for error texts: "/auth/v1/token?grant_type=pkce" becomes "/auth/v1/token".
  // Without a "?", find gives npos and substr keeps the whole path.
  const std::string bare = path.substr(0, path.find('?'));
  auto fetch = http::Fetch(config_.url + path,
                           Options(config_, "POST", {}, "application/json", std::move(body)));
  Result<http::Response> r = co_await io_.Run(std::move(fetch));
  if (!r) co_return quarl::Err(r.error());
  if (!r->Ok()) co_return quarl::Err(StatusError(*r, bare));
  // The false argument turns off parse exceptions, so malformed JSON comes back as a discarded
  // value and is handled by the check below like any other wrong shape.
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  // The order of the tests counts: each key is looked up after its parent is known to be an
  // object. For "id", value() supplies a JSON null when the key is missing, so a missing id and a
  // non-text id fail the same way.
  if (j.is_discarded() || !j.is_object() || !j.contains("access_token") ||
      !j["access_token"].is_string() || !j.contains("user") || !j["user"].is_object() ||
      !j["user"].value("id", nlohmann::json()).is_string()) {
    co_return quarl::Err(BackendFail("The sign-in answer is not a session"));
  }
  User user{j["user"]["id"].get<std::string>(), j["user"].value("email", email)};
  // Copies the id out of `user` instead of moving it, since `user` is still returned afterwards.
  session_ = BackendSession{user.id, j["access_token"].get<std::string>()};
  co_return user;
}

// The JSON library does the quoting, so a password with quotes or backslashes needs no escaping
// here. The typed email is also handed on as the fallback.
runtime::Task<Result<User>> BackendClient::signInWithPassword(std::string email,
                                                              std::string password) {
  nlohmann::json body = {{"email", email}, {"password", password}};
  co_return co_await TakeSession("/auth/v1/token?grant_type=password", body.dump(), email);
}

// Sends nothing; it just builds the address to open. All three variable values are escaped, so the
// callback goes out as "kivo%3A%2F%2Flogin-callback%2F" and its slashes cannot be mistaken for
// part of the address. The verifier behind `challenge` must be kept for exchangeCodeForSession.
std::string BackendClient::authorizeUrl(std::string_view provider,
                                        std::string_view challenge) const {
  return config_.url + "/auth/v1/authorize?provider=" + QueryEscape(provider) +
         "&redirect_to=" + QueryEscape(kLoginCallback) + "&code_challenge=" +
         QueryEscape(challenge) + "&code_challenge_method=s256";
}

// `verifier` must be the one whose challenge went into authorizeUrl, as the backend compares the
// two. No email was typed in this flow, so the fallback is empty and the user's email comes from
// the answer.
runtime::Task<Result<User>> BackendClient::exchangeCodeForSession(std::string code,
                                                                  std::string verifier) {
  nlohmann::json body = {{"auth_code", code}, {"code_verifier", verifier}};
  co_return co_await TakeSession("/auth/v1/token?grant_type=pkce", body.dump(), "");
}

runtime::Task<Result<User>> BackendClient::verifyOtp(std::string email, std::string code) {
  nlohmann::json body = {{"email", email}, {"token", code}, {"type", "email"}};
  co_return co_await TakeSession("/auth/v1/verify", body.dump(), email);
}

// First half of the mailed-code sign-in. Success says that the backend accepted the request;
// session_ stays as it was until verifyOtp succeeds.
runtime::Task<Error> BackendClient::signInWithOtp(std::string email) {
  const std::string path = "/auth/v1/otp";
  nlohmann::json body = {{"email", email}};
  auto fetch = http::Fetch(config_.url + path,
                           Options(config_, "POST", {}, "application/json", body.dump()));
  Result<http::Response> r = co_await io_.Run(std::move(fetch));
  if (!r) co_return r.error();
  if (!r->Ok()) co_return StatusError(*r, path);
  co_return Error();
}

runtime::Task<Error> BackendClient::logOut() {
  const std::string path = "/auth/v1/logout";
  // Takes the session out before the first suspension, so code running while the request is under
  // way already sees a signed-out client, and a failed request cannot bring the session back.
  std::optional<BackendSession> session = std::move(session_);
  // Moving from an optional leaves it engaged with a moved-from value, so without this reset
  // session_ would still count as signed in.
  session_.reset();
  // Logging out twice, or without a session, succeeds and sends nothing.
  if (!session) co_return Error();
  auto fetch = http::Fetch(config_.url + path, Options(config_, "POST",
                                                       "Bearer " + session->access_token,
                                                       "application/json", "{}"));
  Result<http::Response> r = co_await io_.Run(std::move(fetch));
  if (!r) co_return r.error();
  if (!r->Ok()) co_return StatusError(*r, path);
  co_return Error();
}

runtime::Task<Result<std::string>> BackendClient::callTextFunction(std::string name) {
  const std::string path = "/rest/v1/rpc/" + QueryEscape(name);
  // Checked before the request is built, because the token is read from session_ just below; with
  // no session the call ends here and nothing is sent.
  if (!session_) co_return quarl::Err(BackendFail("No signed-in user"));
  auto fetch = http::Fetch(config_.url + path, Options(config_, "POST",
                                                       "Bearer " + session_->access_token,
                                                       "application/json", "{}"));
  Result<http::Response> r = co_await io_.Run(std::move(fetch));
  if (!r) co_return quarl::Err(r.error());
  if (!r->Ok()) co_return quarl::Err(StatusError(*r, path));
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  // The answer must be a bare JSON string: a body of "abc" with its quotes yields abc without
  // them, while null, a number or an object is an error.
  if (j.is_discarded() || !j.is_string()) {
    co_return quarl::Err(BackendFail("The function's answer is not a text"));
  }
  co_return j.get<std::string>();
}

// Sends the caller's `authorization` unchanged and does not look at session_, so the caller must
// include the "Bearer " prefix. A bad status becomes an error; the returned int is the status of a
// successful answer, such as 200.
runtime::Task<Result<int>> BackendClient::invokeFunction(std::string name,
                                                         std::string authorization,
                                                         std::string body) {
  const std::string path = "/functions/v1/" + QueryEscape(name);
  auto fetch = http::Fetch(config_.url + path, Options(config_, "POST", std::move(authorization),
                                                       "text/plain", std::move(body)));
  Result<http::Response> r = co_await io_.Run(std::move(fetch));
  if (!r) co_return quarl::Err(r.error());
  if (!r->Ok()) co_return quarl::Err(StatusError(*r, path));
  co_return r->status;
}

// Reads and removes in one request: the DELETE returns the rows it deleted, so a later call does
// not see them again. Both filters must stay, or the rows of the account's other devices would be
// taken too.
runtime::Task<Result<std::vector<std::string>>> BackendClient::takeSyncOperations(
    std::string user_id, std::string device_id) {
  const std::string path = "/rest/v1/sync_operations";
  http::RequestOptions o =
      Options(config_, "DELETE", "Bearer " + (session_ ? session_->access_token : ""), {}, {});
  // Asks for the deleted rows in the answer. Without this header there would be no array to parse
  // below.
  o.headers.emplace_back("Prefer", "return=representation");
  auto fetch = http::Fetch(config_.url + path + "?user_id=eq." + QueryEscape(user_id) +
                               "&device_id=eq." + QueryEscape(device_id),
                           std::move(o));
  Result<http::Response> r = co_await io_.Run(std::move(fetch));
  if (!r) co_return quarl::Err(r.error());
  if (!r->Ok()) co_return quarl::Err(StatusError(*r, path));
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_discarded() || !j.is_array()) {
    co_return quarl::Err(BackendFail("The deleted rows are not a JSON array"));
  }
  std::vector<std::string> out;
  for (const auto& row : j) {
    // `row` is const, and operator[] on a const JSON object requires the key to exist, so
    // contains() has to come first.
    if (!row.is_object() || !row.contains("data") || !row["data"].is_string()) {
      co_return quarl::Err(BackendFail("A deleted row has no data text"));
    }
    out.push_back(row["data"].get<std::string>());
  }
  co_return out;
}

runtime::Task<Error> BackendClient::updateDeviceIdToken(std::string user_id, std::string device_id,
                                                        std::string updated_at,
                                                        std::optional<std::string> fcm_token) {
  const std::string path = "/rest/v1/device_id_tokens";
  // "fcm_token" starts as null and is replaced when a token is given. Passing nullopt therefore
  // clears the stored token; leaving the key out would keep the old one.
  nlohmann::json body = {{"user_id", user_id},
                         {"device_id", device_id},
                         {"updated_at", updated_at},
                         {"fcm_token", nullptr}};
  if (fcm_token) body["fcm_token"] = *fcm_token;
  auto fetch = http::Fetch(
      config_.url + path + "?device_id=eq." + QueryEscape(device_id) + "&user_id=eq." +
          QueryEscape(user_id),
      Options(config_, "PATCH", "Bearer " + (session_ ? session_->access_token : ""),
              "application/json", body.dump()));
  Result<http::Response> r = co_await io_.Run(std::move(fetch));
  if (!r) co_return r.error();
  if (!r->Ok()) co_return StatusError(*r, path);
  co_return Error();
}

namespace {

// "device_id", "name" and `column` of each row; a value that is neither text nor null fails all.
Result<std::vector<realm_device::DeviceRow>> ParseDeviceRows(const std::string& body,
                                                             const std::string& column) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_array()) {
    return quarl::Err(BackendFail("The device rows are not a JSON array"));
  }
  std::vector<realm_device::DeviceRow> out;
  for (const auto& row : j) {
    if (!row.is_object() || !row.contains("device_id") || !row["device_id"].is_string()) {
      return quarl::Err(BackendFail("A device row has no device_id text"));
    }
    realm_device::DeviceRow d;
    d.device_id = row["device_id"].get<std::string>();
    // Pairs each JSON key with the member it fills, so one loop checks both. The pointers refer to
    // `d`, so `d` may be moved into `out` only after the loop is done.
    const std::pair<std::string, std::optional<std::string>*> fields[] = {{"name", &d.name},
                                                                          {column, &d.url}};
    for (const auto& [key, slot] : fields) {
      // A missing key and a JSON null mean the same thing: the optional stays empty and the row is
      // still returned.
      if (!row.contains(key) || row[key].is_null()) continue;
      if (!row[key].is_string()) {
        return quarl::Err(BackendFail("A device row's " + key + " is not text"));
      }
      *slot = row[key].get<std::string>();
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

// Converts the stored session to the type this interface uses. It returns a copy, so a caller
// holding it across a logOut or a new sign-in has the old token.
std::optional<realm_device::RealmDeviceBackend::Session> BackendClient::currentSession() const {
  if (!session_) return std::nullopt;
  return Session{session_->user_id, session_->access_token};
}

// `fields` is already serialized JSON and goes out as it is, so the caller answers for its
// validity and for the columns it names. The row is picked by both ids, in the same table
// updateDeviceIdToken writes.
runtime::Task<Error> BackendClient::updateDeviceRow(std::string user_id, std::string device_id,
                                                    std::string fields) {
  const std::string path = "/rest/v1/device_id_tokens";
  auto fetch = http::Fetch(
      config_.url + path + "?device_id=eq." + QueryEscape(device_id) + "&user_id=eq." +
          QueryEscape(user_id),
      Options(config_, "PATCH", "Bearer " + (session_ ? session_->access_token : ""),
              "application/json", std::move(fields)));
  Result<http::Response> r = co_await io_.Run(std::move(fetch));
  if (!r) co_return r.error();
  if (!r->Ok()) co_return StatusError(*r, path);
  co_return Error();
}

runtime::Task<Result<std::vector<realm_device::DeviceRow>>> BackendClient::selectDeviceRows(
    std::string user_id, std::string column) {
  const std::string path = "/rest/v1/device_id_tokens";
  // `column` is used three times: to select, to filter out rows where it is null, and as the key
  // ParseDeviceRows reads. For "url" and user "u1" the query is
  // "?select=device_id,name,url&user_id=eq.u1&url=not.is.null".
  auto fetch = http::Fetch(config_.url + path + "?select=device_id,name," + QueryEscape(column) +
                               "&user_id=eq." + QueryEscape(user_id) + "&" +
                               QueryEscape(column) + "=not.is.null",
                           Options(config_, "GET",
                                   "Bearer " + (session_ ? session_->access_token : ""), {}, {}));
  Result<http::Response> r = co_await io_.Run(std::move(fetch));
  if (!r) co_return quarl::Err(r.error());
  if (!r->Ok()) co_return quarl::Err(StatusError(*r, path));
  co_return ParseDeviceRows(r->body, column);
}

namespace {

// Escapes each segment but keeps the slashes between them, since QueryEscape would turn them into
// "%2F". Bucket "b" with path "u1/10:20.db" gives "/storage/v1/object/b/u1/10%3A20.db".
std::string ObjectPath(const std::string& bucket, const std::string& path) {
  std::string out = "/storage/v1/object/" + QueryEscape(bucket) + "/";
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    // For the last segment the length is npos, which makes substr run to the end. A path ending in
    // "/" leaves `start` equal to its size, which substr allows and answers with an empty string.
    out += QueryEscape(path.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) break;
    out += "/";
    start = slash + 1;
  }
  return out;
}

}  // namespace

runtime::Task<Error> BackendClient::uploadObject(std::string bucket, std::string path,
                                                 std::string bytes) {
  const std::string url_path = ObjectPath(bucket, path);
  auto fetch = http::Fetch(config_.url + url_path,
                           Options(config_, "POST", "Bearer " + (session_ ? session_->access_token : ""),
                                   "application/octet-stream", std::move(bytes)));
  Result<http::Response> r = co_await io_.Run(std::move(fetch));
  if (!r) co_return r.error();
  // Names the bucket but not url_path, because the object's path can hold the user's id.
  // downloadObject does the same.
  if (!r->Ok()) co_return StatusError(*r, "/storage/v1/object/" + bucket);
  co_return Error();
}

runtime::Task<Result<std::string>> BackendClient::downloadObject(std::string bucket,
                                                                 std::string path) {
  const std::string url_path = ObjectPath(bucket, path);
  auto fetch = http::Fetch(config_.url + url_path,
                           Options(config_, "GET", "Bearer " + (session_ ? session_->access_token : ""),
                                   {}, {}));
  Result<http::Response> r = co_await io_.Run(std::move(fetch));
  if (!r) co_return quarl::Err(r.error());
  if (!r->Ok()) co_return quarl::Err(StatusError(*r, "/storage/v1/object/" + bucket));
  // The explicit move is needed: r->body is a member, not a local variable, so a plain co_return
  // would copy the whole object.
  co_return std::move(r->body);
}

runtime::Task<Result<std::vector<std::string>>> BackendClient::listObjects(std::string bucket,
                                                                          std::string folder) {
  const std::string path = "/storage/v1/object/list/" + QueryEscape(bucket);
  // The slash is added here, so `folder` comes without one. The names returned are relative to
  // that folder; a caller must put "folder/" back in front before using them with downloadObject
  // or removeObjects.
  nlohmann::json body = {{"prefix", folder + "/"},
                         {"limit", 100},
                         {"sortBy", {{"column", "name"}, {"order", "asc"}}}};
  auto fetch = http::Fetch(config_.url + path,
                           Options(config_, "POST", "Bearer " + (session_ ? session_->access_token : ""),
                                   "application/json", body.dump()));
  Result<http::Response> r = co_await io_.Run(std::move(fetch));
  if (!r) co_return quarl::Err(r.error());
  if (!r->Ok()) co_return quarl::Err(StatusError(*r, path));
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_discarded() || !j.is_array()) {
    co_return quarl::Err(BackendFail("The listing is not a JSON array"));
  }
  std::vector<std::string> names;
  for (const auto& e : j) {
    if (!e.is_object() || !e.value("name", nlohmann::json()).is_string()) {
      co_return quarl::Err(BackendFail("A listed entry has no name"));
    }
    names.push_back(e["name"].get<std::string>());
  }
  co_return names;
}

runtime::Task<Error> BackendClient::removeObjects(std::string bucket,
                                                  std::vector<std::string> paths) {
  const std::string path = "/storage/v1/object/" + QueryEscape(bucket);
  // Paths are complete ("folder/name") and travel in the JSON body, so they are not URL-escaped as
  // ObjectPath does for a single object.
  nlohmann::json body = {{"prefixes", paths}};
  auto fetch = http::Fetch(config_.url + path,
                           Options(config_, "DELETE", "Bearer " + (session_ ? session_->access_token : ""),
                                   "application/json", body.dump()));
  Result<http::Response> r = co_await io_.Run(std::move(fetch));
  if (!r) co_return r.error();
  if (!r->Ok()) co_return StatusError(*r, path);
  co_return Error();
}

}  // namespace corvane::backend
