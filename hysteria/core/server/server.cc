#include "hysteria/core/server/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <map>

#include "common/buf/reader.h"
#include "common/buf/rw.h"
#include "common/clock/timer.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/net/endpoint.h"
#include "common/rand/rand.h"
#include "common/session/session.h"
#include "common/task/task.h"
#include "hysteria/core/hyprotocol/protocol.h"
#include "hysteria/core/hysteria2/quic_session.h"
#include "hysteria/core/server/taken_stream.h"
#include "hysteria/core/server/udp.h"
#include "i/handler.h"
#include "i/user.h"
#include "proxy/context.h"
#include "transport/http3/conn.h"
#include "transport/quic/endpoint/driver.h"
#include "transport/quic/streams/errors.h"

namespace quarl::hysteria2::server {

namespace asio = boost::asio;
namespace ep = quic::endpoint;
using namespace std::chrono_literals;

std::string_view StreamStateName(StreamState s) {
  switch (s) {
    case StreamState::kInit:
      return "init";
    case StreamState::kHook:
      return "hook";
    case StreamState::kConnect:
      return "connect";
    case StreamState::kEstab:
      return "estab";
    case StreamState::kClosed:
      return "closed";
  }
  return "unknown";
}

const Error& ErrTrafficDisconnect() {
  static const Error e = errors::New("traffic logger requested disconnect");
  return e;
}

// ---- configuration ----

namespace {

Error Invalid(std::string_view field, std::string_view reason) {
  return errors::New(fmt::format("invalid config: {}: {}", field, reason));
}

Error Window(uint64_t& v, uint64_t def, std::string_view field) {
  if (v == 0) v = def;
  if (v < 16384) return Invalid(field, "must be at least 16384");
  return Error();
}

}  // namespace

Error CheckConfig(Config& c) {
  if (c.tls.certificates.empty() && !c.tls.get_certificate) {
    return Invalid("TLSConfig", "must set at least one of Certificates or GetCertificate");
  }
  auto& q = c.quic;
  if (Error e = Window(q.initial_stream_receive_window, 8388608,
                       "QUICConfig.InitialStreamReceiveWindow")) {
    return e;
  }
  if (Error e = Window(q.max_stream_receive_window, 8388608, "QUICConfig.MaxStreamReceiveWindow")) {
    return e;
  }
  if (Error e = Window(q.initial_connection_receive_window, 20971520,
                       "QUICConfig.InitialConnectionReceiveWindow")) {
    return e;
  }
  if (Error e = Window(q.max_connection_receive_window, 20971520,
                       "QUICConfig.MaxConnectionReceiveWindow")) {
    return e;
  }
  if (q.max_idle_timeout == clock::Duration{}) q.max_idle_timeout = 30s;
  if (q.max_idle_timeout < 4s || q.max_idle_timeout > 120s) {
    return Invalid("QUICConfig.MaxIdleTimeout", "must be between 4s and 120s");
  }
  if (q.max_incoming_streams == 0) q.max_incoming_streams = 1024;
  if (q.max_incoming_streams < 8)
    return Invalid("QUICConfig.MaxIncomingStreams", "must be at least 8");
  auto type = cc::NormalizeType(c.congestion.type);
  if (!type) return Invalid("CongestionConfig.Type", type.error().Message());
  c.congestion.type = *type;
  if (c.congestion.type == "bbr") {
    auto profile = cc::ParseProfile(c.congestion.bbr_profile);
    if (!profile) return Invalid("CongestionConfig.BBRProfile", profile.error().Message());
    c.congestion.bbr_profile = *profile;
  }
  if (!c.conn) return Invalid("Conn", "must be set");
  if (c.bandwidth.max_tx != 0 && c.bandwidth.max_tx < 65536) {
    return Invalid("BandwidthConfig.MaxTx", "must be at least 65536");
  }
  if (c.bandwidth.max_rx != 0 && c.bandwidth.max_rx < 65536) {
    return Invalid("BandwidthConfig.MaxRx", "must be at least 65536");
  }
  if (c.udp_idle_timeout == clock::Duration{}) c.udp_idle_timeout = 60s;
  if (c.udp_idle_timeout < 2s || c.udp_idle_timeout > 600s) {
    return Invalid("UDPIdleTimeout", "must be between 2s and 600s");
  }
  if (!c.authenticator) return Invalid("Authenticator", "must be set");
  if (c.rate_ceiling == 0) c.rate_ceiling = kDefaultRateCeiling;
  if (c.max_udp_sessions == 0) c.max_udp_sessions = kDefaultMaxUDPSessions;
  return Error();
}

// ---- authentication ----

namespace {
std::string_view Pseudo(const http3::Headers& h, std::string_view name) {
  for (const auto& x : h) {
    if (x.name == name) return x.value;
  }
  return {};
}
}  // namespace

bool IsAuthRequest(const http3::Headers& request) {
  return Pseudo(request, ":method") == "POST" && Pseudo(request, ":authority") == "hysteria" &&
         Pseudo(request, ":path") == "/auth";
}

AuthReply ConnAuth::Handle(const http3::Headers& request, cc::ControllerHost& host,
                           bool datagrams) {
  AuthReply r;
  if (!IsAuthRequest(request)) return r;
  auto ok = [this, &r, datagrams] {
    r.status = hyprotocol::kStatusAuthOK;
    r.masquerade = false;
    hyprotocol::AuthResponseToHeader(r.headers, !c_.disable_udp && datagrams, c_.bandwidth.max_rx,
                                     c_.ignore_client_bandwidth);
  };
  if (Authenticated()) {
    // Answered again, with new padding; nothing else happens.
    ok();
    return r;
  }
  hyprotocol::AuthRequest req = hyprotocol::AuthRequestFromHeader(request);
  auto user = c_.authenticator->Authenticate(remote_, req.auth, req.rx);
  if (!user) {
    // Guessing is bounded per connection: the last refusal is answered, then the connection goes.
    if (++refusals_ >= kMaxAuthRefusals) r.close = true;
    return r;
  }
  // A client cannot make the server send beyond its limit, or beyond the ceiling without one.
  const uint64_t limit = c_.bandwidth.max_tx != 0 ? c_.bandwidth.max_tx : c_.rate_ceiling;
  uint64_t rx = req.rx;
  if (!c_.ignore_client_bandwidth && rx > limit) {
    log::Info("hysteria2 client rate clamped", log::F("src_addr", remote_.NetAddr()),
              log::F("user_id", user->Uid()), log::F("rx", rx), log::F("tx", limit));
    rx = limit;
  }
  cc::Choice choice =
      cc::ChooseServer(c_.congestion.type, c_.ignore_client_bandwidth, rx, c_.bandwidth.max_tx);
  cc::Apply(host, choice, c_.congestion.bbr_profile, c_.bandwidth.disable_loss_compensation);
  tx_ = choice.tx;
  user_ = std::move(user);
  authenticated_.store(true, std::memory_order_release);
  ok();
  r.authenticated = true;
  if (c_.traffic_logger) c_.traffic_logger->LogOnlineState(*user_, true);
  if (c_.event_logger) c_.event_logger->Connect(remote_, *user_, tx_);
  return r;
}

// ---- the server ----

namespace {

using TakenStream = TakenStreamOf<ep::Stream>;

// The connection's datagrams for the UDP sessions; a refusal for size names the largest payload
// that fits, as the fragmenter needs it.
std::shared_ptr<DatagramIO> DatagramsOf(const std::shared_ptr<ep::Session>& s) {
  return SessionDatagrams(s);
}

class ServerImpl;

// One accepted connection.
struct Connection {
  Connection(const Config& c, net::Destination r, net::Destination l)
      : remote(std::move(r)), local(std::move(l)), auth(c, remote) {}
  net::Destination remote, local;
  ConnAuth auth;
  uint32_t id = 0;
  std::shared_ptr<ep::Session> quic;
  std::shared_ptr<http3::Conn> h3;
  std::shared_ptr<UDPSessionManager> udp;
  std::unique_ptr<SessionControllerHost> host;
};

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(asio::any_io_executor ex, Config c)
      : ex_(std::move(ex)), c_(std::move(c)), wake_(ex_) {}
  ~ServerImpl() override { (void)Close(); }

