// The calls that manage the user's own servers over SSH.
#include "app/api/servers.h"
#include "app/api/kit.h"
#include "app/util/inbound_to_outbound.h"
#include "common/context/wait.h"
#include "common/serial/legacy_type_urls.h"
#include "common/serial/serial.h"
#include "common/sshhelper/cache/cache.h"
#include "common/sshhelper/install.h"
#include "common/sshhelper/sshhelper.h"
#include "common/sshhelper/status/status.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

namespace quarl::api {
namespace pb = kivo::api;

Error InvalidArgument(std::string text) {
  return errors::NewTyped(InvalidArgumentError{}, std::move(text));
}

Error Internal(std::string text) { return errors::NewTyped(InternalError{}, std::move(text)); }

Result<sshhelper::DialConfig> ServerConfigToDialConfig(const pb::ServerSshConfig& c) {
  sshhelper::DialConfig d;
  const std::string port = std::to_string(c.port() & 0xffff);
  d.addr = c.address().find(':') != std::string::npos ? "[" + c.address() + "]:" + port
                                                      : c.address() + ":" + port;
  d.user = c.username();
  d.password = c.sudo_password();
  if (!c.ssh_key().empty()) {
    d.private_key = c.ssh_key();
  } else if (!c.ssh_key_path().empty()) {
    std::ifstream in(c.ssh_key_path(), std::ios::binary);
    if (!in) {
      return Err(errors::Wrap("failed to read private key: {}",
                              errors::New("open " + c.ssh_key_path() + ": cannot be read")));
    }
    d.private_key.assign(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) {
      return Err(errors::Wrap("failed to read private key: {}",
                              errors::New("read " + c.ssh_key_path() + ": failed")));
    }
  }
  d.private_key_passphrase = c.ssh_key_passphrase();
  if (!c.server_pub_key().empty()) d.host_key = c.server_pub_key();
  return d;
}

// The key exchange alone: the user has not confirmed this key yet, so no password or key is sent
// to the server that presents it.
Reply<pb::GetServerPublicKeyResponse> GetServerPublicKey(KitPtr, Context,
                                                         pb::GetServerPublicKeyRequest req) {
  auto dial = ServerConfigToDialConfig(req.ssh_config());
  if (!dial) co_return Err(dial.error());
  auto presented = co_await sshhelper::FetchHostKey(dial->addr, dial->timeout);
  if (!presented) co_return Err(presented.error());
  pb::GetServerPublicKeyResponse out;
  if (dial->host_key) {
    // A pinned key is compared, not handed back.
    auto pinned = sshhelper::ParsePublicKeyFromAny(*dial->host_key);
    if (!pinned) co_return Err(errors::Wrap("failed to parse public key: {}", pinned.error()));
    if (*pinned != *presented) {
      co_return Err(errors::Wrap("failed to ssh.Dial: {}",
                                 errors::New("ssh: handshake failed: host key mismatch")));
    }
    co_return out;
  }
  out.set_public_key(*presented);
  co_return out;
}

Reply<pb::ServerActionResponse> ServerAction(KitPtr kit, Context, pb::ServerActionRequest req) {
  // Checked before anything is dialled: without it there is no server to act on.
  if (!req.has_ssh_config()) co_return Err(InvalidArgument("ssh_config is required"));
  auto dial = ServerConfigToDialConfig(req.ssh_config());
  if (!dial) co_return Err(dial.error());
  auto lease = co_await kit->ssh_clients->Get(std::move(*dial));
  if (!lease) co_return Err(lease.error());
  Error err;
  if (req.action() == pb::ServerActionRequest::ACTION_SHUTDOWN) {
    auto shutdown = [](sshhelper::Client& c) { return c.Shutdown(); };
    err = co_await lease->client()->Do(shutdown);
  } else if (req.action() == pb::ServerActionRequest::ACTION_RESTART) {
    auto reboot = [](sshhelper::Client& c) { return c.Reboot(); };
    err = co_await lease->client()->Do(reboot);
  }
  if (err) co_return Err(err);
  co_return pb::ServerActionResponse();
}

boost::asio::awaitable<Error> MonitorServer(KitPtr kit, Context ctx, pb::MonitorServerRequest req,
                                            MonitorSendFunc send) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!req.has_ssh_config()) co_return InvalidArgument("ssh_config is required");
  // The speeds are per whole second: a shorter period has no defined speed.
  if (req.interval() < 1) co_return InvalidArgument("interval must be at least 1 second");
  auto dial = ServerConfigToDialConfig(req.ssh_config());
  if (!dial) co_return dial.error();
  auto lease = co_await kit->ssh_clients->Get(std::move(*dial));
  if (!lease) co_return lease.error();
  auto started = co_await sshhelper::status::Stream::Start(lease->client(),
                                                           std::chrono::seconds(req.interval()));
  if (!started) co_return InvalidArgument(started.error().Message());
  auto& stream = **started;
  for (;;) {
    auto next = stream.Next();
    auto ended = ctx.Wait();
    auto first = co_await (std::move(next) || std::move(ended));
    if (first.index() == 1) co_return Error();
    const auto& sample = std::get<0>(first);
    if (!sample) co_return Error();
    pb::MonitorServerResponse r;
    r.set_cpu(sample->cpu_usage);
    r.set_used_memory(sample->mem_all - std::min(sample->mem_avail, sample->mem_all));
    r.set_total_memory(sample->mem_all);
    r.set_used_disk(sample->disk_used);
    r.set_total_disk(sample->disk_all);
    r.set_net_in_speed(sample->net_in_speed);
    r.set_net_out_speed(sample->net_out_speed);
    r.set_net_in_usage(sample->net_in_usage);
    r.set_net_out_usage(sample->net_out_usage);
    // The client went: nothing more to send to.
    if (send(std::move(r))) co_return Error();
  }
}

