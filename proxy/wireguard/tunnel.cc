/*
 * Joins a packet source, either the kernel TUN or the in-process stack, to the WireGuard engine
 * and the bind that carries its datagrams. Outgoing packets pass from FromTun through Device::Post
 * to the engine, whose output is queued per peer and sent by SendLoop. Incoming datagrams go from
 * ReceiveLoop to the engine and out through the write callback of TunPort. The tunnel's mutex
 * guards which Device is current, while the Device itself needs no lock because its state is used
 * on the bind's loop. The rest picks the kind of tunnel, interface names and routing tables.
 */
#include "proxy/wireguard/tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <linux/capability.h>
#include <net/if.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <deque>
#include <limits>

#include "common/clock/timer.h"
#include "common/log/log.h"
#include "common/task/task.h"
#include "kivo/proxy/wireguard/wireguard.pb.h"
#include "proxy/wireguard/engine/config.h"
#include "proxy/wireguard/engine/device.h"
#include "proxy/wireguard/usertun/usertun.h"

namespace quarl::wireguard {

namespace asio = boost::asio;

namespace {
// Datagrams waiting for one peer's connection; more are dropped, as a full socket drops them.
constexpr size_t kMaxPendingSends = 1024;
// The longest a receive function's buffer needs: a datagram of any size.
constexpr size_t kMaxDatagram = 65535;
}  // namespace

// Everything here runs on the bind's loop, except Post and Close, which post onto it.
class Device : public std::enable_shared_from_this<Device> {
 public:
  Device(std::shared_ptr<NetBindClient> bind, TunPort tun)
      : bind_(std::move(bind)), tun_(std::move(tun)), timer_(bind_->Loop()) {}

  // Parses the text, resolves the peers' endpoints and brings the device up.
  asio::awaitable<Error> Up(std::string ipc) {
    auto cfg = engine::ParseConfig(ipc);
    if (!cfg) co_return cfg.error();
    for (const auto& peer : cfg->peers) {
      // A peer without an endpoint gets a slot too, because the engine names peers by their
      // position in this list.
      auto& p = peers_.emplace_back();
      if (!peer.endpoint.empty()) {
        auto ep = co_await bind_->ParseEndpoint(peer.endpoint);
        if (!ep) co_return ep.error();
        p.endpoint = *ep;
      }
    }
    engine::Environment env;
    // The engine belongs to this Device and keeps the callbacks, so strong pointers in them would
    // form a cycle and neither would be freed.
    std::weak_ptr<Device> weak = weak_from_this();
    env.send = [weak](size_t peer, engine::Bytes d) {
      if (auto self = weak.lock()) self->Queue(peer, d);
    };
    env.deliver = [weak](engine::Bytes p) {
      if (auto self = weak.lock()) {
        if (Error err = self->tun_.write(p)) log::Debug("wireguard: tun write", log::Err(err));
      }
    };
    auto dev = engine::Device::New(std::move(*cfg), tun_.mtu, std::move(env));
    if (!dev) co_return dev.error();
    engine_ = std::move(*dev);
    uint16_t port = 0;
    for (auto& fn : bind_->Open(0, &port)) {
      task::Spawn(bind_->Loop(), ReceiveLoop(shared_from_this(), fn), "wireguard receive");
    }
    task::Spawn(bind_->Loop(), TimerLoop(shared_from_this()), "wireguard timers");
    engine_->Start();
    Kick();
    co_return Error();
  }

