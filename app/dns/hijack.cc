#include "app/dns/hijack.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <mutex>
#include <utility>

#include "app/dns/fakedns.h"
#include "app/dns/static.h"
#include "common/dns/message/message.h"
#include "common/log/log.h"

namespace quarl::dns {

namespace asio = boost::asio;

Error MsgIntoBuffer(const dnsmsg::Message& msg, buf::Buffer& b) {
  // Written straight into the buffer it came in when it fits there; every caller drops the
  // buffer on an error, so the bytes it held need not survive a failed attempt.
  if (b && b.Cap() > buf::kHeadroom) {
    b.Clear();
    auto room = b.Writable();
    auto n = dnsmsg::PackInto(
        msg, std::span<uint8_t>(reinterpret_cast<uint8_t*>(room.data()), room.size()));
    if (n) {
      b.Extend(static_cast<int32_t>(*n));
      return {};
    }
  }
  auto wire = dnsmsg::Pack(msg);
  if (!wire) return wire.error();
  const auto n = static_cast<int32_t>(wire->size());
  auto bytes = std::as_bytes(std::span<const uint8_t>(*wire));
  if (b && b.Cap() - buf::kHeadroom >= n) {
    b.Clear();
  } else {
    // The old buffer goes only once the new one holds the reply.
    b = buf::Buffer::NewForMinWritable(n);
  }
  b.Write(bytes);
  return {};
}

bool PacketQueue::TryPush(udp::Packet& p) {
  std::lock_guard lock(waiters_.Mutex());
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(p));
  waiters_.WakeOne();
  return true;
}

