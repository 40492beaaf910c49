#include "transport/listener/listen.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/buf/socket_conn.h"
#include "common/log/log.h"
#include "common/serial/serial.h"
#include "kivo/transport/protocols/kcp/kcp.pb.h"
#include "kivo/transport/protocols/tcp/tcp.pb.h"
#include "transport/headers/factory.h"
#include "transport/listener/system_listener.h"
#include "transport/protocols/grpc/grpc.h"
#include "transport/protocols/http/http.h"
#include "transport/protocols/httpupgrade/httpupgrade.h"
#include "transport/protocols/kcp/listener.h"
#include "transport/protocols/kcp/packet.h"
#include "transport/protocols/splithttp/listener.h"
#include "transport/protocols/websocket/websocket.h"
#include "transport/security/reality/config.h"
#include "transport/security/reality/server_conn.h"
#include "transport/security/tls/config.h"
#include "transport/security/tls/conn.h"
#include "transport/security/tls13/server_conn.h"

namespace quarl::transport {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTcpConfig = "kivo.transport.protocols.tcp.TcpConfig";
constexpr std::string_view kTlsConfig = "kivo.transport.security.tls.TlsConfig";
constexpr std::string_view kRealityConfig = "kivo.transport.security.reality.RealityConfig";
constexpr std::string_view kWebsocketConfig = "kivo.transport.protocols.websocket.WebsocketConfig";
constexpr std::string_view kHttpUpgradeConfig =
    "kivo.transport.protocols.httpupgrade.HttpUpgradeConfig";
constexpr std::string_view kKcpConfig = "kivo.transport.protocols.kcp.KcpConfig";
constexpr std::string_view kHttpConfig = "kivo.transport.protocols.http.HttpConfig";
constexpr std::string_view kGrpcConfig = "kivo.transport.protocols.grpc.GrpcConfig";
constexpr std::string_view kSplitHttpConfig = "kivo.transport.protocols.splithttp.SplitHttpConfig";

// Hands out each accepted connection as the server side of TLS; the handshake runs at its first
// use, on the task that serves it, so a slow client never holds up the accept loop. With `own`
// set the own TLS 1.3 server serves them, else libssl.
class TlsListener final : public i::NetListener {
 public:
  TlsListener(std::shared_ptr<i::NetListener> inner, std::shared_ptr<const tls::Config> config,
              std::shared_ptr<const tls13::ServerConfig> own)
      : inner_(std::move(inner)), config_(std::move(config)), own_(std::move(own)) {}

  asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Accept() override {
    auto c = co_await inner_->Accept();
    if (!c) co_return c;
    if (own_) co_return std::shared_ptr<buf::Conn>(tls13::ServerConn::Server(std::move(*c), own_));
    co_return std::shared_ptr<buf::Conn>(tls::Conn::Server(std::move(*c), config_));
  }
  // Each loop's acceptor hands out TLS connections in turn.
  std::vector<std::shared_ptr<i::NetListener>> AcceptorsOn(
      const std::vector<asio::any_io_executor>& loops) override {
    auto parts = inner_->AcceptorsOn(loops);
    for (auto& p : parts) p = std::make_shared<TlsListener>(std::move(p), config_, own_);
    return parts;
  }
  Error Close() override { return inner_->Close(); }
  net::Destination Addr() const override { return inner_->Addr(); }

 private:
  std::shared_ptr<i::NetListener> inner_;
  std::shared_ptr<const tls::Config> config_;
  std::shared_ptr<const tls13::ServerConfig> own_;
};

// Hands out each accepted connection inside the server side of the header camouflage, which reads
// and checks the peer's request at the connection's first read.
class CamouflageListener final : public i::NetListener {
 public:
  CamouflageListener(std::shared_ptr<i::NetListener> inner,
                     std::shared_ptr<headers::ConnectionAuthenticator> auth)
      : inner_(std::move(inner)), auth_(std::move(auth)) {}

  asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Accept() override {
    auto c = co_await inner_->Accept();
    if (!c) co_return c;
    co_return auth_->Server(std::move(*c));
  }
  std::vector<std::shared_ptr<i::NetListener>> AcceptorsOn(
      const std::vector<asio::any_io_executor>& loops) override {
    auto parts = inner_->AcceptorsOn(loops);
    for (auto& p : parts) p = std::make_shared<CamouflageListener>(std::move(p), auth_);
    return parts;
  }
  Error Close() override { return inner_->Close(); }
  net::Destination Addr() const override { return inner_->Addr(); }

 private:
  std::shared_ptr<i::NetListener> inner_;
  std::shared_ptr<headers::ConnectionAuthenticator> auth_;
};

// The camouflage of a raw TCP configuration's header_settings, or null without one.
Result<std::shared_ptr<headers::ConnectionAuthenticator>> CamouflageOf(
    const google::protobuf::Message& protocol) {
  kivo::transport::protocols::tcp::TcpConfig tcp;
  tcp.ParseFromString(protocol.SerializeAsString());
  if (!tcp.has_header_settings()) return std::shared_ptr<headers::ConnectionAuthenticator>();
  QUARL_ASSIGN_OR_RETURN(auto msg, serial::GetInstanceOf(tcp.header_settings()));
  auto auth = headers::CreateConnectionAuthenticator(*msg);
  if (!auth)
    return Err(errors::Wrap("failed to create connection authenticator: {}", auth.error()));
  return *auth;
}

// A transport's own listener (anything with Close and Addr) as the listener an adapter wraps.
template <class L>
class ListenerOf final : public Listener {
 public:
  explicit ListenerOf(std::shared_ptr<L> l) : l_(std::move(l)) {}
  net::Destination Addr() const override { return l_->Addr(); }
  Error Close() override { return l_->Close(); }

 private:
  std::shared_ptr<L> l_;
};

// Starts a transport that serves on its own: its connections come in through an adapter's queue.
template <class Proto, class ListenFn>
asio::awaitable<Result<std::shared_ptr<i::NetListener>>> ListenThroughAdapter(
    net::Destination dst, std::shared_ptr<Config> config, Proto protocol, ListenFn listen,
    bool use_h2 = false) {
  auto adapter = std::make_shared<ListenerAdapter>();
  auto inner = std::make_shared<ListenerImpl>(config->socket, config->security, use_h2);
  // Held weakly: the adapter owns the listener, which must not keep the adapter alive.
  std::weak_ptr<ListenerAdapter> weak = adapter;
  auto add = [weak](std::shared_ptr<buf::Conn> c) {
    if (auto a = weak.lock()) {
      a->HandleConn(std::move(c));
    } else {
      c->Close();
    }
  };
  auto l = co_await listen(Context(), std::move(dst), protocol, std::move(inner), std::move(add));
  if (!l) co_return Err(l.error());
  using L = typename std::decay_t<decltype(*l)>::element_type;
  adapter->SetListener(std::make_shared<ListenerOf<L>>(std::move(*l)));
  co_return std::shared_ptr<i::NetListener>(std::move(adapter));
}

// The transports that serve on a listener of their own: their settings read from the
// configuration's message, then served through the adapter.
template <class Proto, class ListenFn>
asio::awaitable<Result<std::shared_ptr<i::NetListener>>> ListenAs(net::Destination dst,
                                                                  std::shared_ptr<Config> config,
                                                                  ListenFn listen,
                                                                  bool use_h2 = false) {
  Proto protocol;
  protocol.ParseFromString(config->protocol->SerializeAsString());
  co_return co_await ListenThroughAdapter(std::move(dst), config, std::move(protocol), listen,
                                          use_h2);
}

}  // namespace

const Error& ErrListenerClosed() {
  static const Error e = errors::New("listener closed");
  return e;
}

ListenerAdapter::~ListenerAdapter() {
  for (auto& c : conns_) c->Close();
}

void ListenerAdapter::SetListener(std::shared_ptr<Listener> l) {
  std::lock_guard lock(queue_.Mutex());
  listener_ = std::move(l);
}