  // A packet of the tunnel device, from any thread.
  void Post(buf::Buffer packet) {
    // A queued packet does not keep the device alive. One that arrives before Up has made the
    // engine, or after Close, is dropped.
    asio::post(bind_->Loop(), [weak = weak_from_this(), b = std::move(packet)]() mutable {
      auto self = weak.lock();
      if (!self || self->closed_ || !self->engine_) return;
      auto bytes = b.Bytes();
      self->engine_->SendPacket({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
      self->Kick();
    });
  }

  void Close() {
    // Posted even when the caller is on the loop, so the engine is not destroyed in the middle of
    // one of its own calls. The strong pointer keeps the device until then. Loops that resume
    // later check closed_ before they touch the engine.
    asio::post(bind_->Loop(), [self = shared_from_this()] {
      self->closed_ = true;
      self->timer_.cancel();
      self->bind_->Close();
      self->engine_.reset();
    });
  }

 private:
  struct PeerSlot {
    std::shared_ptr<Endpoint> endpoint;
    std::deque<std::vector<uint8_t>> pending;
    // True while a SendLoop serves this slot. One loop per peer keeps its datagrams in order.
    bool sending = false;
  };

  void Queue(size_t peer, engine::Bytes d) {
    if (peer >= peers_.size() || !peers_[peer].endpoint) return;
    PeerSlot& slot = peers_[peer];
    // The newest datagram is the one dropped. The one being sent has already left the queue, so
    // 1024 can wait behind it.
    if (slot.pending.size() >= kMaxPendingSends) return;
    slot.pending.emplace_back(d.begin(), d.end());
    if (!slot.sending) {
      slot.sending = true;
      task::Spawn(bind_->Loop(), SendLoop(shared_from_this(), peer), "wireguard send");
    }
  }

  static asio::awaitable<void> SendLoop(std::shared_ptr<Device> self, size_t peer) {
    // The reference is held across suspensions, so peers_ must not grow once the engine runs; Up
    // fills it before creating the engine.
    PeerSlot& slot = self->peers_[peer];
    while (!slot.pending.empty() && !self->closed_) {
      std::vector<uint8_t> d = std::move(slot.pending.front());
      slot.pending.pop_front();
      std::vector<std::span<uint8_t>> bufs{std::span<uint8_t>(d)};
      // A failed send costs that one datagram and the loop goes on. The bytes live in this
      // coroutine's frame, so the span stays valid until Send completes.
      if (Error err = co_await self->bind_->Send(std::move(bufs), slot.endpoint)) {
        log::Debug("wireguard: send to peer", log::F("endpoint", slot.endpoint->DstToString()),
                   log::Err(err));
      }
    }
    // Nothing suspends between finding the queue empty and this line, so Queue cannot add a
    // datagram that no loop would pick up.
    slot.sending = false;
  }

  static asio::awaitable<void> ReceiveLoop(std::shared_ptr<Device> self,
                                           NetBindClient::ReceiveFunc fn) {
    std::vector<uint8_t> buffer(kMaxDatagram);
    while (!self->closed_) {
      auto r = co_await fn(std::span<uint8_t>(buffer));
      if (!r) {
        if (errors::Is(r.error(), ErrChannelClosed())) break;
        continue;  // that peer's connection ended; the next send dials again
      }
      if (self->closed_ || !self->engine_) break;
      self->engine_->Receive(std::span<const uint8_t>(buffer.data(), r->bytes));
      self->Kick();
    }
  }

  // Re-arms the timer when the engine's next deadline moved earlier.
  void Kick() {
    if (!engine_) return;
    // Setting the expiry cancels the pending wait, which wakes TimerLoop to read the deadline
    // afresh. If the timer stands at 25 s and the deadline drops to 5 s, it moves; a later
    // deadline is left to TimerLoop.
    if (engine_->NextDeadline() < timer_.expiry()) timer_.expires_at(engine_->NextDeadline());
  }

  static asio::awaitable<void> TimerLoop(std::shared_ptr<Device> self) {
    while (!self->closed_ && self->engine_) {
      auto next = self->engine_->NextDeadline();
      // Far off when nothing is pending: any engine call that arms a timer re-arms this one.
      if (next == clock::TimePoint::max()) next = clock::Now() + std::chrono::hours(24);
      self->timer_.expires_at(next);
      // as_tuple turns the cancellation by Kick or Close into a plain return value instead of an
      // exception.
      co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->closed_ || !self->engine_) break;
      // Waking does not mean that the deadline has come: Kick may have moved the timer, or the
      // engine may have put the deadline off. In that case the loop just arms again.
      if (clock::Now() >= self->engine_->NextDeadline()) self->engine_->Tick();
    }
  }

  std::shared_ptr<NetBindClient> bind_;
  TunPort tun_;
  clock::Timer timer_;
  std::unique_ptr<engine::Device> engine_;
  std::vector<PeerSlot> peers_;
  bool closed_ = false;
};

asio::awaitable<Error> tunnel::BuildDevice(std::string ipc, std::shared_ptr<NetBindClient> bind) {
  std::shared_ptr<Device> dev;
  {
    std::lock_guard lock(mu_);
    if (device_) co_return errors::New("device is already initialized");
    if (closed_) co_return errors::New("tunnel is closed");
    // Port runs with mu_ held, so an override must not take that mutex. Storing the device before
    // Up refuses a second build and lets a Close during Up find it.
    dev = std::make_shared<Device>(bind, Port());
    device_ = dev;
  }
  // The device's whole life is on the bind's loop.
  co_await asio::post(bind->Loop(), asio::use_awaitable);
  Error err = co_await dev->Up(std::move(ipc));
  if (err) {
    dev->Close();
    std::lock_guard lock(mu_);
    // A Close in the meantime has already taken device_. Otherwise clearing it allows another
    // attempt after a failed one.
    if (device_ == dev) device_.reset();
  }
  co_return err;
}

// Packets that arrive before BuildDevice or after Close find no device and are dropped.
void tunnel::FromTun(buf::Buffer packet) {
  std::shared_ptr<Device> dev;
  {
    std::lock_guard lock(mu_);
    dev = device_;
  }
  if (dev) dev->Post(std::move(packet));
}

// Repeated calls do nothing, and a closed tunnel cannot be built again. The device and the TUN are
// closed outside the lock, so a packet coming through FromTun meanwhile can still take it.
Error tunnel::Close() {
  std::shared_ptr<Device> dev;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    dev = std::move(device_);
  }
  if (dev) dev->Close();
  CloseTun();
  return {};
}

namespace {

class userStackNet final : public tunnel, public std::enable_shared_from_this<userStackNet> {
 public:
  static Result<std::shared_ptr<Tunnel>> New(const std::vector<net::Address>& addresses,
                                             uint32_t mtu) {
    auto self = std::shared_ptr<userStackNet>(new userStackNet());
    // The stack is owned by this object and keeps the callback, so a strong pointer would be a
    // cycle.
    std::weak_ptr<userStackNet> weak = self;
    auto n = usertun::Net::New(addresses, mtu, [weak](buf::Buffer b) {
      if (auto s = weak.lock()) s->FromTun(std::move(b));
    });
    if (!n) return Err(n.error());
    self->net_ = std::move(*n);
    return std::shared_ptr<Tunnel>(self);
  }

