// The calls that manage the user's own servers over SSH.
#include "app/api/servers.h"
#include "app/api/kit.h"
#include "common/context/wait.h"
#include "common/sshhelper/cache/cache.h"
#include "common/sshhelper/status/status.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include "common/sshhelper/sshhelper.h"

#include <fstream>
#include <iterator>

namespace quarl::api {
namespace pb = kivo::api;

Error InvalidArgument(std::string text) {
  return errors::NewTyped(InvalidArgumentError{}, std::move(text));
}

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
  if (req.install() || req.uninstall()) {
    co_return Err(errors::NewTyped(UnimplementedError{}, "method Kivo install not implemented"));
  }
  struct Step {
    bool on;
    const char* command;
    const char* failure;
  };
  const Step steps[] = {
      {req.start(), "systemctl start kivo", "failed to start kivo: {}"},
      {req.stop(), "systemctl stop kivo", "failed to stop kivo: {}"},
      {req.restart(), "systemctl restart kivo", "failed to restart kivo: {}"},
  };
  const Step* step = nullptr;
  for (const Step& s : steps) {
    if (s.on) {
      step = &s;
      break;
    }
  }
  if (step == nullptr) {
    if (req.update()) {
      co_return Err(errors::NewTyped(UnimplementedError{}, "method Kivo update not implemented"));
    }
    co_return pb::Receipt();
  }
  auto dial = ServerConfigToDialConfig(req.ssh_config());
  if (!dial) co_return Err(dial.error());
  auto lease = co_await kit->ssh_clients->Get(std::move(*dial));
  if (!lease) co_return Err(lease.error());
  // Under the server's install lock: a service is not started while another call installs it.
  auto run = [step, lock = &lease->InstallLock()](sshhelper::Client& c) -> Error {
    std::lock_guard hold(*lock);
    if (Error e = c.Run(step->command, true)) return errors::Wrap(fmt::runtime(step->failure), e);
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

}  // namespace quarl::api
