#include "app/util/probes.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include "app/util/handler_adapters.h"
#include "app/util/http_client.h"
#include "app/util/quic_initial.h"
#include "common/buf/buffer.h"
#include "common/clock/clock.h"
#include "common/context/wait.h"
#include "common/dns/message/message.h"
#include "common/done/done.h"
#include "common/log/log.h"
#include "common/rand/rand.h"
#include "common/task/task.h"

namespace quarl::util {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr clock::Duration kRttUdpWait = 5s;
constexpr clock::Duration kHttpProbeLimit = 10s;

// Whole milliseconds since `start`; a round trip too short to count is 1 ms, since 0 reads as
// "not measured" wherever the result is stored.
int64_t MillisSince(clock::TimePoint start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::Now() - start).count();
  return ms < 1 ? 1 : ms;
}

std::string AddrPortText(const net::Destination& d) {
  return net::Destination{d.address, d.port, net::Network::UDP}.NetAddr();
}

// The QUIC attempt: the opening datagram to the target, then reading (which is what notices the
// answer) until the socket is closed.
asio::awaitable<void> QuicAttempt(std::shared_ptr<PacketConnWrapper> conn,
                                  net::Destination target) {
  std::array<uint8_t, 8> dcid{}, scid{};
  rand::Fill(dcid);
  rand::Fill(scid);
  auto initial = BuildQuicClientInitial(dcid, scid);
  if (!initial) {
    log::Debug("quic initial", log::Err(initial.error()));
    co_return;
  }
  udp::Packet p;
  p.payload = buf::Buffer::New();
  auto room = p.payload.Extend(static_cast<int32_t>(initial->size()));
  std::memcpy(room.data(), initial->data(), initial->size());
  p.target = target;
  if (Error err = co_await conn->WritePacket(std::move(p))) co_return;
  for (;;) {
    auto r = co_await conn->ReadPacket();
    if (!r) co_return;
  }
}

constexpr clock::Duration kIpv6TestLimit = 5s;

asio::awaitable<Error> ReadFull(buf::Conn& conn, std::span<uint8_t> dst) {
  size_t got = 0;
  while (got < dst.size()) {
    auto n = co_await conn.Read(std::as_writable_bytes(dst.subspan(got)));
    if (!n) {
      if (got > 0 || errors::Is(n.error(), errors::Eof())) co_return errors::New("unexpected EOF");
      co_return n.error();
    }
    got += *n;
  }
  co_return Error();
}

// One AAAA query for `domain` over a DNS-over-TCP connection; any reply to it counts.
asio::awaitable<Error> ExchangeOverTcp(buf::Conn& conn, const std::string& domain) {
  dnsmsg::Message q;
  q.header.id = static_cast<uint16_t>(rand::Uint32());
  q.header.recursion_desired = true;
  q.questions.push_back(
      dnsmsg::Question{dnsmsg::Fqdn(domain), dnsmsg::kTypeAAAA, dnsmsg::kClassINET});
  auto wire = dnsmsg::Pack(q);
  if (!wire) co_return wire.error();
  std::vector<uint8_t> framed(2 + wire->size());
  framed[0] = static_cast<uint8_t>(wire->size() >> 8);
  framed[1] = static_cast<uint8_t>(wire->size());
  std::copy(wire->begin(), wire->end(), framed.begin() + 2);
  size_t sent = 0;
  while (sent < framed.size()) {
    auto n = co_await conn.Write(std::as_bytes(std::span(framed).subspan(sent)));
    if (!n) co_return n.error();
    sent += *n;
  }
  std::array<uint8_t, 2> len{};
  if (Error err = co_await ReadFull(conn, len)) co_return err;
  std::vector<uint8_t> reply(size_t(len[0]) << 8 | len[1]);
  if (Error err = co_await ReadFull(conn, reply)) co_return err;
  auto msg = dnsmsg::Unpack(reply);
  if (!msg) co_return msg.error();
  if (msg->header.id != q.header.id) co_return errors::New("dns: id mismatch");
  co_return Error();
}

std::shared_ptr<HttpClient> ProbeClient(const std::shared_ptr<i::Outbound>& h) {
  auto client = HandlerToHttpClient(h);
  client->timeout = kHttpProbeLimit;
  return client;
}

}  // namespace

asio::awaitable<Result<udp::Packet>> PacketConnWrapper::ReadPacket() {
  auto r = co_await conn_->ReadPacket();
  if (r && AddrPortText(r->source) == AddrPortText(addr_) && !once_.exchange(true)) {
    if (on_received_) on_received_();
  }
  co_return r;
}

