#include "hysteria/core/hysteria2/errors.h"

namespace quarl::hysteria2 {

Error NewConfigError(std::string field, std::string reason) {
  std::string text = "invalid config: " + field + ": " + reason;
  return errors::NewTyped(ConfigError{std::move(field), std::move(reason)}, std::move(text));
}

Error NewConnectError(Error cause) {
  std::string text = "connect error: " + cause.Message();
  return errors::NewTyped(ConnectError{}, std::move(text), std::move(cause));
}

Error NewAuthError(int status_code) {
  return errors::NewTyped(AuthError{status_code},
                          "authentication error, HTTP status code: " + std::to_string(status_code));
}

Error NewDialError(std::string message) {
  std::string text = "dial error: " + message;
  return errors::NewTyped(DialError{std::move(message)}, std::move(text));
}

Error NewClosedError(Error cause) {
  std::string text = cause ? "connection closed: " + cause.Message() : "connection closed";
  return errors::NewTyped(ClosedError{}, std::move(text), std::move(cause));
}

}  // namespace quarl::hysteria2
