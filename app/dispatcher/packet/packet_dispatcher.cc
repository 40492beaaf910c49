#include "app/dispatcher/packet/packet_dispatcher.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <iterator>

#include "common/log/log_context.h"
#include "common/rand/rand.h"
#include "common/session/session.h"

namespace quarl::dispatcher {

namespace asio = boost::asio;

const Error& ErrTooManyLinks() {
  static const Error e = errors::New("too many links");
  return e;
}

const Error& ErrResponseChannelClosed() {
  static const Error e = errors::New("response packets channel closed");
  return e;
}

namespace {

bool DebugOn() { return log::GetLevel() == log::Level::kDebug; }

Error LookupError(const net::Destination& dst, const Error& err) {
  return errors::Wrap("failed to get timeout link for {}: {}", dst.String(), err);
}

// The context of a new link: at DEBUG level a sub-session with its own identifier and logging
// fields, otherwise the dispatcher's context (with a fresh identifier when `fresh_id`).
Context LinkContext(const Context& parent, const net::Destination& dst, bool fresh_id) {
  if (DebugOn()) {
    Context ctx = session::GetCtx(parent);
    log::FromContext(ctx).Debug("new udp sub session", log::F("dst", dst));
    return ctx;
  }
  return fresh_id ? session::ContextWithID(parent, rand::Uint32()) : parent;
}

// Where a new link's tasks run: on the asking session's loop when the asker is on one, so that a
// datagram and its answer stay on that thread (the link's socket is made there too) instead of
// waking another thread on the way out and again on the way back; otherwise on a strand of the
// dispatcher's executor. A session loop runs one thread, so the link needs no strand there.
task::Executor LinkExecutor(const task::Executor& asker, const task::Executor& own) {
  if (task::IsSessionLoop(asker)) return asker;
  return asio::make_strand(own);
}

// The session loop `ex` is, or null when it is none.
const void* LoopOf(const task::Executor& ex) {
  if (!task::IsSessionLoop(ex)) return nullptr;
  return &ex.target<asio::io_context::executor_type>()->context();
}

void Deliver(const std::shared_ptr<ResponseCallback>& cb, const net::Destination& dst,
             buf::MultiBuffer mb) {
  for (auto& b : mb) {
    if (cb && *cb) {
      (*cb)(udp::Packet{std::move(b), dst, {}});
    } else {
      b.Release();
    }
  }
}

// The client side of a link on a session loop: the far end of the link's pipes as a stream, that
// an outbound with a datagram socket of its own may attach to (i::DatagramPort). Attached, the
// askers' datagrams go to the outbound's sink as they are dispatched and its replies come back
// through Deliver: neither passes a pipe. Everything about it runs on its loop's one thread.
class LinkPort final : public buf::DdlReaderWriter,
                       public buf::TimeoutReader,
                       public buf::Closer,
                       public i::DatagramPort {
 public:
  using DeliverFn = std::function<void(buf::MultiBuffer)>;

  LinkPort(std::shared_ptr<pipe::Link> far, task::Executor loop, DeliverFn deliver)
      : far_(std::move(far)), loop_(std::move(loop)), deliver_(std::move(deliver)) {}

  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    return far_->ReadMultiBuffer();
  }
  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBufferTimeout(
      clock::Duration timeout) override {
    return far_->ReadMultiBufferTimeout(timeout);
  }
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    return far_->WriteMultiBuffer(std::move(mb));
  }
  asio::awaitable<Error> CloseWrite() override { return far_->CloseWrite(); }
  Error SetReadDeadline(clock::TimePoint t) override { return far_->SetReadDeadline(t); }
  Error Close() override { return far_->Close(); }

