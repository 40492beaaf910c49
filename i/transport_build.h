#pragma once

// What a transport's package (a stream protocol such as raw TCP or WebSocket, or a security layer
// such as TLS) is given to turn its configuration message into a dialer or an engine. The dialer
// factory looks the message up in a TransportRegistry or a SecurityRegistry; only the packages
// name their message types.
//
// Ownership: a build lives for one factory call; the factory keeps shared pointers it copies.
// `protocol` is the caller's message: a transport may complete it from the security layer (a
// WebSocket host from the server name) before it dials.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "common/errors/errors.h"
#include "i/dial.h"
#include "i/registry.h"

namespace quarl::security {
class Engine;
}  // namespace quarl::security

namespace quarl::i {

class ECHResolver;

struct DialBuild {
  // The configuration message of the transport, which the transport may complete.
  google::protobuf::Message* protocol = nullptr;
  // The security layer's message, or null for none.
  const google::protobuf::Message* security = nullptr;
  // Builds the security layer of `security` (null for none); a bad layer is an error.
  std::function<Result<std::shared_ptr<security::Engine>>()> engine;
  // Where the transport's own connections come from.
  std::shared_ptr<DialerListener> socket;
  // For transports that build a security layer of their own (a second server's TLS).
  std::shared_ptr<ECHResolver> ech;
  // Whether the configuration is one the user wrote: only then are file paths in it honoured.
  bool user_written = false;
};

using TransportRegistry = Registry<std::shared_ptr<Dialer>, DialBuild>;

struct SecurityBuild {
  std::shared_ptr<ECHResolver> ech;
  // File paths in the message are honoured only for the configuration the user wrote.
  bool user_written = false;
};

using SecurityRegistry = Registry<std::shared_ptr<security::Engine>, SecurityBuild>;

// A transport whose implementation is not part of this build: the handler is built (its security
// layer too, so that a bad one is still refused), and every stream dial through it fails with
// "transport not available: <name>".
class UnavailableDialer final : public Dialer {
 public:
  explicit UnavailableDialer(std::string name) : name_(std::move(name)) {}

  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context,
                                                                  net::Destination) override {
    co_return Err(errors::New("transport not available: " + name_));
  }

 private:
  const std::string name_;
};

template <class Config>
void AddUnavailableTransport(TransportRegistry& registry, std::string name) {
  registry.Add<Config>([name = std::move(name)](
                           const Config&, const DialBuild& b) -> Result<std::shared_ptr<Dialer>> {
    QUARL_ASSIGN_OR_RETURN(auto engine, b.engine());
    (void)engine;
    return std::make_shared<UnavailableDialer>(name);
  });
}

}  // namespace quarl::i