asio::awaitable<Result<int64_t>> RttTest(Context ctx, net::Address address, net::Port port,
                                         std::shared_ptr<i::Dialer> dialer,
                                         std::shared_ptr<i::PacketListener> listener,
                                         std::shared_ptr<i::IPResolver> resolver) {
  if (address.IsDomain()) {
    auto ips = co_await resolver->LookupIP(ctx, std::string(address.Domain()));
    if (!ips) co_return Err(ips.error());
    if (ips->empty()) co_return Err(errors::New("no ip found"));
    address = ips->front();
  }

  auto start = clock::Now();
  auto conn = co_await dialer->Dial(ctx, net::TCPDestination(address, port));
  if (conn) {
    (*conn)->Close();
    co_return MillisSince(start);
  }
  log::Debug("tcp dial", log::Err(conn.error()));

  start = clock::Now();
  auto socket = co_await listener->ListenPacket(ctx, "udp", "");
  if (!socket) {
    co_return Err(errors::Wrap("failed to listen packet: {}", socket.error()));
  }
  net::Destination target = net::UDPDestination(net::ParseAddress(address.String()), port);
  auto signal = std::make_shared<done::Instance>();
  auto wrapper =
      std::make_shared<PacketConnWrapper>(*socket, target, [signal] { signal->Close(); });
  // The wait below ends the attempt at the latest after kRttUdpWait; no socket deadline is needed
  // on top of it, since the socket is closed on every way out.
  auto ex = co_await asio::this_coro::executor;
  task::Spawn(ex, QuicAttempt(wrapper, target), "rtt quic attempt");

  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (context::Sleep(ctx, kRttUdpWait) || signal->Wait());
  wrapper->Close();
  if (first.index() == 1) co_return MillisSince(start);
  if (Error err = std::get<0>(first)) co_return Err(err);
  co_return Err(errors::New("no response received"));
}

asio::awaitable<std::pair<int64_t, Error>> ApiHandlerPing(Context ctx,
                                                          std::shared_ptr<i::Outbound> h,
                                                          std::string url) {
  auto client = ProbeClient(h);
  auto req = NewRequest(ctx, "GET", url);
  if (!req) co_return std::pair<int64_t, Error>{-1, req.error()};
  auto start = clock::Now();
  auto resp = co_await client->Do(std::move(*req));
  client->CloseIdleConnections();
  if (!resp) {
    log::Debug("ping test err", log::Err(resp.error()));
    co_return std::pair<int64_t, Error>{-1, Error()};
  }
  (*resp)->Close();
  co_return std::pair<int64_t, Error>{MillisSince(start), Error()};
}

asio::awaitable<std::pair<bool, Error>> ApiHandlerUsable1(Context ctx,
                                                          std::shared_ptr<i::Outbound> h,
                                                          std::string url) {
  auto client = ProbeClient(h);
  auto req = NewRequest(ctx, "GET", url);
  if (!req) co_return std::pair<bool, Error>{false, req.error()};
  auto resp = co_await client->Do(std::move(*req));
  client->CloseIdleConnections();
  if (!resp) {
    log::Debug("http request err", log::Err(resp.error()));
    co_return std::pair<bool, Error>{false, Error()};
  }
  (*resp)->Close();
  co_return std::pair<bool, Error>{true, Error()};
}

asio::awaitable<std::pair<int64_t, Error>> Speedtest(Context ctx, std::string url,
                                                     std::shared_ptr<i::Outbound> h) {
  auto req = NewRequest(ctx, "GET", url);
  if (!req) {
    log::Debug("speedtest create request err", log::Err(req.error()));
    co_return std::pair<int64_t, Error>{-1, req.error()};
  }
  auto client = ProbeClient(h);
  auto resp = co_await client->Do(std::move(*req));
  if (!resp) {
    client->CloseIdleConnections();
    log::Debug("speedtest get err", log::Err(resp.error()));
    co_return std::pair<int64_t, Error>{-1, Error()};
  }
  auto start = clock::Now();
  log::Debug("response got");
  std::vector<std::byte> sink(64 * 1024);
  int64_t n = 0;
  Error read_err;
  for (;;) {
    auto r = co_await (*resp)->Read(sink);
    if (!r) {
      if (!errors::Is(r.error(), errors::Eof())) read_err = r.error();
      break;
    }
    n += static_cast<int64_t>(*r);
  }
  auto elapsed = clock::Now() - start;
  (*resp)->Close();
  client->CloseIdleConnections();
  if (read_err && n == 0) {
    log::Debug("speedtest err: failed to read response body", log::Err(read_err));
    co_return std::pair<int64_t, Error>{-1, Error()};
  }
  log::Debug("body read", log::F("n", n / 1000));
  double seconds = std::chrono::duration<double>(elapsed).count();
  if (seconds <= 0) {
    // Nothing to divide by: the body came with the head, too fast for the clock to move.
    log::Debug("speedtest err: no reading time to measure");
    co_return std::pair<int64_t, Error>{-1, Error()};
  }
  co_return std::pair<int64_t, Error>{static_cast<int64_t>(static_cast<double>(n) / seconds),
                                      Error()};
}

asio::awaitable<std::pair<bool, Error>> TestIpv6(Context ctx, std::shared_ptr<i::Outbound> h,
                                                 std::string server, std::string domain) {
  auto [limited, cancel] = context::WithTimeout(ctx, kIpv6TestLimit);
  FlowHandlerToDialer dialer(h);
  auto conn = co_await dialer.Dial(limited, net::TCPDestination(net::ParseAddress(server), 53));
  if (!conn) {
    cancel();
    co_return std::pair<bool, Error>{false, conn.error()};
  }
  auto ex = co_await asio::this_coro::executor;
  // The time limit ends a wait on the connection by closing it.
  auto close_on_done = context::AfterFunc(limited, ex, [c = *conn] { c->Close(); });
  Error err = co_await ExchangeOverTcp(**conn, domain);
  if (err && limited.Done()) err = errors::Wrap("{}: {}", err, limited.Err());
  close_on_done.Stop();
  (*conn)->Close();
  cancel();
  if (err) {
    log::Debug("test ipv6 ExchangeWithConnContext failed", log::Err(err));
    co_return std::pair<bool, Error>{false, Error()};
  }
  co_return std::pair<bool, Error>{true, Error()};
}

}  // namespace quarl::util