  asio::awaitable<Result<buf::MultiBuffer>> Attach(std::shared_ptr<i::DatagramSink> sink) override {
    if (!OnLoop()) co_return Err(errors::New("datagram port attached from another thread"));
    if (sink_) co_return Err(errors::New("datagram port attached twice"));
    buf::MultiBuffer queued;
    // The pipe takes everything queued at once, and with something queued the read does not wait:
    // no asker can write in between.
    if (far_->ReadPipe().Len() > 0) {
      auto r = co_await far_->ReadMultiBuffer();
      if (!r) co_return Err(r.error());
      queued = std::move(*r);
    } else if (far_->ReadPipe().IsClosed()) {
      co_return Err(pipe::ErrClosedPipe());
    }
    sink_ = std::move(sink);
    co_return queued;
  }
  void Detach() override { sink_.reset(); }
  void Deliver(buf::MultiBuffer mb) override { deliver_(std::move(mb)); }

  // The sink the askers' datagrams go to, or null while they go through the pipe.
  i::DatagramSink* Sink() const { return sink_.get(); }

 private:
  bool OnLoop() const {
    const auto* io = loop_.target<asio::io_context::executor_type>();
    return io && io->running_in_this_thread();
  }

  const std::shared_ptr<pipe::Link> far_;
  const task::Executor loop_;
  const DeliverFn deliver_;
  std::shared_ptr<i::DatagramSink> sink_;
};

}  // namespace

// Both dispatchers run a link the same way: a flow task that hands the far end of the link to the
// flow handler and retires the link when the flow ends, and a response task that delivers what
// comes back. The tasks hold the dispatcher weakly: dropping the dispatcher closes it.
struct LinkTasks {
  // `retire(link)` stops what watches the link, after the link is interrupted.
  template <class D, class L, class Retire>
  static asio::awaitable<void> Flow(std::weak_ptr<D> weak, std::shared_ptr<i::FlowHandler> handler,
                                    net::Destination dst, std::shared_ptr<L> l, i::StreamPtr far,
                                    Retire retire) {
    Error err = co_await handler->HandleFlow(l->ctx, dst, far);
    auto self = weak.lock();
    if (err && self && !self->done_.load()) {
      log::FromContext(l->ctx).Debug("failed to handle flow", log::Err(err));
    }
    l->cancel();
    if (self) self->RemoveLink(dst, l);
    l->link->Interrupt();
    retire(*l);
    if (self) {
      std::lock_guard lock(self->mu_);
      self->live_.erase(l);
    }
  }

  // `answered(link)` records that a response with bytes arrived.
  template <class D, class L, class Answered>
  static asio::awaitable<void> Response(std::weak_ptr<D> weak, net::Destination dst,
                                        std::shared_ptr<L> l, Answered answered) {
    for (;;) {
      if (l->ctx.Done()) co_return;
      auto r = co_await l->link->ReadMultiBuffer();
      if (!r) {
        log::FromContext(l->ctx).Debug("handle Response end", log::Err(r.error()),
                                       log::F("dst", dst));
        co_return;
      }
      if (!Answer(weak, dst, *l, answered, std::move(*r))) co_return;
    }
  }

  // Hands a response to the callback; false once the dispatcher is gone or closed.
  template <class D, class L, class Answered>
  static bool Answer(const std::weak_ptr<D>& weak, const net::Destination& dst, L& l,
                     Answered& answered, buf::MultiBuffer mb) {
    if (!mb.IsEmpty()) answered(l);
    auto self = weak.lock();
    if (!self || self->done_.load()) return false;  // the buffers go with `mb`
    Deliver(self->callback_.load(), dst, std::move(mb));
    return true;
  }

  // Ends every link the dispatcher started, also those already out of its table.
  template <class D>
  static Error Close(D& d) {
    std::vector<typename decltype(d.live_)::value_type> links;
    {
      std::lock_guard lock(d.mu_);
      if (d.done_.exchange(true)) return Error();
      links.assign(d.live_.begin(), d.live_.end());
    }
    d.cancel_();
    for (auto& l : links) l->link->Interrupt();
    return Error();
  }
};

// ---- PacketDispatcher ----

struct PacketDispatcher::TLink {
  std::shared_ptr<pipe::Link> link;  // the dispatcher's end
  std::shared_ptr<signal::ActivityChecker> request_checker;
  std::shared_ptr<signal::ActivityChecker> response_checker;
  std::optional<clock::TimePoint> obsolete_time;
  Context ctx;
  context::CancelFunc cancel;
};

