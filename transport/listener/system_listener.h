#pragma once

// The system listener's stream side: TCP listeners with the inbound socket options of a setting,
// and Unix-domain listeners on abstract names or socket files (a file guarded by a lock file and
// optionally given a file mode), wrapped for Brutal and the PROXY protocol as the setting asks.
//
// Names of Unix listeners: "@name" is the abstract socket "name"; "@@name" is the abstract socket
// "@name" padded with zero bytes to the full 108 bytes of a socket path; anything else is a file
// path, optionally followed by "," and an octal file mode ("/run/q.sock,0660"). A name that splits
// into more than two parts at commas is a path as a whole.
//
// Listening sockets do not take SO_REUSEPORT: a second listener on a port in use fails and the
// first keeps it.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "common/context/context.h"
#include "common/net/address.h"
#include "i/dial.h"
#include "transport/socket_setting.h"

namespace quarl::transport {

// Listens on `addr`: a TCP destination with an IP (or "localhost"), or a Unix destination whose
// address text is the name. `s` may be null. Runs the accepts on the caller's executor.
boost::asio::awaitable<Result<std::shared_ptr<i::NetListener>>> DefaultListen(
    Context ctx, net::Destination addr, std::shared_ptr<const SocketSetting> s);

// "@@name": the abstract name "@name" followed by zero bytes up to 108 bytes; other names as given.
std::string UnixSocketName(std::string_view name);

}  // namespace quarl::transport
