#pragma once

// The JSON records of the rendezvous protocol. Replies may carry keys we do not know (ignored);
// a missing key reads as empty or 0; a key of the wrong type is a decoding error.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"

namespace quarl::realm {

struct RegisterResponse {
  std::string session_id;
  int64_t ttl = 0;  // seconds
};
struct HeartbeatResponse {
  int64_t ttl = 0;
};
struct ConnectResponse {
  std::vector<std::string> addresses;
  std::string nonce;
  std::string obfs;
};
// The data of a "punch" event: the client's addresses and the attempt's metadata.
using PunchEvent = ConnectResponse;
struct ErrorResponse {
  std::string error;
  std::string message;
};

// Request bodies. `addresses` is always written for Register (an empty list too), left out of a
// heartbeat when empty.
std::string EncodeAddressRequest(const std::vector<std::string>& addresses);
std::string EncodeHeartbeatRequest(const std::vector<std::string>& addresses);
std::string EncodeConnectRequest(const std::vector<std::string>& addresses, std::string_view nonce,
                                 std::string_view obfs);

Result<RegisterResponse> DecodeRegisterResponse(std::string_view body);
Result<HeartbeatResponse> DecodeHeartbeatResponse(std::string_view body);
Result<ConnectResponse> DecodeConnectResponse(std::string_view body);
// Never fails: a body that does not decode leaves both fields empty.
ErrorResponse DecodeErrorResponse(std::string_view body);

// A refused request: the status code and the server's error record. Its text is "realm server
// returned %d: %s: %s" when either field is set, else "realm server returned %d".
struct StatusError {
  int code = 0;
  ErrorResponse response;
};
Error MakeStatusError(int code, ErrorResponse response);
// The status code of a StatusError in `err`'s chain, or 0.
int StatusCodeOf(const Error& err);

}  // namespace quarl::realm
