#include "transport/security/reality/engine.h"

#include "common/log/log.h"
#include "transport/security/tls/config.h"
#include "transport/security/tls13/conn.h"

namespace quarl::reality {

Result<std::shared_ptr<Engine>> NewEngine(RealityConfig config, BuildOptions build,
                                          UClientOptions opts) {
  if (Error e = CompleteConfig(config)) return Err(e);
  if (!build.user_written && !config.master_key_log().empty()) {
    if (config.master_key_log() != "none") {
      log::Warn("master key log is ignored in a configuration from a subscription or link");
    }
    config.clear_master_key_log();
  }
  return std::make_shared<Engine>(std::move(config), std::move(opts));
}

boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Engine::GetClientConn(
    std::shared_ptr<buf::Conn> conn, std::vector<security::Option> opts) {
  const net::Destination* dest = nullptr;
  for (const auto& o : opts) {
    if (const auto* d = std::get_if<security::OptionWithDestination>(&o)) dest = &d->Dest;
  }
  if (dest == nullptr) co_return Err(errors::New("REALITY: no destination provided"));
  net::Destination to = *dest;
  auto u = co_await UClient(std::move(conn), Config, std::move(to), opts_);
  if (!u) co_return Err(u.error());
  co_return std::shared_ptr<buf::Conn>((*u)->Conn);
}

Result<std::shared_ptr<tls::Config>> Engine::GetTLSConfig(std::vector<security::Option>) {
  QUARL_ASSIGN_OR_RETURN(auto c, tls::GetTLSConfig(nullptr));
  c->server_name = Config.server_name();
  return c;
}

}  // namespace quarl::reality
