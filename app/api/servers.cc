// The calls that manage the user's own servers over SSH.
#include "app/api/servers.h"
#include "app/api/kit.h"
#include "common/sshhelper/cache/cache.h"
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

}  // namespace quarl::api