PacketDispatcherOption WithResponseCallback(ResponseCallback cb) {
  return [cb = std::move(cb)](PacketDispatcher& d) { d.SetResponseCallback(cb); };
}
PacketDispatcherOption WithRequestTimeout(clock::Duration d) {
  return [d](PacketDispatcher& p) { p.request_timeout_ = d; };
}
PacketDispatcherOption WithResponseTimeout(clock::Duration d) {
  return [d](PacketDispatcher& p) { p.response_timeout_ = d; };
}
PacketDispatcherOption WithLinkLifetime(clock::Duration d) {
  return [d](PacketDispatcher& p) { p.link_lifetime_ = d; };
}
PacketDispatcherOption WithBufferSize(int32_t size) {
  return [size](PacketDispatcher& p) { p.buffer_size_ = size; };
}

PacketDispatcher::PacketDispatcher(Context ctx, std::shared_ptr<i::FlowHandler> handler,
                                   task::Executor ex)
    : handler_(std::move(handler)), ex_(std::move(ex)) {
  std::tie(ctx_, cancel_) = context::WithCancel(ctx);
}

std::shared_ptr<PacketDispatcher> PacketDispatcher::New(
    task::Executor ex, Context ctx, std::shared_ptr<i::FlowHandler> handler,
    std::vector<PacketDispatcherOption> options) {
  std::shared_ptr<PacketDispatcher> d(
      new PacketDispatcher(std::move(ctx), std::move(handler), std::move(ex)));
  for (auto& o : options) o(*d);
  return d;
}

PacketDispatcher::~PacketDispatcher() { Close(); }

void PacketDispatcher::SetResponseCallback(ResponseCallback cb) {
  callback_.store(std::make_shared<ResponseCallback>(std::move(cb)));
}

size_t PacketDispatcher::LinkCount() const {
  std::lock_guard lock(mu_);
  return links_.size();
}

Result<std::shared_ptr<PacketDispatcher::TLink>> PacketDispatcher::GetLink(
    const net::Destination& dst, const task::Executor& asker) {
  std::unique_lock lock(mu_);
  if (done_.load()) return Err(pipe::ErrClosedPipe());
  auto now = clock::Now();
  if (auto it = links_.find(dst); it != links_.end()) {
    const auto& l = it->second;
    if (!l->obsolete_time || now <= *l->obsolete_time) return l;
  }
  if (links_.size() > kMaxLinks) return Err(ErrTooManyLinks());

  auto l = std::make_shared<TLink>();
  std::tie(l->ctx, l->cancel) = context::WithCancel(LinkContext(ctx_, dst, true));
  auto [near, far] = pipe::NewLinks(buffer_size_, false);
  l->link = near;
  std::weak_ptr<PacketDispatcher> weak = weak_from_this();
  std::weak_ptr<TLink> weak_link = l;
  auto remove_on = [weak, weak_link, dst](const char* what) {
    return [weak, weak_link, dst, what] {
      auto self = weak.lock();
      auto link = weak_link.lock();
      if (!self || !link) return;
      log::FromContext(link->ctx).Debug(what);
      self->RemoveLink(dst, link);
    };
  };
  if (request_timeout_ > clock::Duration::zero()) {
    l->request_checker = signal::ActivityChecker::New(remove_on("request timeout"), ex_);
    l->request_checker->SetTimeout(request_timeout_);
  }
  if (response_timeout_ > clock::Duration::zero()) {
    l->response_checker = signal::ActivityChecker::New(remove_on("response timeout"), ex_);
    l->response_checker->SetTimeout(response_timeout_);
  }
  if (link_lifetime_ > clock::Duration::zero()) l->obsolete_time = now + link_lifetime_;
  links_[dst] = l;
  live_.insert(l);
  log::FromContext(l->ctx).Debug("new tlink", log::F("dst", dst.NetAddr()));

  // Started outside the lock: a task may run at once on this thread and take it.
  lock.unlock();
  task::Executor strand = LinkExecutor(asker, ex_);
  auto stop_watches = [](TLink& link) {
    if (link.request_checker) link.request_checker->Cancel();
    if (link.response_checker) link.response_checker->Cancel();
  };
  auto answered = [](TLink& link) {
    if (link.response_checker) link.response_checker->Update();
  };
  task::Spawn(strand, LinkTasks::Flow(weak, handler_, dst, l, std::move(far), stop_watches),
              "udp dispatcher flow");
  task::Spawn(strand, LinkTasks::Response(weak, dst, l, answered), "udp dispatcher response");
  return l;
}