Reply<pb::PelmorStatusResponse> PelmorStatus(KitPtr kit, Context, pb::PelmorStatusRequest req) {
  if (!req.has_ssh_config()) co_return Err(InvalidArgument("ssh_config is required"));
  auto dial = ServerConfigToDialConfig(req.ssh_config());
  if (!dial) co_return Err(dial.error());
  auto lease = co_await kit->ssh_clients->Get(std::move(*dial));
  if (!lease) co_return Err(lease.error());
  auto probe = [](sshhelper::Client& c) -> Result<pb::PelmorStatusResponse> {
    pb::PelmorStatusResponse out;
    for (const char* path : {"/usr/local/bin/kivo", "/etc/systemd/system/kivo.service"}) {
      auto there = c.FileExisted(path);
      if (!there) return Err(there.error());
      if (!*there) return out;
    }
    out.set_installed(true);
    auto version = c.Output("kivo --version", false);
    if (version.err) return Err(version.err);
    std::string_view text = version.output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const size_t blank = text.rfind(' ');
    out.set_version(std::string(blank == std::string_view::npos ? text : text.substr(blank + 1)));
    auto status = c.GetServiceStatus("kivo");
    if (!status) return Err(status.error());
    out.set_start_time(status->start_at);
    out.set_memory(status->memory);
    return out;
  };
  co_return co_await lease->client()->Do(probe);
}

Reply<pb::Receipt> Kivo(KitPtr kit, Context, pb::KivoRequest req) {
  if (!req.has_ssh_config()) co_return Err(InvalidArgument("ssh_config is required"));
  enum class Action { kNone, kInstall, kUninstall, kStart, kStop, kRestart, kUpdate };
  // The first flag set decides, in this order.
  const std::pair<bool, Action> flags[] = {
      {req.install(), Action::kInstall}, {req.uninstall(), Action::kUninstall},
      {req.start(), Action::kStart},     {req.stop(), Action::kStop},
      {req.restart(), Action::kRestart}, {req.update(), Action::kUpdate},
  };
  Action action = Action::kNone;
  for (const auto& [on, a] : flags) {
    if (on) {
      action = a;
      break;
    }
  }
  if (action == Action::kNone) co_return pb::Receipt();
  auto dial = ServerConfigToDialConfig(req.ssh_config());
  if (!dial) co_return Err(dial.error());
  auto lease = co_await kit->ssh_clients->Get(std::move(*dial));
  if (!lease) co_return Err(lease.error());
  // Under the server's install lock: a service is not started, stopped or reinstalled while
  // another call installs or configures it.
  auto run = [action, user = req.ssh_config().username(), scripts = kit->settings.install_scripts,
              lock = &lease->InstallLock()](sshhelper::Client& c) -> Error {
    std::lock_guard hold(*lock);
    auto service = [&c](const char* command, const char* failure) -> Error {
      if (Error e = c.Run(command, true)) return errors::Wrap(fmt::runtime(failure), e);
      return {};
    };
    switch (action) {
      case Action::kInstall:
        if (Error e = sshhelper::InstallKivo(c, scripts, user)) {
          return errors::Wrap("failed to install kivo: {}", e);
        }
        return {};
      case Action::kUninstall:
        if (Error e = sshhelper::UninstallKivo(c, scripts)) {
          return errors::Wrap("failed to uninstall kivo: {}", e);
        }
        return {};
      case Action::kStart:
        return service("systemctl start kivo", "failed to start kivo: {}");
      case Action::kStop:
        return service("systemctl stop kivo", "failed to stop kivo: {}");
      case Action::kRestart:
        return service("systemctl restart kivo", "failed to restart kivo: {}");
      case Action::kUpdate:
        if (Error e = sshhelper::UpdateKivo(c, scripts, user)) {
          return errors::Wrap("failed to update kivo: {}", e);
        }
        return {};
      case Action::kNone:
        break;
    }
    return {};
  };
  if (Error e = co_await lease->client()->Do(run)) co_return Err(e);
  co_return pb::Receipt();
}

