#pragma once

// Connection reuse: an XmuxManager keeps the HTTP clients of one leg of a dialer and hands them out
// under the limits of the leg's XmuxConfig, so that many proxied connections share a few HTTP
// connections. GetHTTPClient finds or makes the manager of (destination, settings, engine, socket
// dialer) in one process-wide table.
//
// Threads: a manager's list changes only under its lock (taken through GetXmuxClient). OpenUsage
// and LeftRequests are atomic, since the dialer's tasks change them outside it.
//
// Ownership: the table lives for the process and never shrinks; it keeps its keys' settings,
// engines and socket dialers alive, so that no key can ever stand for another object that later
// took the same address. A client handed out is shared with the connections that use it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/clock/clock.h"
#include "transport/protocols/splithttp/client.h"

namespace quarl::splithttp {

struct XmuxClient {
  std::shared_ptr<DialerClient> XmuxConn;
  // Proxied connections that use this client now.
  std::atomic<int32_t> OpenUsage{0};
  // Times this client may still be handed out; -1: no limit. Under the manager's lock.
  int32_t leftUsage = -1;
  // Requests this client may still carry.
  std::atomic<int32_t> LeftRequests{0};
  // After this the client takes no new work. Under the manager's lock.
  std::optional<clock::TimePoint> UnreusableAt;
};

using NewConnFunc = std::function<Result<std::shared_ptr<DialerClient>>()>;

class XmuxManager {
 public:
  // Draws the concurrency and connection limits once.
  XmuxManager(XmuxConfig config, NewConnFunc new_conn);

  // A client for one more proxied connection: a live one with room, or a new one.
  Result<std::shared_ptr<XmuxClient>> GetXmuxClient();

  // Closes the connections of every client it made that is still in use, handed out or not.
  void CloseAll();
  // For tests.
  size_t Clients() const;
  int32_t Concurrency() const { return concurrency_; }
  int32_t Connections() const { return connections_; }

 private:
  Result<std::shared_ptr<XmuxClient>> NewXmuxClient();  // with the lock held

  const XmuxConfig config_;
  const NewConnFunc new_conn_;
  const int32_t concurrency_;
  const int32_t connections_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<XmuxClient>> clients_;
  std::vector<std::weak_ptr<DialerClient>> made_;
};

// The client of the leg (dst, config, engine, socket) from the process-wide table, with the
// XmuxClient it was handed out as. `config` is the leg's own settings object: the key is its
// identity, not its contents.
Result<std::pair<std::shared_ptr<DialerClient>, std::shared_ptr<XmuxClient>>> GetHTTPClient(
    const net::Destination& dst, std::shared_ptr<const SplitHttpConfig> config,
    std::shared_ptr<security::Engine> engine, std::shared_ptr<i::DialerListener> socket);

// For tests: the managers in the table; closes the connections of every client in it.
size_t XmuxManagers();
void CloseAllHTTPClients();

}  // namespace quarl::splithttp
