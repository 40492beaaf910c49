#include "transport/dial_chain.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

#include "common/clock/timer.h"
#include "common/context/wait.h"
#include "common/log/log.h"
#include "common/task/task.h"
#include "common/sync/wait_queue.h"

namespace quarl::transport {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// ---- pinning to the default interface ----

std::shared_ptr<const SocketSetting> BindToDefaultNICDialer::Current() const {
  std::lock_guard lock(mu_);
  return setting_;
}

std::shared_ptr<const SocketSetting> BindToDefaultNICDialer::Refresh() {
  auto cur = Current();
  if (!tracker_) return cur;
  bool same = tracker_->DefaultInterface4() == cur->bind_to_device4 &&
              tracker_->DefaultInterface6() == cur->bind_to_device6 &&
              tracker_->DefaultInterfaceName4() == cur->bind_to_device_name;
  if (same) return cur;
  auto next = cur->Dulplicate();
  next->bind_to_device4 = tracker_->DefaultInterface4();
  next->bind_to_device6 = tracker_->DefaultInterface6();
  // The IPv4 default interface's name serves every family.
  next->bind_to_device_name = tracker_->DefaultInterfaceName4();
  std::shared_ptr<const SocketSetting> stored = std::move(next);
  {
    std::lock_guard lock(mu_);
    setting_ = stored;
  }
  log::Debug("default nic changed", log::F("bd4", stored->bind_to_device4),
             log::F("bd6", stored->bind_to_device6), log::F("bdn", stored->bind_to_device_name));
  return stored;
}

namespace {
bool Pinned(const SocketSetting& s) {
  return s.bind_to_device4 != 0 || s.bind_to_device6 != 0 || !s.bind_to_device_name.empty();
}
const Error& ErrNoDefaultNIC() {
  static const Error e = errors::New("failed to get default nic");
  return e;
}
}  // namespace

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> BindToDefaultNICDialer::Dial(
    Context ctx, net::Destination dst) {
  std::shared_ptr<const SocketSetting> s = Refresh();
  if (dst.address == net::Address::LocalHostIP() || dst.address == net::Address::LocalHostIPv6()) {
    auto unpinned = s->Dulplicate();
    unpinned->bind_to_device4 = 0;
    unpinned->bind_to_device6 = 0;
    co_return co_await unpinned->Dial(std::move(ctx), std::move(dst));
  }
  if (!Pinned(*s)) co_return Err(ErrNoDefaultNIC());
  // Dialling reads the setting only.
  auto dialer = std::const_pointer_cast<SocketSetting>(s);
  co_return co_await dialer->Dial(std::move(ctx), std::move(dst));
}

asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> BindToDefaultNICDialer::ListenPacket(
    Context ctx, std::string network, std::string address) {
  std::shared_ptr<const SocketSetting> s = Refresh();
  if (!Pinned(*s)) co_return Err(ErrNoDefaultNIC());
  auto listener = std::const_pointer_cast<SocketSetting>(s);
  co_return co_await listener->ListenPacket(std::move(ctx), std::move(network), std::move(address));
}

// ---- the address race ----

namespace {

struct RaceState {
  sync::WaitQueue queue;  // its lock guards the fields below
  std::deque<Result<std::shared_ptr<buf::Conn>>> results;
  bool decided = false;
};

asio::awaitable<void> Attempt(std::shared_ptr<RaceState> st, Context child,
                              std::shared_ptr<i::Dialer> inner, net::Destination dst,
                              clock::Duration delay) {
  if (delay > clock::Duration::zero()) {
    clock::Timer timer(co_await asio::this_coro::executor, delay);
    auto r = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                       child.AsyncWait(asio::as_tuple(asio::use_awaitable)));
    // The race is over (or its caller gone) before this address's turn: it is never dialled.
    if (r.index() == 1 || child.Done()) co_return;
  }
  std::string text = dst.address.String();
  auto r = co_await inner->Dial(child, std::move(dst));
  std::shared_ptr<buf::Conn> late;
  {
    std::lock_guard lock(st->queue.Mutex());
    if (r && st->decided) {
      late = std::move(*r);
    } else {
      st->results.push_back(r ? std::move(r) : Err(errors::Wrap("dial {}: {}", text, r.error())));
      st->queue.WakeAll();
    }
  }
  if (late) late->Close();
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> DialHappyEyeballs(
    Context ctx, std::vector<net::Address> ips, net::Port port, net::Network network,
    std::shared_ptr<i::Dialer> inner) {
  if (ips.empty()) co_return Err(errors::New("no ip addresses resolved"));
  if (ips.size() == 1) {
    // Named: g++ 12 may destroy a temporary of a co_await expression twice.
    net::Destination only{ips[0], port, network};
    co_return co_await inner->Dial(std::move(ctx), std::move(only));
  }
  auto child_cancel = context::WithCancel(ctx);
  Context child = child_cancel.first;
  context::CancelFunc cancel = child_cancel.second;
  auto st = std::make_shared<RaceState>();
  auto ex = co_await asio::this_coro::executor;
  // Start times are fixed now: a failure does not bring the next attempt forward.
  for (size_t i = 0; i < ips.size(); ++i) {
    task::Spawn(ex,
                Attempt(st, child, inner, net::Destination{ips[i], port, network},
                        kHappyEyeballsDelay * static_cast<int64_t>(i)),
                "dial race");
  }
  std::vector<Error> failures;
  auto has_result = [p = st.get()] { return !p->results.empty(); };
  while (true) {
    std::optional<Result<std::shared_ptr<buf::Conn>>> next;
    {
      std::lock_guard lock(st->queue.Mutex());
      if (child.Done()) {
        // The caller is gone: what the attempts report now is the end of the context, and a
        // connection made meanwhile belongs to no one.
        st->decided = true;
        for (auto& r : st->results) {
          if (r) (*r)->Close();
        }
        st->results.clear();
        break;
      }
      if (!st->results.empty()) {
        next = std::move(st->results.front());
        st->results.pop_front();
      }
    }
    if (!next) {
      co_await (st->queue.AsyncWait(has_result, asio::as_tuple(asio::use_awaitable)) ||
                child.AsyncWait(asio::as_tuple(asio::use_awaitable)));
      continue;
    }
    if (*next) {
      {
        std::lock_guard lock(st->queue.Mutex());
        st->decided = true;
        // Connections already queued behind the winner are not returned to anyone.
        for (auto& r : st->results) {
          if (r) (*r)->Close();
        }
        st->results.clear();
      }
      cancel();
      co_return std::move(*next);
    }
    failures.push_back(next->error());
    if (failures.size() == ips.size()) {
      cancel();
      co_return Err(errors::Join(std::move(failures)));
    }
  }
  cancel();
  Error ended = ctx.Err() ? ctx.Err() : child.Err();
  failures.push_back(ended);
  co_return Err(failures.size() == 1 ? ended : errors::Join(std::move(failures)));
}

// ---- domain resolution ----

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> ResolveDomainDialer::Dial(
    Context ctx, net::Destination dst) {
  if (!dst.address.IsDomain()) co_return co_await inner_->Dial(std::move(ctx), std::move(dst));
  const int support6 = tracker_ ? tracker_->SupportIPv6() : 0;
  domain::DomainStrategy strategy = strategy_;
  if (support6 < 0 && strategy != domain::DomainStrategy::IPv6Only) {
    strategy = domain::DomainStrategy::IPv4Only;
  }
  const std::string name(dst.address.Domain());
  i::IPList ips = co_await domain::GetIPs(ctx, name, strategy, dns_);
  if (ips.empty()) co_return co_await inner_->Dial(std::move(ctx), std::move(dst));
  auto r = co_await DialHappyEyeballs(ctx, ips, dst.port, dst.network, inner_);
  if (r || strategy != domain::DomainStrategy::Speed || ctx.Done()) co_return r;

  // The fast answer failed as a whole: try the family it did not lead with.
  Result<i::IPList> again;
  if (net::IPAddress(ips.front().IP()).IsIPv4() && support6 > 0) {
    again = co_await dns_->LookupIPv6(ctx, name);
  } else {
    again = co_await dns_->LookupIPv4(ctx, name);
  }
  if (again && !again->empty()) {
    co_return co_await DialHappyEyeballs(ctx, std::move(*again), dst.port, dst.network, inner_);
  }
  co_return r;
}

}  // namespace quarl::transport