  Error Listen(ep::ServerSettings settings) {
    std::weak_ptr<ServerImpl> weak = weak_from_this();
    ep::Server::OnSession on_session = [weak](std::shared_ptr<ep::Session> qs,
                                              const ep::PeerAddress& from) {
      if (auto self = weak.lock()) self->Accept(std::move(qs), from);
    };
    listener_ = ep::Server::Start(ex_, c_.conn, std::move(settings), ep::Server::OnHandshake(),
                                  std::move(on_session));
    if (!listener_) return errors::New("failed to listen");
    return Error();
  }

  asio::awaitable<Error> Serve() override {
    while (!closed_) {
      wake_.expires_after(24h);
      auto [ec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return errors::New("server closed");
  }

  Error Close() override {
    if (closed_) return Error();
    closed_ = true;
    wake_.cancel();
    if (listener_) listener_->Stop();
    auto conns = std::move(conns_);
    conns_.clear();
    for (auto& [key, conn] : conns) {
      if (conn->quic && !conn->quic->Failure()) conn->quic->Close(kCloseCodeOK, "");
    }
    if (c_.conn) c_.conn->Close();
    Error err;
    if (c_.cleanup) err = c_.cleanup();
    return err;
  }

  size_t Connections() const override { return conns_.size(); }

 private:
  void Accept(std::shared_ptr<ep::Session> qs, const ep::PeerAddress& from) {
    if (closed_) {
      qs->Close(kCloseCodeOK, "");
      return;
    }
    auto conn = std::make_shared<Connection>(c_, net::DestinationFromEndpoint(from),
                                             net::DestinationFromEndpoint(c_.conn->LocalAddress()));
    conn->id = rand::Uint32();
    conn->quic = qs;
    conn->host = std::make_unique<SessionControllerHost>(qs, true, 0);
    std::weak_ptr<Connection> wc = conn;
    std::weak_ptr<ServerImpl> ws = weak_from_this();
    http3::Conn::ServerOptions o;
    o.on_request = [ws, wc](std::shared_ptr<http3::Exchange> e) {
      auto self = ws.lock();
      auto c = wc.lock();
      if (self && c) self->OnRequest(*c, std::move(e));
    };
    o.stream_hook = [wc](int64_t, uint64_t v) -> Result<http3::HookAnswer> {
      auto c = wc.lock();
      if (!c || !c->auth.Authenticated() || v != hyprotocol::kFrameTypeTCPRequest) {
        return http3::HookAnswer::kNotTaken;
      }
      return http3::HookAnswer::kTaken;
    };
    o.on_hooked_stream = [ws, wc](std::shared_ptr<ep::Stream> s, std::vector<uint8_t> head,
                                  bool fin) {
      auto self = ws.lock();
      auto c = wc.lock();
      if (!self || !c) return;
      // The frame type was read ahead; it is consumed here.
      auto stream = std::make_shared<TakenStream>(std::move(s), AfterFrameType(std::move(head)),
                                                  fin, c->local, c->remote);
      task::Spawn(self->ex_, HandleTCP(ws, c, std::move(stream)), "hysteria2-tcp");
    };
    auto h3 = http3::Conn::Server(qs, std::move(o));
    if (!h3) {
      qs->Close(kCloseCodeOK, "");
      return;
    }
    conn->h3 = *h3;
    conns_[conn.get()] = conn;
    task::Spawn(ex_, Watch(ws, conn), "hysteria2-conn");
  }

  // Waits for the connection's end, then reports it.
  static asio::awaitable<void> Watch(std::weak_ptr<ServerImpl> ws, std::shared_ptr<Connection> c) {
    // No stream has this id: only the connection's end wakes the wait.
    const uint64_t none = ~uint64_t(0);
    while (!c->quic->Failure()) (void)co_await c->quic->WaitStream(none);
    Error why = c->quic->Failure();
    auto self = ws.lock();
    if (self && c->auth.Authenticated()) {
      if (self->c_.traffic_logger) self->c_.traffic_logger->LogOnlineState(*c->auth.User(), false);
      if (self->c_.event_logger) self->c_.event_logger->Disconnect(c->remote, *c->auth.User(), why);
    }
    c->udp.reset();
    c->h3.reset();
    if (self) self->conns_.erase(c.get());
  }

  void OnRequest(Connection& c, std::shared_ptr<http3::Exchange> e) {
    AuthReply r = c.auth.Handle(e->RequestHeaders(), *c.host, DatagramsOf(c.quic) != nullptr);
    if (r.authenticated && !c_.disable_udp) StartUDP(c);
    if (r.masquerade && c_.masq_handler && !r.close) {
      c_.masq_handler(std::move(e));
      return;
    }
    std::shared_ptr<Connection> conn = conns_.count(&c) ? conns_[&c] : nullptr;
    task::Spawn(ex_, Answer(std::move(conn), std::move(e), std::move(r)), "hysteria2-answer");
  }

  // The answer; a connection that used up its refusals goes once the peer has all of it.
  static asio::awaitable<void> Answer(std::shared_ptr<Connection> c,
                                      std::shared_ptr<http3::Exchange> e, AuthReply r) {
    if (!r.masquerade) {
      http3::Headers head{{":status", std::to_string(r.status)}};
      for (auto& h : r.headers) head.push_back(std::move(h));
      (void)e->Respond(head, true);
      co_return;
    }
    http3::Headers head{{":status", "404"},
                        {"content-type", "text/plain; charset=utf-8"},
                        {"content-length", std::to_string(kMasqueradeBody.size())}};
    const auto body =
        std::span(reinterpret_cast<const uint8_t*>(kMasqueradeBody.data()), kMasqueradeBody.size());
    bool sent = false;
    if (!e->Respond(head, false)) {
      Error w = co_await e->WriteBody(body);
      sent = !w && !e->EndBody();
    }
    if (!r.close || !c) co_return;
    if (sent) {
      const clock::TimePoint deadline = clock::Now() + 3s;
      (void)co_await c->quic->WaitSendBelow(uint64_t(e->Id()), 1, deadline);
    }
    c->quic->Close(kCloseCodeOK, "");
  }

  void StartUDP(Connection& c) {
    auto dg = DatagramsOf(c.quic);
    if (!dg) return;
    UDPOptions o{c_.udp_idle_timeout, c_.max_udp_sessions, c.remote, c.local, c_.tag, c_.base};
    std::weak_ptr<ep::Session> wq = c.quic;
    c.udp =
        std::make_shared<UDPSessionManager>(ex_, std::move(dg), std::move(o), c.auth.User(),
                                            c_.traffic_logger, c_.outbound, [wq](uint64_t code) {
                                              if (auto q = wq.lock()) q->Close(code, "");
                                            });
    auto run = [m = c.udp]() -> asio::awaitable<void> { (void)co_await m->Run(); };
    task::Spawn(ex_, std::move(run), "hysteria2-udp");
  }

  static asio::awaitable<void> HandleTCP(std::weak_ptr<ServerImpl> ws,
                                         std::shared_ptr<Connection> c,
                                         std::shared_ptr<TakenStream> s) {
    auto self = ws.lock();
    if (!self) co_return;
    const Config& cfg = self->c_;
    auto traffic = cfg.traffic_logger;
    auto events = cfg.event_logger;
    auto outbound = cfg.outbound;
    const std::string tag = cfg.tag;
    const Context base = cfg.base;
    self.reset();
    const auto& user = *c->auth.User();
    StreamStats stats;
    stats.auth_id = user.Uid();
    stats.conn_id = c->id;
    stats.initial_time = clock::Now();
    const int64_t sid = int64_t(reinterpret_cast<intptr_t>(s.get()));
    if (traffic) traffic->TraceStream(sid, stats);
    auto finish = [&] {
      s->Close();
      if (traffic) traffic->UntraceStream(sid);
      stats.state = StreamState::kClosed;
    };
    auto addr = co_await hyprotocol::ReadTCPRequest(*s);
    if (!addr) {
      finish();
      co_return;
    }
    stats.req_addr = *addr;
    if (events) events->TCPRequest(c->remote, user, *addr);
    stats.state = StreamState::kConnect;
    if (Error e = co_await hyprotocol::WriteTCPResponse(*s, true, "Connected")) {
      finish();
      co_return;
    }
    stats.state = StreamState::kEstab;
    auto dst = net::ParseDestination(*addr);
    if (!dst) {
      log::Error("failed to parse destination", log::F("req_addr", *addr));
      finish();
      co_return;
    }
    dst->network = net::Network::TCP;
    auto [ctx, cancel] =
        context::WithCancel(session::ContextWithInbound(base, tag, c->remote, c->local));
    ctx = proxy::ContextWithUser(ctx, c->auth.User());
    ctx = proxy::ContextWithProtocol(ctx, "hysteria2");
    std::shared_ptr<buf::Conn> conn = s;
    auto rw = std::make_shared<buf::RWD>(buf::NewReader(conn), buf::NewConnWriter(conn), conn);
    Error err;
    if (outbound) {
      err = co_await outbound->HandleFlow(ctx, *dst, rw);
    } else {
      err = errors::New("no handler for flows");
    }
    cancel(err);
    if (err) log::FromContext(ctx).Debug("failed to handle flow", log::Err(err));
    if (events) events->TCPError(c->remote, user, *addr, err);
    finish();
    if (err && errors::Is(err, ErrTrafficDisconnect())) {
      c->quic->Close(kCloseCodeTrafficLimit, "");
    }
  }

  asio::any_io_executor ex_;
  Config c_;
  clock::Timer wake_;
  std::shared_ptr<ep::Server> listener_;
  std::map<Connection*, std::shared_ptr<Connection>> conns_;
  bool closed_ = false;
};

}  // namespace

Result<std::shared_ptr<Server>> NewServer(const asio::any_io_executor& ex, Config c) {
  if (Error e = CheckConfig(c)) return Err(e);
  auto tls = std::make_shared<tls13::ServerConfig>();
  tls->quic = true;
  tls->alpn = {"h3"};
  tls->certificates = c.tls.certificates;
  tls->get_certificate = c.tls.get_certificate;
  tls->client_roots = c.tls.client_cas;
  tls->ech_keys = c.tls.ech_keys;
  tls->ech_retry_configs = c.tls.ech_retry_configs;
  ep::ServerSettings s;
  s.tls = tls;
  quic::conn::Options& o = s.options;
  o.max_idle_timeout = c.quic.max_idle_timeout;
  o.params.initial_max_stream_data_bidi_remote = c.quic.initial_stream_receive_window;
  o.params.initial_max_stream_data_bidi_local = c.quic.initial_stream_receive_window;
  o.params.initial_max_data = c.quic.initial_connection_receive_window;
  o.max_stream_receive_window = c.quic.max_stream_receive_window;
  o.max_connection_receive_window = c.quic.max_connection_receive_window;
  o.params.initial_max_streams_bidi = uint64_t(c.quic.max_incoming_streams);
  // Packets grow past 1200 bytes as far as the path acknowledges, up to an Ethernet frame over
  // IPv6; a probe the path drops ends the search, so an obfuscating layer's few bytes cost
  // nothing but that size.
  if (!c.quic.disable_path_mtu_discovery) o.max_path_mtu = 1452;
  // Datagrams both ways in 1200-byte frames, also to a client that names no size.
  o.max_datagram_frame_size = 1200;
  o.assumed_peer_datagram_frame_size = 1200;
  if (c.stateless_reset_key) {
    s.reset_key = *c.stateless_reset_key;
  } else if (Error e = rand::CryptoFill(s.reset_key)) {
    return Err(e);
  }
  auto server = std::make_shared<ServerImpl>(ex, std::move(c));
  if (Error e = server->Listen(std::move(s))) {
    Error closed = server->Close();
    return Err(errors::Join(e, closed));
  }
  return std::shared_ptr<Server>(server);
}

}  // namespace quarl::hysteria2::server
