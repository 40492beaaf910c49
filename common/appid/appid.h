#pragma once

// Which local program owns a connection: the executable path of the process that holds the socket
// with a given source address and port, found through the kernel's socket tables and the open
// files of processes under /proc. This reads many files: call it from the blocking pool.

#include <string>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"

namespace quarl::appid {

// "invalid source destination": the source has no IP address or no network.
const Error& ErrInvalidSource();
// "unsupported network": the source is neither TCP nor UDP.
const Error& ErrUnsupportedNetwork();
// "not found": no socket or no owning process (or its executable could not be read).
const Error& ErrNotFound();

// The executable path of the process that owns the socket bound to `source`, looked up in the TCP
// or UDP table of the source's family (for an IPv4 source also in the IPv6 table, where dual-stack
// sockets list it in IPv4-mapped form). When several sockets share the source (a UDP socket bound
// to the wildcard address, say), the one connected to `target` is preferred. Stops with ctx.Err()
// when `ctx` ends during the scan.
Result<std::string> GetAppId(const Context& ctx, const net::Destination& source,
                             const net::Destination& target);

}  // namespace quarl::appid
