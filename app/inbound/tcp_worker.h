#pragma once

// Listens on one port of a proxy inbound and serves each accepted connection in a task of its
// own, through the port's handler, on the executor task::SessionExecutor picks (on a core's
// control loop: one of its worker loops, which the listener accepts the socket onto, so that the
// session lives there from accept to end).

#include <memory>
#include <mutex>
#include <string>

#include "app/inbound/server.h"
#include "common/context/context.h"
#include "common/lifecycle.h"
#include "common/net/address.h"
#include "common/task/task.h"
#include "i/dial.h"

namespace quarl::inbound {

class TcpWorker final : public common::Runnable, public AsyncStartable {
 public:
  // `listener` opens the port (the inbound's transport); the tasks run on `ex`. The sessions'
  // contexts derive from `base`: the instance's, whose tracker then holds every accepted
  // connection and session (common/conntrack), so that closing the instance ends them.
  TcpWorker(net::Destination addr, std::shared_ptr<ConnHandler> handler, std::string tag,
            std::shared_ptr<i::Listener> listener, task::Executor ex, Context base = Context());

  // Opens the listener (blocking the calling thread until it is open; call it off the threads of
  // `ex` when they are few) and starts the accept task.
  Error Start() override;
  boost::asio::awaitable<Error> StartAsync() override;
  // Closes the listener, then the handler when it can be closed. Connections being served go on
  // until the instance's tracker ends them.
  Error Close() override;

  // The listener's address (the port the system chose for port 0) once started.
  net::Destination Addr() const;

 private:
  const net::Destination addr_;
  const std::shared_ptr<ConnHandler> handler_;
  const std::string tag_;
  const std::shared_ptr<i::Listener> listener_;
  const task::Executor ex_;
  const Context base_;
  mutable std::mutex mu_;
  std::shared_ptr<i::NetListener> net_listener_;
};

}  // namespace quarl::inbound
