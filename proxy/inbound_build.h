#pragma once

// What an inbound server's package is given to turn its configuration message into its server,
// and what it gives back. The inbound builder decodes each protocol message of an inbound, looks
// it up in an InboundRegistry and calls the server's factory with an InboundBuild.
//
// A server whose settings depend on the other servers of the same inbound (an HTTP server takes
// the users of the SOCKS servers of its port) gives back a step instead of a server: the builder
// runs it, in the server's place of the order, once every message has been read.
//
// Ownership: an InboundBuild lives for one factory call; the factory copies the shared pointers
// its server keeps. A product owns its server until the builder takes it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "common/net/address.h"
#include "i/registry.h"
#include "proxy/server.h"

namespace quarl::i {
class Handler;
class TimeoutSetting;
class User;
}  // namespace quarl::i

namespace quarl::proxy {

struct InboundBuild {
  // Takes every flow and packet session the servers accept.
  std::shared_ptr<i::Handler> handler;
  std::shared_ptr<const i::TimeoutSetting> timeouts;
};

// The user that a name and password belong to; null when they belong to none.
using UserLookup =
    std::function<std::shared_ptr<const i::User>(std::string_view name, std::string_view password)>;

// One server of an inbound, or what stands for it until the inbound's other servers are known.
struct InboundProduct {
  std::shared_ptr<ProxyServer> server;
  // Warns that anyone who reaches `listen` may use the server; none for a server that demands a
  // password.
  std::function<void(const net::Address& listen)> warn_if_open;
  // A server that demands a password: its users, for the servers that share its port.
  UserLookup users;
  // Instead of `server`: makes it from the users of the inbound's servers that demand a password.
  std::function<Result<InboundProduct>(const std::vector<UserLookup>& users)> later;
  // Instead of `server`: the kind is known and its settings read, but this build cannot run it;
  // the inbound is refused with "<not_supported> is not supported yet" once every setting has been
  // read.
  std::string not_supported;
};

using InboundRegistry = i::Registry<InboundProduct, InboundBuild>;

// An IP address for an IP literal, a domain address for anything else, none for the empty text.
inline net::Address ConfiguredAddress(const std::string& text) {
  if (text.empty()) return net::Address();
  return net::ParseAddress(text);
}

}  // namespace quarl::proxy
