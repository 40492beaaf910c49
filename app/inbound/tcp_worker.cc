#include "app/inbound/tcp_worker.h"

#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "app/dispatcher/hooks/idle_hook.h"
#include "app/inbound/context.h"
#include "common/buf/socket_conn.h"
#include "common/conntrack/conntrack.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "proxy/relay.h"

namespace quarl::inbound {

namespace asio = boost::asio;

namespace {

// Every worker loop accepts a port's connections, and the loop that accepts a session serves it to
// the end. A new connection wakes one idle loop, the first in the listening socket's queue, and a
// loop that accepts while it still serves the port goes to the back of it (transport/listener/
// system_listener.cc), so the port's long sessions spread over all loops and its short ones stay on
// the loops they keep busy, without every loop waking for each connection: woken all at once, 15
// loops cost a short flow through the SOCKS inbound about 10 context switches and contended for the
// listening socket's lock, and with fewer loops accepting, 8 parallel downloads through one port
// fell from about 80% to 50% of direct loopback throughput.

asio::awaitable<void> ServeConn(std::shared_ptr<buf::Conn> conn,
                                std::shared_ptr<ConnHandler> handler, net::Destination gateway,
                                std::string tag, Context base,
                                [[maybe_unused]] conntrack::Tracker::Session session) {
  // Most connections know their client already; only one behind a header waits to read it.
  net::Destination source;
  if (std::optional<net::Destination> known = conn->KnownClientAddr()) {
    source = std::move(*known);
  } else {
    source = co_await conn->ClientAddr();
  }
  // A kernel TCP socket goes into the session's first context node, beside the inbound's values.
  buf::KernelSocket* k = conn->Kernel();
  auto [ctx, cancel] =
      k && k->Kind() == buf::SocketKind::kTcp
          ? GetCtx(base, std::move(source), std::move(gateway), std::move(tag), conn)
          : GetCtx(base, std::move(source), std::move(gateway), std::move(tag));
  Error err = co_await handler->Process(ctx, conn);
  if (err && !errors::Is(err, hooks::ErrIdle())) {
    log::FromContext(ctx).Debug("connection ends", log::Err(err));
  }
  cancel(err);
  if (k != nullptr && k->Kind() == buf::SocketKind::kTcp && proxy::DownlinkBroken(err)) {
    proxy::ResetOnClose(k->NativeHandle());
  }
  conn->Close();
}

// Counts and tracks a connection just accepted and serves it in a task of its own on
// `session_ex`.
void Serve(std::shared_ptr<buf::Conn> c, const std::shared_ptr<ConnHandler>& handler,
           const net::Destination& gateway, const std::string& tag, const Context& base,
           const conntrack::TrackerRef* tracker_ref, const task::Executor& session_ex) {
  // Counted from here, not from the task's start, so that closing the instance cannot miss it.
  // The tracker is the one `base` names (conntrack::TrackIn), found once for both.
  conntrack::Tracker::Session session;
  std::shared_ptr<conntrack::Tracker> tracker = tracker_ref ? tracker_ref->tracker.lock() : nullptr;
  if (tracker) {
    session = tracker->StartSession();
    if (!tracker->Track(c, session_ex)) return;
  } else if (tracker_ref) {
    // An instance that is gone has closed what it tracked; what comes late is closed too.
    c->Close();
    return;
  }
  // ServeConn takes everything by value, so its frame owns what the task uses; spawned as it is,
  // with no wrapper frame or function object that an idle connection would keep.
  task::Spawn(session_ex, ServeConn(std::move(c), handler, gateway, tag, base, std::move(session)),
              "tcp inbound connection");
}

// The end of an accept loop: closing the worker closes its listener, which is no failure.
void AcceptEnded(const Error& err) {
  if (!errors::Is(err, buf::ErrNetClosing())) {
    log::Error("failed to accept connection", log::Err(err));
  }
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<i::NetListener> listener,
                                 std::shared_ptr<ConnHandler> handler, net::Destination gateway,
                                 std::string tag, task::Executor ex, Context base) {
  auto tracker_ref = base.Value(conntrack::kTrackerKey);
  // A listener that accepts onto a given loop puts each connection straight on the worker loop
  // that serves it; any other keeps its connections where it accepts them, and their sessions run
  // on strands over `ex`.
  // The core is looked up once: finding it from an executor searches the loop's services.
  task::CoreContext* core = listener->AcceptsOnto() ? task::CoreOf(ex) : nullptr;
  while (true) {
    const bool on_loop = core != nullptr && core->Running();
    task::Executor session_ex = on_loop ? core->NextWorker() : task::NewStrand(ex);
    Result<std::shared_ptr<buf::Conn>> conn;
    if (on_loop) {
      conn = co_await listener->AcceptOnto(session_ex);
    } else {
      conn = co_await listener->Accept();
    }
    if (!conn) {
      AcceptEnded(conn.error());
      co_return;
    }
    Serve(std::move(*conn), handler, gateway, tag, base, tracker_ref.get(), session_ex);
  }
}

// One worker loop's accept loop over its own acceptor of the port: the connections it wins are
// served on this loop, where their sockets already are.
asio::awaitable<void> AcceptOnLoop(std::shared_ptr<i::NetListener> acceptor,
                                   std::shared_ptr<ConnHandler> handler, net::Destination gateway,
                                   std::string tag, Context base) {
  auto tracker_ref = base.Value(conntrack::kTrackerKey);
  const task::Executor loop = co_await asio::this_coro::executor;
  while (true) {
    auto conn = co_await acceptor->Accept();
    if (!conn) {
      AcceptEnded(conn.error());
      co_return;
    }
    Serve(std::move(*conn), handler, gateway, tag, base, tracker_ref.get(), loop);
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

Error TcpWorker::Start() { return task::RunFromOutside(ex_, StartAsync()); }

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
  // On a running core the worker loops accept for themselves: the loop that takes a connection
  // serves it, and neither the control loop nor a hand-over between threads is on its way.
  std::vector<task::Executor> loops;
  if (task::CoreContext* core = task::CoreOf(ex_); core != nullptr && core->Running()) {
    loops = core->NextWorkers(core->WorkerCount());
  }
  std::vector<std::shared_ptr<i::NetListener>> acceptors;
  if (!loops.empty()) acceptors = nl->AcceptorsOn(loops);
  for (size_t i = 0; i < acceptors.size(); ++i) {
    if (!acceptors[i]) continue;
    task::Spawn(loops[i], AcceptOnLoop(acceptors[i], handler_, addr_, tag_, base_),
                "tcp inbound accept");
  }
  if (!acceptors.empty()) co_return Error();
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