  asio::awaitable<Result<std::shared_ptr<buf::DdlReaderWriter>>> DialContextTCPAddrPort(
      Context ctx, net::Address ip, uint16_t port) override {
    usertun::Net* n = Net();
    if (!n) co_return Err(errors::New("tunnel is closed"));
    if (ctx.Done()) co_return Err(ctx.Err());
    co_return co_await n->DialTCP(std::move(ip), port);
  }
  Result<std::shared_ptr<buf::DdlReaderWriter>> DialUDPAddrPort(net::Address ip,
                                                                uint16_t port) override {
    usertun::Net* n = Net();
    if (!n) return Err(errors::New("tunnel is closed"));
    return n->DialUDP(std::move(ip), port);
  }

 protected:
  TunPort Port() override {
    TunPort p;
    std::weak_ptr<userStackNet> weak = weak_from_this();
    p.write = [weak](std::span<const uint8_t> packet) -> Error {
      auto s = weak.lock();
      usertun::Net* n = s ? s->Net() : nullptr;
      return n ? n->Write(packet) : errors::New("tunnel is closed");
    };
    // net_ is still set here: BuildDevice calls this under mu_ after checking closed_, and Close
    // sets closed_ under the same mutex before CloseTun takes net_ away.
    p.mtu = net_->MTU();
    return p;
  }
  void CloseTun() override {
    std::unique_ptr<usertun::Net> n;
    {
      std::lock_guard lock(net_mu_);
      // Emptied under the lock and closed outside it; later dials and writes then get "tunnel is
      // closed".
      n = std::move(net_);
    }
    if (n) n->Close();
  }

