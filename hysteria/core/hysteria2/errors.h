#pragma once

// The error kinds of a Hysteria 2 client connection. Callers decide by the kind (a dead
// connection against a busy one), never by the text: `errors::As<ClosedError>` and the others find
// them anywhere in a chain.

#include <string>

#include "common/errors/errors.h"

namespace quarl::hysteria2 {

struct ConfigError {
  std::string field;
  std::string reason;
};
// "invalid config: <field>: <reason>"
Error NewConfigError(std::string field, std::string reason);

struct ConnectError {};
// "connect error: <cause>", unwrapping to the cause.
Error NewConnectError(Error cause);

struct AuthError {
  int status_code = 0;
};
// "authentication error, HTTP status code: <code>"
Error NewAuthError(int status_code);

struct DialError {
  std::string message;
};
// "dial error: <message>"
Error NewDialError(std::string message);

struct ClosedError {};
// "connection closed: <cause>", or "connection closed" without one; unwraps to the cause.
Error NewClosedError(Error cause = {});

}  // namespace quarl::hysteria2