void PacketDispatcher::RemoveLink(const net::Destination& dst, const std::shared_ptr<TLink>& link) {
  std::lock_guard lock(mu_);
  auto it = links_.find(dst);
  if (it == links_.end() || it->second != link) return;
  links_.erase(it);
  log::FromContext(link->ctx).Debug("removeTLink", log::F("dst", dst),
                                    log::F("ramaining_links", links_.size()));
}

asio::awaitable<Error> PacketDispatcher::DispatchPacket(net::Destination dst, buf::Buffer payload) {
  const task::Executor asker = co_await asio::this_coro::executor;
  auto l = GetLink(dst, asker);
  if (!l) {
    payload.Release();
    co_return LookupError(dst, l.error());
  }
  auto link = *l;
  if (link->request_checker) link->request_checker->Update();
  if (co_await link->link->WriteMultiBuffer(buf::MultiBuffer(std::move(payload)))) {
    co_return errors::New(fmt::format("failed to write UDP payload for {}", dst.String()));
  }
  co_return Error();
}

Error PacketDispatcher::Close() { return LinkTasks::Close(*this); }

// ---- PacketDispatcher0 ----

struct PacketDispatcher0::TLink0 {
  std::shared_ptr<pipe::Link> link;
  // The client side the flow gets on a session loop (over the far end); null elsewhere, where the
  // flow gets the far end itself.
  std::shared_ptr<LinkPort> port;
  std::atomic<int64_t> last_response_time{0};  // Unix seconds
  const void* loop = nullptr;  // the session loop its tasks run on; null: the dispatcher's strand
  std::optional<clock::TimePoint> obsolete_time;
  Context ctx;
  context::CancelFunc cancel;

  bool Active(int64_t now) const {
    return now - last_response_time.load(std::memory_order_relaxed) < kActiveSeconds;
  }
};

PacketDispatcher0::PacketDispatcher0(Context ctx, std::shared_ptr<i::FlowHandler> handler,
                                     clock::Duration link_lifetime, int32_t buffer_size,
                                     task::Executor ex)
    : handler_(std::move(handler)),
      link_lifetime_(link_lifetime),
      buffer_size_(buffer_size),
      ex_(std::move(ex)) {
  std::tie(ctx_, cancel_) = context::WithCancel(ctx);
}

std::shared_ptr<PacketDispatcher0> PacketDispatcher0::New(task::Executor ex, Context ctx,
                                                          std::shared_ptr<i::FlowHandler> handler,
                                                          clock::Duration link_lifetime,
                                                          int32_t buffer_size) {
  return std::shared_ptr<PacketDispatcher0>(new PacketDispatcher0(
      std::move(ctx), std::move(handler), link_lifetime, buffer_size, std::move(ex)));
}

PacketDispatcher0::~PacketDispatcher0() { Close(); }

void PacketDispatcher0::SetResponseCallback(ResponseCallback cb) {
  callback_.store(std::make_shared<ResponseCallback>(std::move(cb)));
}

size_t PacketDispatcher0::DestinationCount() const {
  std::lock_guard lock(mu_);
  return links_.size();
}

size_t PacketDispatcher0::LinkCount(const net::Destination& dst) const {
  std::lock_guard lock(mu_);
  auto it = links_.find(dst);
  return it == links_.end() ? 0 : it->second.size();
}

