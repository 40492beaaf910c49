/*
 * Test outbounds and flow handlers: one echoes a stream, one hands the far end of each session to
 * the test, and one relays a stream over a UDP socket. Each session runs its copy loops as tasks
 * through RunUntilDone, which decides the error reported at the end. LinkOutbound queues the far
 * ends under the wait queue's mutex, and NextFlow and NextPacketConn take them out in order of
 * arrival. The counters let a test see how many sessions came in or are still running.
 */
#include "i/testing/testing.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/buf/copy.h"
#include "common/task/run.h"
#include "common/task/task.h"

namespace quarl::i::testing {

namespace asio = boost::asio;

namespace {

// Runs the functions as tasks and returns the first error, or the context's cause when it ends
// first.
asio::awaitable<Error> RunUntilDone(Context ctx, std::vector<task::RunFunction> fns) {
  // The context's cause wins over whatever Run returned, so a session ended by its context reports
  // why, not the error its loops stopped with.
  Error err = co_await task::Run(ctx, std::move(fns));
  if (ctx.Done()) co_return ctx.Cause();
  co_return err;
}

// No error, end of stream and a closed packet link all count as a normal end.
bool IsEnd(const Error& e) {
  return !e || errors::Is(e, errors::Eof()) || errors::Is(e, udp::ErrClosed());
}

}  // namespace

asio::awaitable<Error> EchoFlowHandler::HandleFlow(Context ctx, net::Destination dst,
                                                   StreamPtr rw) {
  flows_++;
  active_++;
  {
    std::lock_guard lock(mu_);
    dsts_.push_back(dst);
  }
  auto echo = [rw]() -> asio::awaitable<Error> {
    for (;;) {
      auto r = co_await rw->ReadMultiBuffer();
      if (!r) {
        // The client's end of stream is answered by closing the write side, so the client sees its
        // own half-close echoed after the last bytes.
        if (errors::Is(r.error(), errors::Eof())) co_return co_await rw->CloseWrite();
        co_return r.error();
      }
      if (Error e = co_await rw->WriteMultiBuffer(std::move(*r))) co_return e;
    }
  };
  std::vector<task::RunFunction> fns{echo};
  Error err = co_await RunUntilDone(ctx, std::move(fns));
  // Reached on failure as well, since the loops return their errors as values.
  active_--;
  co_return err;
}

std::vector<net::Destination> EchoFlowHandler::Destinations() const {
  std::lock_guard lock(mu_);
  return dsts_;
}

// Entries still queued are those no test has taken; ending them here releases whatever waits on
// their other side. Flows already taken belong to the test.
LinkOutbound::~LinkOutbound() {
  std::lock_guard lock(queue_.Mutex());
  for (auto& f : flows_) f.link->Interrupt();
  for (auto& f : packet_flows_) f.link->Close();
}

// Affects calls made from now on; sessions already running go on. An empty error lets sessions
// through again.
void LinkOutbound::SetFailure(Error err) {
  std::lock_guard lock(queue_.Mutex());
  failure_ = std::move(err);
}

// Joins `rw` to the near end of a fresh link and queues the far end, where the test plays the
// remote server. The call is counted even when the set failure refuses it.
asio::awaitable<Error> LinkOutbound::HandleFlow(Context ctx, net::Destination dst, StreamPtr rw) {
  calls_++;
  auto [near, far] = pipe::NewLinks(limit_, false);
  {
    std::lock_guard lock(queue_.Mutex());
    if (failure_) co_return failure_;
    flows_.push_back(Flow{ctx, std::move(dst), far});
    queue_.WakeAll();
  }
  std::shared_ptr<pipe::Link> a = near;
  // The write side is closed whether or not the copy failed, so the far end sees an end of stream
  // while the other direction can go on.
  auto up = [rw, a]() -> asio::awaitable<Error> {
    Error e = co_await buf::Copy(*rw, *a);
    co_await a->CloseWrite();
    co_return e;
  };
  auto down = [rw, a]() -> asio::awaitable<Error> {
    Error e = co_await buf::Copy(*a, *rw);
    co_await rw->CloseWrite();
    co_return e;
  };
  std::vector<task::RunFunction> fns{up, down};
  Error err = co_await RunUntilDone(ctx, std::move(fns));
  // Passes the failure on to the test's end of the link, which would otherwise wait for data that
  // no loop delivers any more.
  if (err) a->Interrupt(err);
  co_return err;
}

asio::awaitable<Error> LinkOutbound::HandlePacketConn(Context ctx, net::Destination dst,
                                                      PacketStreamPtr rw) {
  calls_++;
  auto [near, far] = udp::NewLink(64);
  {
    std::lock_guard lock(queue_.Mutex());
    if (failure_) co_return failure_;
    packet_flows_.push_back(PacketFlow{ctx, std::move(dst), far});
    queue_.WakeAll();
  }
  std::shared_ptr<udp::PacketLink> a = near;
  auto up = [rw, a]() -> asio::awaitable<Error> {
    for (;;) {
      auto p = co_await rw->ReadPacket();
      if (!p) {
        // Closing the link also ends the read in `down`, so both loops finish once the client side
        // has ended.
        a->Close();
        co_return IsEnd(p.error()) ? Error() : p.error();
      }
      if (Error e = co_await a->WritePacket(std::move(*p))) co_return e;
    }
  };
  auto down = [rw, a]() -> asio::awaitable<Error> {
    for (;;) {
      auto p = co_await a->ReadPacket();
      if (!p) co_return IsEnd(p.error()) ? Error() : p.error();
      if (Error e = co_await rw->WritePacket(std::move(*p))) co_return e;
    }
  };
  std::vector<task::RunFunction> fns{up, down};
  Error err = co_await RunUntilDone(ctx, std::move(fns));
  if (err) a->Close();
  co_return err;
}

namespace {

// Takes the oldest entry of `q` once there is one. All waiters are woken by each new entry, so one
// that finds the queue emptied by another waits again. On a cancelled wait (or the owner's queue
// destroyed) nothing of the owner is touched.
template <class T>
asio::awaitable<Result<T>> Next(sync::WaitQueue& queue, std::deque<T>& q) {
  for (;;) {
    auto ready = [&q] { return !q.empty(); };
    auto [ec] = co_await queue.AsyncWait(ready, asio::as_tuple(asio::use_awaitable));
    // Returns before the mutex is touched, since the queue may be gone by now.
    if (ec) co_return Err(task::ErrCanceled());
    std::lock_guard lock(queue.Mutex());
    if (q.empty()) continue;
    T v = std::move(q.front());
    q.pop_front();
    co_return std::move(v);
  }
}

}  // namespace

asio::awaitable<Result<LinkOutbound::Flow>> LinkOutbound::NextFlow() {
  return Next(queue_, flows_);
}

asio::awaitable<Result<LinkOutbound::PacketFlow>> LinkOutbound::NextPacketConn() {
  return Next(queue_, packet_flows_);
}

namespace {

// Takes an IP destination: 4 bytes make an IPv4 endpoint and anything else is copied as IPv6, so a
// domain must be turned away first, as UdpRelayFlowHandler does.
asio::ip::udp::endpoint Endpoint(const net::Destination& dst) {
  auto ip = dst.address.IP();
  if (ip.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(ip.begin(), ip.end(), b.begin());
    return {asio::ip::address_v4(b), dst.port.Value()};
  }
  asio::ip::address_v6::bytes_type b;
  std::copy(ip.begin(), ip.end(), b.begin());
  return {asio::ip::address_v6(b), dst.port.Value()};
}

asio::awaitable<Error> RelayUdp(Context ctx, net::Destination dst, StreamPtr rw) {
  auto ex = co_await asio::this_coro::executor;
  auto ep = Endpoint(dst);
  auto sock = std::make_shared<asio::ip::udp::socket>(ex);
  boost::system::error_code ec;
  sock->open(ep.protocol(), ec);
  // Connecting fixes the peer: sends need no address, and datagrams from other sources are not
  // delivered.
  if (!ec) sock->connect(ep, ec);
  if (ec) co_return errors::New(ec.message());
  auto up = [rw, sock]() -> asio::awaitable<Error> {
    Error err;
    for (;;) {
      auto r = co_await rw->ReadMultiBuffer();
      if (!r) {
        if (!errors::Is(r.error(), errors::Eof())) err = r.error();
        break;
      }
      // Each buffer becomes one datagram, so buffers of 100 and 50 bytes are sent as two. Empty
      // ones are skipped, as they would go out as empty datagrams.
      for (auto& b : *r) {
        if (b.IsEmpty()) continue;
        auto bytes = b.Bytes();
        // The send result is dropped: a failed send counts as a lost datagram and does not end the
        // relay.
        co_await sock->async_send(asio::buffer(bytes.data(), bytes.size()),
                                  asio::as_tuple(asio::use_awaitable));
      }
    }
    boost::system::error_code ignored;
    // Ends the pending receive in `down`, which would otherwise wait on after the client has
    // finished.
    sock->close(ignored);
    co_return err;
  };
  auto down = [rw, sock]() -> asio::awaitable<Error> {
    for (;;) {
      // A new buffer for each datagram, because the previous one was moved into the stream.
      buf::Buffer b = buf::Buffer::New();
      auto room = b.Writable();
      auto [e, n] = co_await sock->async_receive(asio::buffer(room.data(), room.size()),
                                                 asio::as_tuple(asio::use_awaitable));
      if (e) co_return Error();  // closed when the client side ended
      b.Extend(static_cast<int32_t>(n));
      if (Error w = co_await rw->WriteMultiBuffer(buf::MultiBuffer(std::move(b)))) co_return w;
    }
  };
  std::vector<task::RunFunction> fns{up, down};
  Error err = co_await RunUntilDone(ctx, std::move(fns));
  boost::system::error_code ignored;
  // Needed when `up` did not get as far as its own close, such as after a cancelled context;
  // closing twice does no harm.
  sock->close(ignored);
  co_return err;
}

}  // namespace

asio::awaitable<Error> UdpRelayFlowHandler::HandleFlow(Context ctx, net::Destination dst,
                                                       StreamPtr rw) {
  // Refused targets are counted here too, but do not become active.
  flows_++;
  if (!dst.address.IsIP()) co_return errors::New("udp relay needs an IP target");
  active_++;
  // The socket is used from the relay's two tasks: keep them on one strand.
  auto strand = task::NewStrand(co_await asio::this_coro::executor);
  // RelayUdp builds its socket on the executor it runs on, so spawning it on the strand puts the
  // socket there as well. The caller's coroutine waits here until the relay has ended.
  Error err = co_await asio::co_spawn(
      strand, RelayUdp(std::move(ctx), std::move(dst), std::move(rw)), asio::use_awaitable);
  active_--;
  co_return err;
}

}  // namespace quarl::i::testing
