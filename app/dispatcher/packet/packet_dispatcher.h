#pragma once

// Carries UDP datagrams through a flow handler, whose only entry is the stream operation
// HandleFlow. For each destination a link (two crossed pipes) is opened: one end stays here, the
// other is handed to HandleFlow with the destination in a task of its own. Each datagram payload
// is one buffer written to the link; each buffer that comes back is one response datagram from
// that destination, handed to the response callback (in the link's response task, one packet at
// a time: the callback must not block for long).
//
// PacketDispatcher: one link per destination, with optional request and response time-outs and a
// link lifetime. PacketDispatcher0: several links per destination; when none has answered for 4
// seconds a fresh one is opened and every packet goes out on all of them until one answers.
// DispatcherToPacketConn: a PacketDispatcher seen as a packet connection with a read queue.
//
// A link first asked for from one of the core's session loops (task::IsSessionLoop) runs its tasks,
// and so its socket, on that loop rather than on the dispatcher's executor: a datagram and its
// answer then stay on the asker's thread. PacketDispatcher0 keeps the links of each session loop
// apart (its rules hold per loop), so that askers on every loop find one on their own thread.
//
// A PacketDispatcher0 link on a session loop hands its flow the far end as a datagram port
// (i::DatagramPort): an outbound with a connected datagram socket of its own (the direct one) may
// attach to it, and from then on DispatchPacket sends each datagram on that socket at once and the
// outbound's replies reach the callback straight from its socket read, past both pipes. The
// routing, the hooks, the statistics and the time-outs of the flow are the same either way.
//
// Every link's context derives from the dispatcher's; closing the dispatcher ends every link it
// started, also those already taken out of its table (which otherwise run until their flow ends).

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/buf/buffer.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/address.h"
#include "common/pipe/link.h"
#include "common/signal/activity_checker.h"
#include "common/sync/wait_queue.h"
#include "common/task/task.h"
#include "common/udp/packet.h"
#include "i/handler.h"

namespace quarl::dispatcher {

// The most links (destinations for PacketDispatcher0) a table may hold before a new one is
// refused: a table of 1000 still takes one more.
inline constexpr size_t kMaxLinks = 1000;
// "too many links".
const Error& ErrTooManyLinks();

// Receives response packets: the payload, and the link's destination as the source.
using ResponseCallback = std::function<void(udp::Packet)>;

// The per-link tasks and the close that both dispatchers share.
struct LinkTasks;

class PacketDispatcher;
using PacketDispatcherOption = std::function<void(PacketDispatcher&)>;
PacketDispatcherOption WithResponseCallback(ResponseCallback cb);
// A link with no packet written for this long leaves the table.
PacketDispatcherOption WithRequestTimeout(clock::Duration d);
// A link with no response read for this long leaves the table.
PacketDispatcherOption WithResponseTimeout(clock::Duration d);
// A link older than this is replaced at the next packet.
PacketDispatcherOption WithLinkLifetime(clock::Duration d);
// Byte limit of each pipe of a link (default 8192).
PacketDispatcherOption WithBufferSize(int32_t size);

class PacketDispatcher : public std::enable_shared_from_this<PacketDispatcher> {
 public:
  // Links and their tasks run on `ex`, each link on a strand of its own (but see the top).
  static std::shared_ptr<PacketDispatcher> New(task::Executor ex, Context ctx,
                                               std::shared_ptr<i::FlowHandler> handler,
                                               std::vector<PacketDispatcherOption> options = {});
  ~PacketDispatcher();
  PacketDispatcher(const PacketDispatcher&) = delete;
  PacketDispatcher& operator=(const PacketDispatcher&) = delete;

  void SetResponseCallback(ResponseCallback cb);
  // Takes the buffer (released on failure). Waits while the link's pipe is full.
  boost::asio::awaitable<Error> DispatchPacket(net::Destination dst, buf::Buffer payload);
  // Ends every link; later calls do nothing. Never fails.
  Error Close();

  // Links in the table now.
  size_t LinkCount() const;

 private:
  friend PacketDispatcherOption WithRequestTimeout(clock::Duration);
  friend PacketDispatcherOption WithResponseTimeout(clock::Duration);
  friend PacketDispatcherOption WithLinkLifetime(clock::Duration);
  friend PacketDispatcherOption WithBufferSize(int32_t);
  struct TLink;

  PacketDispatcher(Context ctx, std::shared_ptr<i::FlowHandler> handler, task::Executor ex);
  // A new link's tasks start on `asker` when it is a session loop (see the .cc).
  Result<std::shared_ptr<TLink>> GetLink(const net::Destination& dst, const task::Executor& asker);
  void RemoveLink(const net::Destination& dst, const std::shared_ptr<TLink>& link);
  friend struct LinkTasks;