Result<PacketDispatcher0::Links> PacketDispatcher0::GetLinks(const net::Destination& dst,
                                                             const task::Executor& asker) {
  // Each session loop keeps its own links to a destination (the rules below hold per loop), so an
  // asker on any loop finds one on its own thread; askers elsewhere share one set.
  const void* loop = LoopOf(asker);
  std::unique_lock lock(mu_);
  if (done_.load()) return Err(pipe::ErrClosedPipe());
  auto now = clock::Now();
  int64_t now_s = clock::UnixSeconds();
  auto it = links_.find(dst);
  if (it != links_.end()) {
    auto& list = it->second;
    std::shared_ptr<TLink0> found;
    size_t walked = 0;
    for (; walked < list.size(); walked++) {
      auto& l = list[walked];
      if (l->loop != loop) continue;
      if (l->obsolete_time && now > *l->obsolete_time) continue;
      if (l->Active(now_s)) {
        found = l;
        break;
      }
    }
    // Old links met on the way leave the list; inactive ones that are not old stay.
    std::erase_if(list, [&, i = size_t(0)](const std::shared_ptr<TLink0>& l) mutable {
      bool met = i++ < walked;
      return met && l->obsolete_time && now > *l->obsolete_time;
    });
    if (found) {
      Links one;
      one.push_back(std::move(found));
      return one;
    }
  }
  if (links_.size() > kMaxLinks) return Err(ErrTooManyLinks());

  auto l = std::make_shared<TLink0>();
  std::tie(l->ctx, l->cancel) = context::WithCancel(LinkContext(ctx_, dst, false));
  // Neither end writes under a lock the other end's reader takes (the askers write with none held,
  // the flow's relay too): a datagram and its answer go on in place on a link of the asker's loop,
  // each a round of the loop sooner.
  auto [near, far] = pipe::NewLinks(buffer_size_, true, true);
  l->link = near;
  l->loop = loop;
  l->last_response_time.store(now_s);
  if (link_lifetime_ > clock::Duration::zero()) l->obsolete_time = now + link_lifetime_;
  auto& list = links_[dst];
  auto mine = [loop](const std::shared_ptr<TLink0>& x) { return x->loop == loop; };
  if (size_t(std::count_if(list.begin(), list.end(), mine)) >= kMaxLinksPerDestination) {
    auto inactive = std::find_if(list.begin(), list.end(),
                                 [&](const auto& x) { return mine(x) && !x->Active(now_s); });
    if (inactive != list.end()) list.erase(inactive);
  }
  list.push_back(l);
  live_.insert(l);
  log::FromContext(l->ctx).Debug("new tlink0", log::F("dst", dst.NetAddr()),
                                 log::F("count", list.size()));

  std::weak_ptr<PacketDispatcher0> weak = weak_from_this();
  auto answered = [](TLink0& link) {
    link.last_response_time.store(clock::UnixSeconds(), std::memory_order_relaxed);
  };
  i::StreamPtr client_side = far;
  if (loop) {
    // Every asker of this link runs on its loop, as the flow does: a datagram socket the flow
    // opens may take the datagrams straight from DispatchPacket.
    std::weak_ptr<TLink0> weak_link = l;
    l->port = std::make_shared<LinkPort>(
        far, asker, [weak, weak_link, dst, answered](buf::MultiBuffer mb) mutable {
          auto link = weak_link.lock();
          if (!link || link->ctx.Done()) return;
          LinkTasks::Answer(weak, dst, *link, answered, std::move(mb));
        });
    client_side = l->port;
  }

  Links all;
  std::copy_if(list.begin(), list.end(), std::back_inserter(all), mine);
  lock.unlock();
  task::Executor strand = LinkExecutor(asker, ex_);
  task::Spawn(strand,
              LinkTasks::Flow(weak, handler_, dst, l, std::move(client_side), [](TLink0&) {}),
              "udp dispatcher0 flow");
  task::Spawn(strand, LinkTasks::Response(weak, dst, l, answered), "udp dispatcher0 response");
  return all;
}