void ListenerAdapter::HandleConn(std::shared_ptr<buf::Conn> conn) {
  {
    std::lock_guard lock(queue_.Mutex());
    if (!closed_ && conns_.size() < kCapacity) {
      conns_.push_back(std::move(conn));
      queue_.WakeOne();
      return;
    }
    if (!closed_) log::Warn("listener channel is full");
  }
  conn->Close();
}

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> ListenerAdapter::Accept() {
  while (true) {
    {
      std::lock_guard lock(queue_.Mutex());
      if (closed_) co_return Err(ErrListenerClosed());
      if (!conns_.empty()) {
        auto c = std::move(conns_.front());
        conns_.pop_front();
        co_return c;
      }
    }
    auto [ec] = co_await queue_.AsyncWait([this] { return closed_ || !conns_.empty(); },
                                          asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Err(ErrListenerClosed());
  }
}

Error ListenerAdapter::Close() {
  std::shared_ptr<Listener> l;
  std::deque<std::shared_ptr<buf::Conn>> dropped;
  {
    std::lock_guard lock(queue_.Mutex());
    if (closed_) return {};
    closed_ = true;
    dropped.swap(conns_);
    l = listener_;
    queue_.WakeAll();
  }
  for (auto& c : dropped) c->Close();
  return l ? l->Close() : Error();
}

net::Destination ListenerAdapter::Addr() const {
  std::lock_guard lock(queue_.Mutex());
  return listener_ ? listener_->Addr() : net::Destination{};
}

asio::awaitable<Result<std::shared_ptr<i::NetListener>>> ListenerImpl::Listen(
    Context ctx, net::Destination local) {
  auto l = co_await DefaultListen(ctx, std::move(local), socket_);
  if (!l || security_ == nullptr) co_return l;
  const std::string type = security_->GetTypeName();
  Error err;
  if (type == kTlsConfig) {
    std::vector<std::string> alpn =
        use_h2_ ? std::vector<std::string>{"h2"} : std::vector<std::string>{"h2", "http/1.1"};
    // An inbound's configuration is always the user's own, so its file paths are honoured.
    auto config = tls::GetTLSConfig(static_cast<const tls::TlsConfig*>(security_.get()),
                                    {tls::WithNextProtocol(std::move(alpn))},
                                    tls::BuildOptions{.user_written = true});
    if (config) {
      // libssl has no server side of ECH: a listener with ECH keys runs on the own server.
      std::shared_ptr<const tls13::ServerConfig> own;
      if (!(*config)->ech_key_set.empty()) {
        auto made = tls13::ServerFromTLSConfig(*config);
        if (!made) {
          (*l)->Close();
          co_return Err(made.error());
        }
        own = std::move(*made);
        log::Info("tls server: own TLS 1.3 server (ECH keys set)",
                  log::F("addr", (*l)->Addr().NetAddr()));
      } else {
        log::Info("tls server: libssl", log::F("addr", (*l)->Addr().NetAddr()));
      }
      co_return std::shared_ptr<i::NetListener>(
          std::make_shared<TlsListener>(std::move(*l), std::move(*config), std::move(own)));
    }
    err = config.error();
  } else if (type == kRealityConfig) {
    // An inbound's configuration is always the user's own, so its key log path is honoured.
    auto settings = std::make_shared<reality::ServerSettings>(reality::GetREALITYConfig(
        *static_cast<const reality::RealityConfig*>(security_.get()), true));
    if (settings->private_key.size() == 32) {
      log::Info("reality server: own TLS 1.3 server", log::F("addr", (*l)->Addr().NetAddr()));
      co_return std::shared_ptr<i::NetListener>(
          std::make_shared<reality::Listener>(std::move(*l), std::move(settings)));
    }
    err = errors::New("REALITY: the private key is not 32 bytes");
  } else {
    err = errors::New(fmt::format("invalid security config: {}", type));
  }
  (*l)->Close();
  co_return Err(err);
}

asio::awaitable<Result<std::shared_ptr<i::NetListener>>> Listen(net::Destination dst,
                                                                std::shared_ptr<Config> config) {
  if (config == nullptr) config = std::make_shared<Config>();
  if (config->protocol == nullptr) {
    config->protocol = std::make_shared<kivo::transport::protocols::tcp::TcpConfig>();
  }
  const std::string type = config->protocol->GetTypeName();
  if (type == kTcpConfig) {
    // The camouflage the dialling side puts inside its security layer is taken off here the same
    // way, so that two cores configured alike speak to each other.
    auto auth = CamouflageOf(*config->protocol);
    if (!auth) co_return Err(auth.error());
    ListenerImpl impl(config->socket, config->security, false);
    auto l = co_await impl.Listen(Context(), std::move(dst));
    if (!l || *auth == nullptr) co_return l;
    co_return std::shared_ptr<i::NetListener>(
        std::make_shared<CamouflageListener>(std::move(*l), std::move(*auth)));
  }
  if (type == kKcpConfig) {
    kcp::KcpConfig protocol;
    protocol.ParseFromString(config->protocol->SerializeAsString());
    auto header = kcp::GetPackerHeader(&protocol);
    const int32_t overhead =
        (header && *header ? (*header)->Size() : 0) + kcp::GetSecurity(&protocol)->Overhead();
    if (Error err = kcp::Validate(protocol, overhead)) co_return Err(err);
    std::shared_ptr<const tls::Config> tls_config;
    if (config->security != nullptr && config->security->GetTypeName() == kTlsConfig) {
      // An inbound's configuration is always the user's own, so its file paths are honoured.
      auto built = tls::GetTLSConfig(static_cast<const tls::TlsConfig*>(config->security.get()), {},
                                     tls::BuildOptions{.user_written = true});
      if (!built) co_return Err(built.error());
      tls_config = std::move(*built);
    }
    auto adapter = std::make_shared<ListenerAdapter>();
    std::weak_ptr<ListenerAdapter> weak = adapter;
    auto add = [weak](std::shared_ptr<buf::Conn> c) {
      if (auto a = weak.lock()) {
        a->HandleConn(std::move(c));
      } else {
        c->Close();
      }
    };
    auto l = co_await kcp::Listener::Listen(Context(), std::move(dst), protocol,
                                            std::move(tls_config), config->socket, std::move(add));
    if (!l) co_return Err(l.error());
    adapter->SetListener(std::make_shared<ListenerOf<kcp::Listener>>(std::move(*l)));
    co_return std::shared_ptr<i::NetListener>(std::move(adapter));
  }
  if (type == kWebsocketConfig) {
    auto listen = [](auto... a) { return websocket::Listen(std::move(a)...); };
    co_return co_await ListenAs<websocket::WebsocketConfig>(std::move(dst), config, listen);
  }
  if (type == kHttpUpgradeConfig) {
    auto listen = [](auto... a) { return httpupgrade::Listen(std::move(a)...); };
    co_return co_await ListenAs<httpupgrade::HttpUpgradeConfig>(std::move(dst), config, listen);
  }
  if (type == kGrpcConfig) {
    auto listen = [](auto... a) { return grpctransport::Listen(std::move(a)...); };
    co_return co_await ListenAs<grpctransport::GrpcConfig>(std::move(dst), config, listen, true);
  }
  if (type == kHttpConfig) {
    auto listen = [](auto... a) { return httptransport::Listen(std::move(a)...); };
    co_return co_await ListenAs<httptransport::HttpConfig>(std::move(dst), config, listen, true);
  }
  if (type == kSplitHttpConfig) {
    auto listen = [](auto... a) { return splithttp::ListenXH(std::move(a)...); };
    co_return co_await ListenAs<splithttp::SplitHttpConfig>(std::move(dst), config, listen);
  }
  co_return Err(errors::New("invalid transport config"));
}

asio::awaitable<Result<std::shared_ptr<i::NetListener>>> ConfigListener::Listen(
    Context ctx, net::Destination local) {
  (void)ctx;
  co_return co_await transport::Listen(std::move(local), config_);
}

}  // namespace quarl::transport
