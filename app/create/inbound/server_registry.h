#pragma once

// The inbound servers by the type of their configuration message: each kind of server is one
// entry, keyed by the message's full name, in the one list of RegisterServers (servers.cc). A
// factory reads its message and adds its server to the build; a server whose settings depend on
// the others of the same inbound (HTTP takes the SOCKS users of its port) holds a place and fills
// it once every message has been read.
//
// Ownership: the registry owns its factories; a build borrows nothing it does not copy.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "common/net/address.h"
#include "proxy/server.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf
namespace quarl::i {
class Handler;
class TimeoutSetting;
class User;
}  // namespace quarl::i
namespace kivo::proxy::hysteria {
class Hysteria2ServerConfig;
}  // namespace kivo::proxy::hysteria

namespace quarl::create::inbound {

// Factories by the full name of the configuration message they take.
template <class Factory>
class Registry {
 public:
  // Adds the factory of `full_name`; a second one for the same name replaces the first.
  void Add(std::string_view full_name, Factory factory) {
    factories_.insert_or_assign(std::string(full_name), std::move(factory));
  }
  // The factory of `full_name`; null when none is registered.
  const Factory* Find(std::string_view full_name) const {
    auto it = factories_.find(full_name);
    return it == factories_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Factory, std::less<>> factories_;
};

// One server of an inbound and what it says when it starts on a port beyond loopback.
struct ServerEntry {
  std::shared_ptr<proxy::ProxyServer> server;
  // Warns that anyone who reaches `listen` may use the server; none for a server that demands a
  // password.
  std::function<void(const net::Address& listen)> warn_if_open;
};

// The user that a name and password belong to; null when they belong to none.
using UserLookup =
    std::function<std::shared_ptr<const i::User>(std::string_view name, std::string_view password)>;

// What the factories of one inbound's servers read and add to.
struct ServerBuild {
  std::shared_ptr<i::Handler> handler;
  std::shared_ptr<const i::TimeoutSetting> timeouts;
  // The servers in the order of their settings; a place may stay empty until `finish` runs.
  std::vector<ServerEntry> servers;
  // The last Hysteria 2 server settings among them (none: null).
  std::shared_ptr<kivo::proxy::hysteria::Hysteria2ServerConfig> hysteria2;
  // The users of the servers that demand a password, for the servers that share their port.
  std::vector<UserLookup> password_users;
  // Run in order once every setting has been read.
  std::vector<std::function<Error(ServerBuild&)>> finish;
};

using ServerFactory = std::function<Error(const google::protobuf::Message& config, ServerBuild&)>;
using ServerRegistry = Registry<ServerFactory>;

// The one list of the inbound servers of this build.
void RegisterServers(ServerRegistry& registry);

// The registry filled by RegisterServers, made on first use.
const ServerRegistry& InboundServers();

}  // namespace quarl::create::inbound
