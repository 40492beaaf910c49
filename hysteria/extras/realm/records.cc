#include "hysteria/extras/realm/records.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace quarl::realm {
namespace {

using nlohmann::json;

Result<json> ParseObject(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return Err(errors::New("invalid JSON in realm server reply"));
  if (!j.is_object()) return Err(errors::New("realm server reply is not a JSON object"));
  return j;
}

Error Field(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string())
    return errors::New(fmt::format("realm server reply: \"{}\" is not a string", key));
  out = it->get<std::string>();
  return {};
}

Error Field(const json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_number_integer()) {
    return errors::New(fmt::format("realm server reply: \"{}\" is not an integer", key));
  }
  out = it->get<int64_t>();
  return {};
}

Error Field(const json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array())
    return errors::New(fmt::format("realm server reply: \"{}\" is not a list", key));
  for (const auto& e : *it) {
    if (!e.is_string()) {
      return errors::New(fmt::format("realm server reply: \"{}\" holds a non-text entry", key));
    }
    out.push_back(e.get<std::string>());
  }
  return {};
}

}  // namespace

std::string EncodeAddressRequest(const std::vector<std::string>& addresses) {
  return json{{"addresses", addresses}}.dump();
}

std::string EncodeHeartbeatRequest(const std::vector<std::string>& addresses) {
  json j = json::object();
  if (!addresses.empty()) j["addresses"] = addresses;
  return j.dump();
}

std::string EncodeConnectRequest(const std::vector<std::string>& addresses, std::string_view nonce,
                                 std::string_view obfs) {
  return json{{"addresses", addresses}, {"nonce", nonce}, {"obfs", obfs}}.dump();
}

Result<RegisterResponse> DecodeRegisterResponse(std::string_view body) {
  QUARL_ASSIGN_OR_RETURN(json j, ParseObject(body));
  RegisterResponse r;
  if (Error e = Field(j, "session_id", r.session_id)) return Err(e);
  if (Error e = Field(j, "ttl", r.ttl)) return Err(e);
  return r;
}

Result<HeartbeatResponse> DecodeHeartbeatResponse(std::string_view body) {
  QUARL_ASSIGN_OR_RETURN(json j, ParseObject(body));
  HeartbeatResponse r;
  if (Error e = Field(j, "ttl", r.ttl)) return Err(e);
  return r;
}

Result<ConnectResponse> DecodeConnectResponse(std::string_view body) {
  QUARL_ASSIGN_OR_RETURN(json j, ParseObject(body));
  ConnectResponse r;
  if (Error e = Field(j, "addresses", r.addresses)) return Err(e);
  if (Error e = Field(j, "nonce", r.nonce)) return Err(e);
  if (Error e = Field(j, "obfs", r.obfs)) return Err(e);
  return r;
}

ErrorResponse DecodeErrorResponse(std::string_view body) {
  auto j = ParseObject(body);
  ErrorResponse r;
  if (!j) return r;
  if (Field(*j, "error", r.error) || Field(*j, "message", r.message)) return ErrorResponse{};
  return r;
}

Error MakeStatusError(int code, ErrorResponse response) {
  std::string text =
      response.error.empty() && response.message.empty()
          ? fmt::format("realm server returned {}", code)
          : fmt::format("realm server returned {}: {}: {}", code, response.error, response.message);
  return errors::NewTyped(StatusError{code, std::move(response)}, std::move(text));
}

int StatusCodeOf(const Error& err) {
  const StatusError* s = errors::As<StatusError>(err);
  return s ? s->code : 0;
}

}  // namespace quarl::realm
