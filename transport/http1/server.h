#pragma once

// The small HTTP/1.1 server of the upgrade-based transports: an accept loop over the inner
// listener (the socket with its TLS or REALITY layer) that serves each connection on a task of its
// own, so that a client that never finishes its request head holds up nobody. The serving function
// reads the head (ReadRequestHead, with its time and size limits), answers, and after an upgrade
// hands the connection over to the transport's accept callback.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "i/dial.h"

namespace quarl::http1 {

using ServeConn = std::function<boost::asio::awaitable<void>(std::shared_ptr<buf::Conn>)>;

// Runs until accepting fails (the listener was closed), then returns quietly. Each connection's
// task runs on the executor of a new session (a worker loop of the core, where there is one).
boost::asio::awaitable<void> AcceptLoop(std::shared_ptr<i::NetListener> listener, ServeConn serve);

}  // namespace quarl::http1