asio::awaitable<Result<udp::Packet>> PacketQueue::Pop() {
  auto ready = [this] { return closed_ || !items_.empty(); };
  for (;;) {
    {
      std::lock_guard lock(waiters_.Mutex());
      if (closed_) co_return Err(errors::Eof());
      if (!items_.empty()) {
        udp::Packet p = std::move(items_.front());
        items_.pop_front();
        co_return p;
      }
    }
    auto [ec] = co_await waiters_.AsyncWait(ready, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Err(task::ErrCanceled());
  }
}

void PacketQueue::Close() {
  std::deque<udp::Packet> dropped;
  {
    std::lock_guard lock(waiters_.Mutex());
    closed_ = true;
    dropped.swap(items_);
    waiters_.WakeAll();
  }
  // Their payloads are released here, outside the lock.
}

size_t PacketQueue::Size() const {
  std::lock_guard lock(waiters_.Mutex());
  return items_.size();
}

HijackDns::HijackDns(std::shared_ptr<const StaticDnsServer> local, std::vector<DnsRule> rules,
                     bool enable_fake_dns, task::Executor ex)
    : local_(std::move(local)),
      dns_rules_(std::make_shared<const std::vector<DnsRule>>(std::move(rules))),
      enable_fake_dns_(enable_fake_dns),
      ex_(std::move(ex)) {}

HijackDns::~HijackDns() = default;

Error HijackDns::Start() {
  if (started_.exchange(true)) return {};
  task::Spawn(ex_, Worker(shared_from_this()), "dns hijack worker");
  std::shared_lock lock(rule_lock_);
  StartReaders(*dns_rules_);
  return {};
}

void HijackDns::StartReaders(const std::vector<DnsRule>& rules) {
  for (const auto& r : rules) {
    if (auto conn = std::dynamic_pointer_cast<DnsConn>(r.dns_server)) {
      task::Spawn(ex_, ReplyReader(shared_from_this(), std::move(conn)), "dns hijack reader");
    }
  }
}

Error HijackDns::Close() {
  done_.Close();
  requests_.Close();
  responses_.Close();
  return {};
}

asio::awaitable<Error> HijackDns::WritePacket(udp::Packet p) {
  if (done_.Done()) co_return Error();
  if (!requests_.TryPush(p)) {
    // Closed between the test and the push: dropped like any query after Close.
    if (done_.Done()) co_return Error();
    co_return errors::New("requests channel is blocked");
  }
  co_return Error();
}

asio::awaitable<Result<udp::Packet>> HijackDns::ReadPacket() {
  if (done_.Done()) co_return Err(errors::Eof());
  co_return co_await responses_.Pop();
}

std::vector<DnsRule> HijackDns::Rules() const { return *Snapshot(); }

std::shared_ptr<const std::vector<DnsRule>> HijackDns::Snapshot() const {
  std::shared_lock lock(rule_lock_);
  return dns_rules_;
}

void HijackDns::UpdateDnsRules(std::vector<DnsRule> rules) {
  std::unique_lock lock(rule_lock_);
  dns_rules_ = std::make_shared<const std::vector<DnsRule>>(std::move(rules));
  // A reader only spawns here; it runs once the lock is gone.
  if (started_.load() && !done_.Done()) StartReaders(*dns_rules_);
}

const DnsRule* HijackDns::Pick(const std::vector<DnsRule>& rules, const DnsMsgMeta& meta) const {
  for (const auto& r : rules) {
    if (!r.dns_server) continue;
    if (IsFakeDns(r.dns_server) && !enable_fake_dns_.load()) continue;
    if (r.Match(meta)) return &r;
  }
  return nullptr;
}

asio::awaitable<void> HijackDns::Worker(std::shared_ptr<HijackDns> self) {
  for (;;) {
    auto p = co_await self->requests_.Pop();
    if (!p) co_return;
    co_await self->Dispatch(std::move(*p));
  }
}

asio::awaitable<void> HijackDns::Dispatch(udp::Packet p) {
  auto bytes = p.payload.Bytes();
  auto query = dnsmsg::Unpack(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  // Malformed queries are dropped without a word: the asker retries or gives up.
  if (!query || query->questions.empty()) co_return;

  if (local_) {
    if (auto reply = local_->ReplyFor(*query)) {
      Reply(std::move(p), *reply);
      co_return;
    }
  }

  const auto rules = Snapshot();
  DnsMsgMeta meta{std::move(*query), p.source};
  const DnsRule* rule = Pick(*rules, meta);
  if (!rule) {
    Reply(std::move(p), EmptyReply(meta.msg));
    co_return;
  }
  if (auto conn = std::dynamic_pointer_cast<DnsConn>(rule->dns_server)) {
    if (Error err = co_await conn->WritePacket(std::move(p))) {
      log::Error("failed to write packet to dns conn", log::Err(err));
    }
    co_return;
  }
  if (auto* fake = dynamic_cast<FakeDns*>(rule->dns_server.get())) {
    // Answered at once, in the worker.
    auto reply = fake->Answer(meta.msg);
    if (!reply) {
      log::Debug("fakeDns.HandleQuery", log::Err(reply.error()));
      co_return;
    }
    Reply(std::move(p), *reply);
    co_return;
  }
  task::Spawn(ex_,
              AskServer(shared_from_this(), rule->dns_server, std::move(p), std::move(meta.msg)),
              "dns hijack query");
}

asio::awaitable<void> HijackDns::AskServer(std::shared_ptr<HijackDns> self, DnsServerPtr server,
                                           udp::Packet p, dnsmsg::Message query) {
  // No deadline of its own: the server's own time-outs bound the wait.
  Context ctx;
  auto reply = co_await server->HandleQuery(std::move(ctx), std::move(query), false);
  if (!reply) {
    log::Error("DnsServer.HandleQuery", log::Err(reply.error()));
    co_return;
  }
  self->Reply(std::move(p), *reply);
}

void HijackDns::Reply(udp::Packet p, const dnsmsg::Message& reply) {
  if (Error err = MsgIntoBuffer(reply, p.payload)) {
    log::Error("msgIntoPacket", log::Err(err));
    return;
  }
  std::swap(p.source, p.target);
  QueueResponse(std::move(p));
}

void HijackDns::QueueResponse(udp::Packet p) {
  if (done_.Done()) return;
  if (!responses_.TryPush(p) && !done_.Done()) log::Warn("responses channel is blocked");
}

asio::awaitable<void> HijackDns::ReplyReader(std::shared_ptr<HijackDns> self,
                                             std::shared_ptr<DnsConn> conn) {
  while (!self->done_.Done()) {
    auto p = co_await conn->ReadPacket();
    if (!p) co_return;
    // The connection kept each query's asker: the reply is already addressed to it.
    self->QueueResponse(std::move(*p));
  }
}

asio::awaitable<Result<dnsmsg::Message>> HijackDns::HandleQuery(Context ctx, DnsMsgMeta meta,
                                                                bool tcp) {
  if (meta.msg.questions.empty()) co_return Err(errors::New("no question in dns query"));
  if (local_) {
    if (auto reply = local_->ReplyFor(meta.msg)) co_return std::move(*reply);
  }
  const auto rules = Snapshot();
  const DnsRule* rule = Pick(*rules, meta);
  if (!rule) co_return Err(errors::New("all dns servers failed"));
  co_return co_await rule->dns_server->HandleQuery(std::move(ctx), std::move(meta.msg), tcp);
}

asio::awaitable<Result<dnsmsg::Message>> HijackDnsToDnsServer::HandleQuery(Context ctx,
                                                                           dnsmsg::Message query,
                                                                           bool tcp) {
  // Named: g++ 12 destroys a braced temporary of a co_await expression twice.
  DnsMsgMeta meta{std::move(query), std::nullopt};
  co_return co_await h_->HandleQuery(std::move(ctx), std::move(meta), tcp);
}

}  // namespace quarl::dns