// The configuration file's text as it stands, unchecked: the desktop's editor shows it.
Reply<pb::ServerConfigJsonResponse> ServerConfigJson(KitPtr kit, Context,
                                                     pb::ServerConfigRequest req) {
  if (!req.has_ssh_config()) co_return Err(InvalidArgument("ssh_config is required"));
  auto dial = ServerConfigToDialConfig(req.ssh_config());
  if (!dial) co_return Err(dial.error());
  auto lease = co_await kit->ssh_clients->Get(std::move(*dial));
  if (!lease) co_return Err(lease.error());
  auto fetch = [](sshhelper::Client& c) {
    return c.DownloadRemoteFileToMemory("/usr/local/etc/kivo/config.json");
  };
  auto text = co_await lease->client()->Do(fetch);
  if (!text) co_return Err(text.error());
  pb::ServerConfigJsonResponse out;
  out.set_config_json(std::move(*text));
  co_return out;
}

namespace {

// The configuration file, mended from the older type URLs and decoded strictly.
Result<kivo::ServerConfig> ParseServerConfig(std::string_view text) {
  return serial::DecodeJson<kivo::ServerConfig>(serial::ReplaceLegacyTypeUrls(text));
}

// Under the server's install lock (held by the caller).
Error WriteKivoConfigAndRestart(sshhelper::Client& c, std::string_view bytes) {
  if (Error e =
          sshhelper::WriteConfig(c, bytes, sshhelper::kKivoConfigPath, sshhelper::kKivoService)) {
    return errors::Wrap("failed to copy config to remote: {}", e);
  }
  if (Error e = c.Run("systemctl restart kivo", true)) {
    return errors::Wrap("failed to restart kivo: {}", e);
  }
  return {};
}

Error UpdateKivoConfig(sshhelper::Client& c, const kivo::ServerConfig& config) {
  auto json = serial::EncodeJson(config, {.indent = true});
  if (!json) return errors::Wrap("failed to marshal config: {}", json.error());
  return WriteKivoConfigAndRestart(c, *json);
}

Error UpdateKivoConfigJson(sshhelper::Client& c, std::string_view text) {
  auto config = ParseServerConfig(text);
  if (!config) return errors::Wrap("invalid config json: {}", config.error());
  return UpdateKivoConfig(c, *config);
}

// The request's server from the cache; INVALID_ARGUMENT before anything is dialled when the
// request names none.
template <class Req>
boost::asio::awaitable<Result<sshhelper::cache::Lease>> LeaseFor(const KitPtr& kit,
                                                                 const Req& req) {
  if (!req.has_ssh_config()) co_return Err(InvalidArgument("ssh_config is required"));
  auto dial = ServerConfigToDialConfig(req.ssh_config());
  if (!dial) co_return Err(dial.error());
  co_return co_await kit->ssh_clients->Get(std::move(*dial));
}

}  // namespace

Reply<pb::ServerConfigResponse> ServerConfig(KitPtr kit, Context, pb::ServerConfigRequest req) {
  auto lease = co_await LeaseFor(kit, req);
  if (!lease) co_return Err(lease.error());
  auto fetch = [](sshhelper::Client& c) {
    return c.DownloadRemoteFileToMemory(sshhelper::kKivoConfigPath);
  };
  auto text = co_await lease->client()->Do(fetch);
  if (!text) co_return Err(text.error());
  auto config = ParseServerConfig(*text);
  if (!config) co_return Err(config.error());
  pb::ServerConfigResponse out;
  *out.mutable_config() = std::move(*config);
  co_return out;
}