void PacketDispatcher0::RemoveLink(const net::Destination& dst,
                                   const std::shared_ptr<TLink0>& link) {
  std::lock_guard lock(mu_);
  auto it = links_.find(dst);
  if (it == links_.end()) return;
  auto& list = it->second;
  auto pos = std::find(list.begin(), list.end(), link);
  if (pos == list.end()) return;
  list.erase(pos);
  size_t count = list.size();
  if (list.empty()) links_.erase(it);
  log::FromContext(link->ctx).Debug("removeTLink", log::F("dst", dst), log::F("count", count));
}

asio::awaitable<Error> PacketDispatcher0::DispatchPacket(net::Destination dst,
                                                         buf::Buffer payload) {
  const task::Executor asker = co_await asio::this_coro::executor;
  auto links = GetLinks(dst, asker);
  if (!links) {
    payload.Release();
    co_return LookupError(dst, links.error());
  }
  Error last;
  bool any = false;
  for (size_t i = links->size(); i-- > 0;) {
    buf::Buffer b = i == 0 ? std::move(payload) : payload.Clone();
    TLink0& link = *(*links)[i];
    Error e;
    if (i::DatagramSink* sink = link.port ? link.port->Sink() : nullptr) {
      // As the pipe does, an empty datagram is not carried.
      if (!b.IsEmpty()) e = sink->SendDatagram(std::move(b));
    } else {
      e = co_await link.link->WriteMultiBuffer(buf::MultiBuffer(std::move(b)));
    }
    if (e) {
      last = e;
    } else {
      any = true;
    }
  }
  co_return any ? Error() : last;
}

Error PacketDispatcher0::Close() { return LinkTasks::Close(*this); }

// ---- DispatcherToPacketConn ----

std::shared_ptr<DispatcherToPacketConn> DispatcherToPacketConn::New(
    task::Executor ex, Context ctx, std::shared_ptr<i::FlowHandler> handler,
    std::vector<PacketDispatcherOption> options) {
  std::shared_ptr<DispatcherToPacketConn> c(new DispatcherToPacketConn());
  std::weak_ptr<DispatcherToPacketConn> weak = c;
  options.push_back(WithResponseCallback([weak](udp::Packet p) {
    if (auto self = weak.lock()) self->OnResponse(std::move(p));
  }));
  c->dispatcher_ =
      PacketDispatcher::New(std::move(ex), std::move(ctx), std::move(handler), std::move(options));
  return c;
}

DispatcherToPacketConn::~DispatcherToPacketConn() { Close(); }

void DispatcherToPacketConn::OnResponse(udp::Packet p) {
  std::lock_guard lock(queue_.Mutex());
  if (closed_) return;  // the payload is released with the packet
  if (response_packets_.size() >= kQueueSize) {
    log::Error("response packets channel is full");
    return;
  }
  response_packets_.push_back(std::move(p));
  queue_.WakeOne();
}

asio::awaitable<Result<udp::Packet>> DispatcherToPacketConn::ReadPacket() {
  auto ready = [this] { return closed_ || !response_packets_.empty(); };
  auto [ec] = co_await queue_.AsyncWait(ready, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Err(task::ErrCanceled());
  std::lock_guard lock(queue_.Mutex());
  if (response_packets_.empty()) co_return Err(ErrResponseChannelClosed());
  udp::Packet p = std::move(response_packets_.front());
  response_packets_.pop_front();
  co_return p;
}

asio::awaitable<Error> DispatcherToPacketConn::WritePacket(udp::Packet p) {
  co_return co_await dispatcher_->DispatchPacket(p.target, std::move(p.payload));
}

Error DispatcherToPacketConn::Close() {
  std::deque<udp::Packet> dropped;
  {
    std::lock_guard lock(queue_.Mutex());
    if (closed_) return Error();
    closed_ = true;
    dropped.swap(response_packets_);
    queue_.WakeAll();
  }
  dropped.clear();
  if (dispatcher_) dispatcher_->Close();
  return Error();
}

}  // namespace quarl::dispatcher
