#pragma once

// The REALITY client security layer of a node: its configuration is completed once at creation,
// and each dial runs the REALITY handshake to the dial's destination.

#include <memory>
#include <vector>

#include "transport/security/engine.h"
#include "transport/security/reality/config.h"
#include "transport/security/reality/uclient.h"

namespace quarl::reality {

class Engine final : public security::Engine {
 public:
  Engine(RealityConfig config, UClientOptions opts)
      : Config(std::move(config)), opts_(std::move(opts)) {}

  // The verified connection (the imitating TLS client, handshake done) to the last destination
  // among `opts`.
  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> GetClientConn(
      std::shared_ptr<buf::Conn> conn, std::vector<security::Option> opts) override;
  using security::Engine::GetClientConn;

  // A configuration whose only setting is the server name.
  Result<std::shared_ptr<tls::Config>> GetTLSConfig(std::vector<security::Option> opts) override;

  const RealityConfig Config;

 private:
  const UClientOptions opts_;
};

struct BuildOptions {
  // The key log path is honoured only from a configuration the user wrote.
  bool user_written = true;
};

// Completes `config` (CompleteConfig) and builds the engine.
Result<std::shared_ptr<Engine>> NewEngine(RealityConfig config, BuildOptions build = {},
                                          UClientOptions opts = {});

}  // namespace quarl::reality
