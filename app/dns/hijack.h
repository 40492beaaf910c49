#pragma once

// The hijacker: where every DNS query of the machine and of the "dns" outbound is answered. A query
// is answered by the static records first, then by the first DNS rule whose conditions all match:
// the fake-IP server at once, a raw-datagram server (DnsConn) by forwarding the datagram, any other
// server in a task of its own. A query no rule matches gets the empty reply.
//
// Two entries: raw datagrams from the TUN stack (WritePacket in, ReadPacket out, through two
// bounded queues of 100 packets that never block their writers) and decoded queries
// (HandleQuery, for the DNS outbound and, through HijackDnsToDnsServer, for the core's own
// look-ups).
//
// Ownership: the hijacker does not own its rules' servers (the server set does) and never closes
// them. Its tasks hold it until Close ends them; so an instance that was started must be closed.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/dns/rule.h"
#include "app/dns/server.h"
#include "common/buf/buffer.h"
#include "common/done/done.h"
#include "common/sync/wait_queue.h"
#include "common/task/task.h"
#include "common/udp/packet.h"

namespace quarl::dns {

class StaticDnsServer;

// Encodes `msg` into `b` from its headroom on, replacing what `b` held; a new buffer takes its
// place when the message does not fit. On failure `b` is left as it was.
Error MsgIntoBuffer(const dnsmsg::Message& msg, buf::Buffer& b);

// A bounded queue of packets whose writers never wait: a full queue refuses.
class PacketQueue {
 public:
  explicit PacketQueue(size_t capacity) : capacity_(capacity) {}
  // False (the packet stays the caller's) when full or closed.
  bool TryPush(udp::Packet& p);
  // The next packet; errors::Eof() once closed (packets still queued are dropped then).
  boost::asio::awaitable<Result<udp::Packet>> Pop();
  // Wakes every waiter and drops what is queued.
  void Close();
  size_t Size() const;

 private:
  const size_t capacity_;
  sync::WaitQueue waiters_;  // its lock guards the fields below
  std::deque<udp::Packet> items_;
  bool closed_ = false;
};

class HijackDns final : public DnsConn,
                        public DnsMetaServer,
                        public std::enable_shared_from_this<HijackDns> {
 public:
  static constexpr size_t kQueueSize = 100;

  // `local` may be null. Tasks run on `ex`.
  HijackDns(std::shared_ptr<const StaticDnsServer> local, std::vector<DnsRule> rules,
            bool enable_fake_dns, task::Executor ex);
  ~HijackDns() override;

  // Starts the dispatch worker and one reply reader per rule whose server is a DnsConn.
  Error Start() override;
  // Ends the worker and readers; the rule servers stay open (their owner closes them).
  Error Close() override;

  // From the TUN stack: queues the query without waiting; "requests channel is blocked" when the
  // queue is full. After Close the query is dropped and the call succeeds.
  boost::asio::awaitable<Error> WritePacket(udp::Packet p) override;
  // To the TUN stack: the next reply, or errors::Eof() once closed.
  boost::asio::awaitable<Result<udp::Packet>> ReadPacket() override;

  // The decoded-query path: the static records, then the first matching rule's server (also a
  // DnsConn is asked through HandleQuery here); "all dns servers failed" when no rule matches.
  boost::asio::awaitable<Result<dnsmsg::Message>> HandleQuery(Context ctx, DnsMsgMeta meta,
                                                              bool tcp) override;

  // Replaces the rules; packets already in the worker finish with the rules they started with.
  void UpdateDnsRules(std::vector<DnsRule> rules);
  void SetFakeDnsEnabled(bool enabled) { enable_fake_dns_.store(enabled); }
  bool GetFakeDnsEnabled() const { return enable_fake_dns_.load(); }

  // The current rules (a copy).
  std::vector<DnsRule> Rules() const;

 private:
  static boost::asio::awaitable<void> Worker(std::shared_ptr<HijackDns> self);
  static boost::asio::awaitable<void> ReplyReader(std::shared_ptr<HijackDns> self,
                                                  std::shared_ptr<DnsConn> conn);
  static boost::asio::awaitable<void> AskServer(std::shared_ptr<HijackDns> self,
                                                DnsServerPtr server, udp::Packet p,
                                                dnsmsg::Message query);
  boost::asio::awaitable<void> Dispatch(udp::Packet p);
  // Encodes the reply into the packet, swaps its addresses and queues it.
  void Reply(udp::Packet p, const dnsmsg::Message& reply);
  void QueueResponse(udp::Packet p);
  // The rule that answers, or null; fake rules count only while the switch is on.
  const DnsRule* Pick(const std::vector<DnsRule>& rules, const DnsMsgMeta& meta) const;
  void StartReaders(const std::vector<DnsRule>& rules);
  // The current rules, shared: every query reads them, and a copy per query cost a vector and a
  // reference count per rule and condition.
  std::shared_ptr<const std::vector<DnsRule>> Snapshot() const;

  const std::shared_ptr<const StaticDnsServer> local_;
  mutable std::shared_mutex rule_lock_;
  // Swapped whole, never changed in place.
  std::shared_ptr<const std::vector<DnsRule>> dns_rules_;
  done::Instance done_;
  PacketQueue requests_{kQueueSize};
  PacketQueue responses_{kQueueSize};
  std::atomic<bool> enable_fake_dns_;
  std::atomic<bool> started_{false};
  task::Executor ex_;
};

// The hijacker as a named server, so that the core's own resolvers can ask through the rules.
// Its queries carry no asker, so fake rules never answer them.
class HijackDnsToDnsServer final : public DnsServer {
 public:
  explicit HijackDnsToDnsServer(std::shared_ptr<HijackDns> h) : h_(std::move(h)) {}
  // The hijacker is a component of its own; starting and closing it is not this view's job.
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  boost::asio::awaitable<Result<dnsmsg::Message>> HandleQuery(Context ctx, dnsmsg::Message query,
                                                              bool tcp) override;
  std::string Name() const override { return "Hijack"; }
  const std::shared_ptr<HijackDns>& Hijack() const noexcept { return h_; }

 private:
  std::shared_ptr<HijackDns> h_;
};

}  // namespace quarl::dns