Reply<pb::UpdateServerConfigResponse> UpdateServerConfig(KitPtr kit, Context,
                                                         pb::UpdateServerConfigRequest req) {
  auto lease = co_await LeaseFor(kit, req);
  if (!lease) co_return Err(lease.error());
  auto update = [config = req.config(), lock = &lease->InstallLock()](sshhelper::Client& c) {
    std::lock_guard hold(*lock);
    return UpdateKivoConfig(c, config);
  };
  if (Error e = co_await lease->client()->Do(update)) {
    co_return Err(errors::Wrap("failed to update kivo config: {}", e));
  }
  co_return pb::UpdateServerConfigResponse();
}

Reply<pb::UpdateServerConfigResponse> UpdateServerConfigJson(
    KitPtr kit, Context, pb::UpdateServerConfigJsonRequest req) {
  auto lease = co_await LeaseFor(kit, req);
  if (!lease) co_return Err(lease.error());
  auto update = [text = req.config_json(), lock = &lease->InstallLock()](sshhelper::Client& c) {
    std::lock_guard hold(*lock);
    return UpdateKivoConfigJson(c, text);
  };
  if (Error e = co_await lease->client()->Do(update)) {
    co_return Err(errors::Wrap("failed to update kivo config: {}", e));
  }
  co_return pb::UpdateServerConfigResponse();
}

Reply<pb::DeployResponse> Deploy(KitPtr kit, Context, pb::DeployRequest req) {
  auto lease = co_await LeaseFor(kit, req);
  if (!lease) co_return Err(lease.error());
  // One deployment at a time per server: two would run the same install scripts against each
  // other.
  auto deploy = [req = std::move(req), scripts = kit->settings.install_scripts,
                 lock = &lease->InstallLock()](sshhelper::Client& c) -> Result<pb::DeployResponse> {
    std::lock_guard hold(*lock);
    const std::string& user = req.ssh_config().username();
    pb::DeployResponse out;
    if (Error e = c.EnableBbr()) {
      out.set_bbr_error(errors::Wrap("failed to enable bbr: {}", e).Message());
    }
    if (req.disable_firewall() && c.DetectFirewall()) {
      if (Error e = c.DisableFirewall()) {
        out.set_firewall_error(errors::Wrap("failed to disable firewall: {}", e).Message());
      }
    }
    for (const auto& [path, bytes] : req.files()) {
      std::istringstream in(bytes);
      // The files carry keys and passwords: nobody but their owner reads them.
      if (Error e = c.CopyContentToRemote(in, path, 0600)) {
        return Err(errors::Wrap("failed to copy {} to remote: {}", path, e));
      }
    }
    if (!req.reru_config().empty()) {
      if (Error e = sshhelper::InstallReru(c, scripts, user)) {
        return Err(errors::Wrap("failed to install reru: {}", e));
      }
      if (Error e = sshhelper::UpdateReruConfig(c, req.reru_config())) {
        return Err(errors::Wrap("failed to update reru config: {}", e));
      }
    }
    if (!req.hysteria_config().empty()) {
      if (Error e = sshhelper::InstallHysteria(c, scripts, user)) {
        return Err(errors::Wrap("failed to install hysteria: {}", e));
      }
      if (Error e = sshhelper::UpdateHysteriaConfig(c, req.hysteria_config())) {
        return Err(errors::Wrap("failed to update hysteria config: {}", e));
      }
    }
    if (req.has_kivo_config()) {
      if (Error e = sshhelper::InstallKivo(c, scripts, user)) {
        return Err(errors::Wrap("failed to install kivo: {}", e));
      }
      if (Error e = UpdateKivoConfig(c, req.kivo_config())) {
        return Err(errors::Wrap("failed to update kivo config: {}", e));
      }
    }
    return out;
  };
  co_return co_await lease->client()->Do(std::move(deploy));
}

Reply<pb::InboundConfigToOutboundConfigResponse> InboundConfigToOutboundConfig(
    KitPtr, Context, pb::InboundConfigToOutboundConfigRequest req) {
  Result<util::OutboundConfigs> configs;
  if (req.has_inbound()) {
    configs =
        util::InboundConfigToOutboundConfig(req.server_name(), req.inbound(), req.server_address());
  } else if (req.has_multi_inbound()) {
    configs = util::MultiInboundConfigToOutboundConfig(req.server_name(), req.multi_inbound(),
                                                       req.server_address());
  } else {
    co_return Err(InvalidArgument("inbound or multi_inbound is required"));
  }
  if (!configs) co_return Err(configs.error());
  pb::InboundConfigToOutboundConfigResponse out;
  for (auto& c : *configs) *out.add_outbound_configs() = std::move(c);
  co_return out;
}

}  // namespace quarl::api