  mutable std::mutex mu_;
  std::unordered_map<net::Destination, std::shared_ptr<TLink>> links_;
  std::unordered_set<std::shared_ptr<TLink>> live_;  // every link whose flow has not ended
  std::shared_ptr<i::FlowHandler> handler_;
  Context ctx_;
  context::CancelFunc cancel_;
  std::atomic<bool> done_{false};
  std::atomic<std::shared_ptr<ResponseCallback>> callback_;
  clock::Duration request_timeout_{};
  clock::Duration response_timeout_{};
  clock::Duration link_lifetime_{};
  int32_t buffer_size_ = 8192;
  task::Executor ex_;
};

inline std::shared_ptr<PacketDispatcher> NewPacketDispatcher(
    task::Executor ex, Context ctx, std::shared_ptr<i::FlowHandler> handler,
    std::vector<PacketDispatcherOption> options = {}) {
  return PacketDispatcher::New(std::move(ex), std::move(ctx), std::move(handler),
                               std::move(options));
}

class PacketDispatcher0 : public std::enable_shared_from_this<PacketDispatcher0> {
 public:
  // A link is active while fewer than this many whole seconds passed since its last response.
  static constexpr int64_t kActiveSeconds = 4;
  // A destination with this many links drops its first inactive one for a new one.
  static constexpr size_t kMaxLinksPerDestination = 8;

  static std::shared_ptr<PacketDispatcher0> New(task::Executor ex, Context ctx,
                                                std::shared_ptr<i::FlowHandler> handler,
                                                clock::Duration link_lifetime,
                                                int32_t buffer_size = 8192);
  ~PacketDispatcher0();
  PacketDispatcher0(const PacketDispatcher0&) = delete;
  PacketDispatcher0& operator=(const PacketDispatcher0&) = delete;

  void SetResponseCallback(ResponseCallback cb);
  // Writes the packet to every link the lookup returns (never waiting: what does not fit is
  // dropped); succeeds when any write does.
  boost::asio::awaitable<Error> DispatchPacket(net::Destination dst, buf::Buffer payload);
  Error Close();

  size_t DestinationCount() const;
  size_t LinkCount(const net::Destination& dst) const;

 private:
  struct TLink0;

  PacketDispatcher0(Context ctx, std::shared_ptr<i::FlowHandler> handler,
                    clock::Duration link_lifetime, int32_t buffer_size, task::Executor ex);
  // The links a datagram goes out on: nearly always the one live link of the asker's loop, held
  // in place rather than in a vector of its own for every datagram.
  using Links = boost::container::small_vector<std::shared_ptr<TLink0>, 2>;
  Result<Links> GetLinks(const net::Destination& dst, const task::Executor& asker);
  void RemoveLink(const net::Destination& dst, const std::shared_ptr<TLink0>& link);
  friend struct LinkTasks;

  mutable std::mutex mu_;
  std::unordered_map<net::Destination, std::vector<std::shared_ptr<TLink0>>> links_;
  std::unordered_set<std::shared_ptr<TLink0>> live_;
  std::shared_ptr<i::FlowHandler> handler_;
  Context ctx_;
  context::CancelFunc cancel_;
  std::atomic<bool> done_{false};
  std::atomic<std::shared_ptr<ResponseCallback>> callback_;
  clock::Duration link_lifetime_{};
  int32_t buffer_size_ = 8192;
  task::Executor ex_;
};

// A PacketDispatcher as a packet connection: WritePacket dispatches the payload to the packet's
// target; ReadPacket returns the responses, queued up to kQueueSize (more are dropped with an
// ERROR log).
class DispatcherToPacketConn final : public udp::UdpConn,
                                     public std::enable_shared_from_this<DispatcherToPacketConn> {
 public:
  static constexpr size_t kQueueSize = 100;

  static std::shared_ptr<DispatcherToPacketConn> New(
      task::Executor ex, Context ctx, std::shared_ptr<i::FlowHandler> handler,
      std::vector<PacketDispatcherOption> options = {});
  ~DispatcherToPacketConn() override;

  boost::asio::awaitable<Result<udp::Packet>> ReadPacket() override;
  boost::asio::awaitable<Error> WritePacket(udp::Packet p) override;
  // Drops what is queued and closes the dispatcher; later calls do nothing.
  Error Close() override;

 private:
  DispatcherToPacketConn() = default;
  void OnResponse(udp::Packet p);

  std::shared_ptr<PacketDispatcher> dispatcher_;
  sync::WaitQueue queue_;  // its lock guards the fields below
  std::deque<udp::Packet> response_packets_;
  bool closed_ = false;
};

// "response packets channel closed".
const Error& ErrResponseChannelClosed();

inline std::shared_ptr<DispatcherToPacketConn> NewDispatcherToPacketConn(
    task::Executor ex, Context ctx, std::shared_ptr<i::FlowHandler> handler,
    std::vector<PacketDispatcherOption> options = {}) {
  return DispatcherToPacketConn::New(std::move(ex), std::move(ctx), std::move(handler),
                                     std::move(options));
}

}  // namespace quarl::dispatcher
