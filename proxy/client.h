#pragma once

// The steps every protocol client shares, so that a new protocol writes only its own header
// steps:
// - ServerDestination: the server to dial, its port from the port picker when there is one;
// - DialServer: the dial through the client's dialer and the "<protocol> dial ok" DEBUG line,
//   whose local address is looked up only when DEBUG is on;
// - ReadFirstPayload and CopyFirstPayload: the short wait for the client's first data, so that a
//   request header and the first data leave in one write;
// - RelayWithHeaders: the request step (write the header, then the first data) and the response
//   step (read the header) each at the head of its relay direction, the two directions joined
//   by task::Join.
// The relay of the established flow is proxy::Relay; see relay.h.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/buf/io.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/log/log.h"
#include "common/net/address.h"
#include "i/dial.h"
#include "i/user.h"

namespace quarl::proxy {

// The server at `address`: the picker's port when there is a picker, else `port`.
net::Destination ServerDestination(const net::Address& address, i::PortSelector* picker,
                                   net::Port port, net::Network network);

// How a client names the local address of its connection in its "dial ok" line.
using LocalAddrFunc = std::string (*)(buf::Conn& conn);

// The local address the connection reports; empty when it knows none.
std::string ProxyConnLocalAddr(buf::Conn& conn);

// Dials `server` through `dialer` and, on success, logs `dial_ok` at DEBUG with the field
// `addr_key` = local_addr(conn); nothing of the line is computed when DEBUG is off. The dialer's
// error comes back as it is, for the client to word.
boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> DialServer(
    const Context& ctx, i::Dialer& dialer, net::Destination server, log::Msg dial_ok,
    std::string_view addr_key, LocalAddrFunc local_addr);

// Waits up to `wait` for the first data of `reader` when it can wait (a buf::TimeoutReader), and
// returns what came: empty when nothing came in time, the reader cannot wait or the read failed
// (a failed stream fails again at the relay's first read, where the failure is reported).
boost::asio::awaitable<buf::MultiBuffer> ReadFirstPayload(buf::Reader& reader,
                                                          clock::Duration wait);

// Copies at most one read of `reader` to `writer`, waiting up to `wait` for it
// (buf::CopyOnceTimeout). A wait that ran out, and a reader that cannot wait with a time-out, are
// success with nothing copied: the protocol then sends its header without data. Every other
// failure of the read or of the write comes back as it is.
boost::asio::awaitable<Error> CopyFirstPayload(buf::Reader& reader, buf::Writer& writer,
                                               clock::Duration wait);

// A client flow's two relay directions, each headed by its protocol step. The request direction
// runs `request` (which writes the request header and the first data and returns the writer of
// the rest), the response direction `response` (which reads the response header and returns the
// reader of the rest). Each function returns the whole direction's error; they run at once and
// are joined as task::Join joins (first error, or ctx's end).
using DirectionFunc = std::function<boost::asio::awaitable<Error>()>;
boost::asio::awaitable<Error> RelayWithHeaders(Context ctx, DirectionFunc request,
                                               DirectionFunc response);

}  // namespace quarl::proxy
