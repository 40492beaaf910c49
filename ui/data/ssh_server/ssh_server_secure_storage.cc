/*
 * Turns credential records into JSON text and back. Writing goes through toJson, which sets the
 * members one by one, and toText, which dumps them. Reading goes from fromText, which only parses,
 * to fromJson, which checks the type of each known member and stops at the first wrong one. Errors
 * name the member but not its value, so no secret gets into a message. The two functions at the
 * end build the keys under which the records are stored.
 */
#include "ui/data/ssh_server/ssh_server_secure_storage.h"

#include <cmath>
#include <limits>
#include <utility>

namespace corvane::ssh_server {
namespace {

nlohmann::ordered_json OrNull(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

Error TypeError(std::string_view member, std::string_view wanted) {
  return quarl::errors::New("invalid credential record: \"" + std::string(member) + "\" is not " +
                            std::string(wanted));
}

// A text member: absent or null leaves it unset.
Error ReadText(const nlohmann::json& j, const char* member, std::optional<std::string>* out) {
  auto it = j.find(member);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return TypeError(member, "a string");
  *out = it->get<std::string>();
  return {};
}

}  // namespace

nlohmann::ordered_json SshServerSecureStorage::toJson() const {
  // An ordered_json keeps the order of insertion, so the order of these assignments is the order
  // in the text. A plain nlohmann::json would sort the members by name.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["port"] = port;
  j["user"] = user;
  j["password"] = OrNull(password);
  j["sshPassword"] = OrNull(sshPassword);
  j["sshKey"] = OrNull(sshKey);
  j["sshKeyPath"] = OrNull(sshKeyPath);
  j["passphrase"] = OrNull(passphrase);
  j["pubKey"] = OrNull(pubKey);
  j["globalSshKeyName"] = OrNull(globalSshKeyName);
  return j;
}

std::string SshServerSecureStorage::toText() const { return toJson().dump(); }

Result<SshServerSecureStorage> SshServerSecureStorage::fromJson(const nlohmann::json& j) {
  if (!j.is_object()) {
    return quarl::Err(quarl::errors::New("invalid credential record: not a JSON object"));
  }
  SshServerSecureStorage r;
  if (auto it = j.find("port"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) return quarl::Err(TypeError("port", "a number"));
    if (it->is_number_float()) {
      // Cuts toward zero, so 2222.9 gives 2222. The range is checked before the cast, as casting a
      // double that int64_t can't hold is undefined. The upper test is `>=` because the largest
      // int64_t, 2^63 - 1, rounds up to 2^63 as a double.
      double d = std::trunc(it->get<double>());
      if (!std::isfinite(d) || d < static_cast<double>(std::numeric_limits<int64_t>::min()) ||
          d >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
        return quarl::Err(TypeError("port", "an integer"));
      }
      r.port = static_cast<int64_t>(d);
    } else if (it->is_number_unsigned() &&
               it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      // Above 2^63 - 1 the conversion below would turn the number negative.
      return quarl::Err(TypeError("port", "an integer"));
    } else {
      r.port = it->get<int64_t>();
    }
  }
  if (auto it = j.find("user"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return quarl::Err(TypeError("user", "a string"));
    r.user = it->get<std::string>();
  }
  // The names must match those in toJson, or a member would be written and not read back.
  const std::pair<const char*, std::optional<std::string>*> texts[] = {
      {"password", &r.password},
      {"sshPassword", &r.sshPassword},
      {"sshKey", &r.sshKey},
      {"sshKeyPath", &r.sshKeyPath},
      {"passphrase", &r.passphrase},
      {"pubKey", &r.pubKey},
      {"globalSshKeyName", &r.globalSshKeyName}};
  for (const auto& [name, field] : texts) {
    if (Error err = ReadText(j, name, field)) return quarl::Err(err);
  }
  return r;
}

Result<SshServerSecureStorage> SshServerSecureStorage::fromText(std::string_view text) {
  // With `false` as the last argument a broken text gives a discarded value instead of an
  // exception.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    return quarl::Err(quarl::errors::New("invalid credential record: not JSON"));
  }
  return fromJson(j);
}

// The three names are spelled as in the server record, so SshServerSecureStorage::fromText can
// read this text too.
nlohmann::ordered_json CommonSshKeySecureStorage::toJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["sshKey"] = OrNull(sshKey);
  j["sshKeyPath"] = OrNull(sshKeyPath);
  j["passphrase"] = OrNull(passphrase);
  return j;
}

std::string CommonSshKeySecureStorage::toText() const { return toJson().dump(); }

// The name "web" with 48213 gives "server_web_48213".
std::string ServerStorageKey(std::string_view name, int number) {
  return std::string(kServerKeyPrefix) + std::string(name) + "_" + std::to_string(number);
}

std::string CommonSshKeyStorageKey(std::string_view name) {
  return std::string(kCommonSshKeyPrefix) + std::string(name);
}

}  // namespace corvane::ssh_server