 private:
  userStackNet() = default;
  usertun::Net* Net() {
    std::lock_guard lock(net_mu_);
    return net_.get();
  }
  std::mutex net_mu_;
  std::unique_ptr<usertun::Net> net_;
};

}  // namespace

Result<std::shared_ptr<Tunnel>> CreateUserStackTun(const std::vector<net::Address>& addresses,
                                                   uint32_t mtu, asio::any_io_executor) {
  return userStackNet::New(addresses, mtu);
}

// Just selects a constructor. A failed check counts as no support, but once the kernel kind is
// chosen, an error while creating it is not turned into a fallback here.
TunConstructor createTun(const kivo::proxy::wireguard::DeviceConfig& conf) {
  if (conf.no_kernel_tun()) {
    log::Warn("wireguard: using the in-process user-space stack because no_kernel_tun is set");
    return CreateUserStackTun;
  }
  auto supported = KernelTunSupported();
  if (!supported) {
    log::Warn(
        "wireguard: using the in-process user-space stack because the kernel-TUN check failed",
        log::Err(supported.error()));
  } else if (*supported) {
    log::Warn("Using kernel TUN.");
    return CreateKernelTun;
  } else {
    log::Warn(
        "wireguard: using the in-process user-space stack because the system does not offer "
        "kernel TUN or the rights are insufficient");
  }
  return CreateUserStackTun;
}

Result<bool> KernelTunSupported() {
  __user_cap_header_struct header{};
  header.version = 0x20080522;  // _LINUX_CAPABILITY_VERSION_3
  header.pid = 0;
  // Version 3 returns the capabilities as two 32-bit words. CAP_NET_ADMIN is number 12, so it is
  // bit 12 of the first.
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) {
    return Err(errors::New(fmt::format("failed to get capabilities: {}", std::strerror(errno))));
  }
  return (data[0].effective & (1u << CAP_NET_ADMIN)) != 0;
}

std::string CalculateInterfaceName(std::string base,
                                   const std::optional<std::vector<std::string>>& names) {
  if (base.empty()) base = "tun";
  // Without a list of interfaces the bare base is returned, with no number.
  if (!names) return base;
  int next = 0;
  for (const auto& name : *names) {
    if (!name.starts_with(base)) continue;
    std::string_view rest = std::string_view(name).substr(base.size());
    int n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // The whole remainder must be a number. For base "wg", the names "wg0", "wg3", "wg" and "wgx"
    // leave 0 and 3, so the result is "wg4".
    if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size()) continue;
    if (n < std::numeric_limits<int16_t>::min() || n > std::numeric_limits<int16_t>::max())
      continue;
    // One more than the largest, whatever the order of the list: never a name in use.
    next = std::max(next, n + 1);
  }
  return base + std::to_string(next);
}

std::string CalculateInterfaceName(std::string base) {
  std::optional<std::vector<std::string>> names;
  if (struct if_nameindex* list = if_nameindex()) {
    names.emplace();
    // The list ends with an entry whose index is zero and whose name is null. The names are
    // copied, as the list is freed below.
    for (auto* i = list; i->if_index != 0 || i->if_name != nullptr; ++i)
      names->push_back(i->if_name);
    if_freenameindex(list);
  }
  return CalculateInterfaceName(std::move(base), names);
}

namespace {
std::mutex g_table_mu;
int g_table = 10230;
}  // namespace

// Numbers are handed out once per process and not given back: 10230, then 10231 and so on.
int allocateIPv6TableIndex() {
  std::lock_guard lock(g_table_mu);
  int t = g_table++;
  if (t > 10230) log::Info(fmt::format("allocate new ipv6 table index: {}", t));
  return t;
}

// Searches downwards, away from the numbers still to be allocated. From 10231, with routes in
// 10231 and 10230, it returns 10229; a negative result means that none was free.
int FindFreeIPv6Table(int start, const std::function<bool(int)>& has_routes) {
  int table = start;
  while (table >= 0 && has_routes(table)) --table;
  return table;
}

}  // namespace quarl::wireguard
