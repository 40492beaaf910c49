#include "app/inbound/tcp_worker.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <typeinfo>

#include "app/dispatcher/hooks/idle_hook.h"
#include "app/inbound/context.h"
#include "common/buf/socket_conn.h"
#include "common/conntrack/conntrack.h"
#include "common/log/log.h"
#include "common/log/log_context.h"

namespace quarl::inbound {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> ServeConn(std::shared_ptr<buf::Conn> conn,
                                std::shared_ptr<ConnHandler> handler, net::Destination gateway,
                                std::string tag, Context base,
                                [[maybe_unused]] conntrack::Tracker::Session session) {
  net::Destination source = co_await conn->ClientAddr();
  auto [ctx, cancel] = GetCtx(base, source, gateway, tag);
  if (buf::KernelSocket* k = conn->Kernel(); k && k->Kind() == buf::SocketKind::kTcp) {
    ctx = context::WithValue(ctx, kRawConnKey, conn);
  }
  Error err = co_await handler->Process(ctx, conn);
  if (err && !errors::Is(err, hooks::ErrIdle())) {
    log::FromContext(ctx).Debug("connection ends", log::Err(err));
  }
  cancel(err);
  conn->Close();
}

// The connection over the same socket on `ex`; none when the connection is not a plain socket (a
// listener's wrapper), which then stays where it is.
Result<std::shared_ptr<buf::Conn>> MoveSocket(const std::shared_ptr<buf::Conn>& c,
                                              const task::Executor& ex) {
  if (auto* tcp = dynamic_cast<buf::TcpConn*>(c.get()); tcp && typeid(*c) == typeid(buf::TcpConn)) {
    auto moved = tcp->MoveTo(ex);
    if (!moved) return Err(moved.error());
    return std::shared_ptr<buf::Conn>(std::move(*moved));
  }
  if (auto* local = dynamic_cast<buf::UnixConn*>(c.get());
      local && typeid(*c) == typeid(buf::UnixConn)) {
    auto moved = local->MoveTo(ex);
    if (!moved) return Err(moved.error());
    return std::shared_ptr<buf::Conn>(std::move(*moved));
  }
  return std::shared_ptr<buf::Conn>();
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<i::NetListener> listener,
                                 std::shared_ptr<ConnHandler> handler, net::Destination gateway,
                                 std::string tag, task::Executor ex, Context base) {
  auto tracker_ref = base.Value(conntrack::kTrackerKey);
  while (true) {
    auto conn = co_await listener->Accept();
    if (!conn) {
      // Closing the worker closes its listener: that ends the loop and is no failure.
      if (errors::Is(conn.error(), buf::ErrNetClosing())) co_return;
      log::Error("failed to accept connection", log::Err(conn.error()));
      co_return;
    }
    std::shared_ptr<buf::Conn> c = std::move(*conn);
    task::Executor session_ex = task::SessionExecutor(ex);
    if (task::IsSessionLoop(session_ex)) {
      // The socket moves along, or its readiness would still be reported on another thread.
      auto moved = MoveSocket(c, session_ex);
      if (!moved) {
        log::Debug("cannot move accepted connection", log::Err(moved.error()));
        continue;
      }
      if (*moved) {
        c = std::move(*moved);
      } else {
        session_ex = task::NewStrand(ex);
      }
    }
    // Counted from here, not from the task's start, so that closing the instance cannot miss it.
    conntrack::Tracker::Session session;
    if (auto tracker = tracker_ref ? tracker_ref->tracker.lock() : nullptr) {
      session = tracker->StartSession();
    }
    if (!conntrack::TrackIn(base, c, session_ex)) continue;
    // ServeConn takes everything by value, so its frame owns what the task uses; spawned as it is,
    // with no wrapper frame or function object that an idle connection would keep.
    task::Spawn(session_ex,
                ServeConn(std::move(c), handler, gateway, tag, base, std::move(session)),
                "tcp inbound connection");
  }
}

}  // namespace

TcpWorker::TcpWorker(net::Destination addr, std::shared_ptr<ConnHandler> handler, std::string tag,
                     std::shared_ptr<i::Listener> listener, task::Executor ex, Context base)
    : addr_(std::move(addr)),
      handler_(std::move(handler)),
      tag_(std::move(tag)),
      listener_(std::move(listener)),
      ex_(std::move(ex)),
      base_(std::move(base)) {}

Error TcpWorker::Start() { return asio::co_spawn(ex_, StartAsync(), asio::use_future).get(); }

asio::awaitable<Error> TcpWorker::StartAsync() {
  auto l = co_await listener_->Listen(Context(), addr_);
  if (!l) {
    co_return errors::Wrap("cannot create a listener on {}: {}", addr_.NetAddr(), l.error());
  }
  std::shared_ptr<i::NetListener> nl = std::move(*l);
  log::Debug("tcp listening", log::F("address", nl->Addr().NetAddr()));
  {
    std::lock_guard lock(mu_);
    net_listener_ = nl;
  }
  auto accept = [nl, h = handler_, addr = addr_, tag = tag_, ex = ex_,
                 base = base_]() -> asio::awaitable<void> {
    co_await AcceptLoop(nl, h, addr, tag, ex, base);
  };
  task::Spawn(ex_, std::move(accept), "tcp inbound accept");
  co_return Error();
}

Error TcpWorker::Close() {
  std::shared_ptr<i::NetListener> nl;
  {
    std::lock_guard lock(mu_);
    nl = std::move(net_listener_);
  }
  if (!nl) return {};
  std::vector<Error> errs;
  if (Error e = nl->Close()) errs.push_back(e);
  if (handler_) {
    if (Error e = handler_->Close()) errs.push_back(e);
  }
  return errors::Join(std::move(errs));
}

net::Destination TcpWorker::Addr() const {
  std::lock_guard lock(mu_);
  return net_listener_ ? net_listener_->Addr() : addr_;
}

}  // namespace quarl::inbound
