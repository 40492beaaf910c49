#include "proxy/anytls/client.h"

#include <openssl/evp.h>

#include <cstring>
#include <utility>

#include "common/buf/buffer.h"
#include "common/protocol/address.h"
#include "proxy/client.h"
#include "proxy/relay.h"
#include "proxy/uot/uot.h"

namespace quarl::anytls {

namespace asio = boost::asio;

namespace {

// What a new connection needs, copied out of the client so that the pool's dial function holds no
// reference to it.
struct DialParts {
  net::Address address;
  std::shared_ptr<i::PortSelector> port_picker;
  std::shared_ptr<i::Dialer> dialer;
  Secret secret;
  std::shared_ptr<PaddingHolder> padding;
};

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Connect(const DialParts& p, Context ctx) {
  net::Destination server =
      proxy::ServerDestination(p.address, p.port_picker.get(), net::Port(0), net::Network::TCP);
  auto dialed = co_await proxy::DialServer(ctx, *p.dialer, std::move(server), "anytls dial ok",
                                           "local addr", proxy::ProxyConnLocalAddr);
  if (!dialed) co_return Err(dialed.error());
  std::shared_ptr<buf::Conn> conn = std::move(*dialed);
  auto scheme = p.padding->Load();
  buf::Buffer auth = AuthenticationMessage(p.secret, *scheme);
  auto n = co_await conn->Write(auth.Bytes());
  auth.Release();
  if (!n) {
    conn->Close();
    co_return Err(n.error());
  }
  co_return conn;
}

}  // namespace

PoolSettings PoolSettingsOf(const ClientConfig& c) {
  PoolSettings s;
  s.check_interval = c.idle_session_check_interval == clock::Duration::zero()
                         ? kDefaultIdleSessionCheckInterval
                         : c.idle_session_check_interval;
  s.idle_timeout = c.idle_session_timeout == clock::Duration::zero() ? kDefaultIdleSessionTimeout
                                                                     : c.idle_session_timeout;
  s.min_idle = c.min_idle_session == 0 ? kDefaultMinIdleSession : int64_t(c.min_idle_session);
  s.disable_reuse = c.disable_reuse;
  return s;
}

Secret SecretOf(std::string_view password) {
  Secret out{};
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

buf::Buffer AuthenticationMessage(const Secret& secret, const PaddingScheme& scheme) {
  int32_t padding = 0;
  for (int32_t size : scheme.Sizes(0)) {
    if (size != kCheckMark) {
      padding = size;
      break;
    }
  }
  const int32_t total = int32_t(secret.size()) + 2 + padding;
  buf::Buffer b = buf::Buffer::NewForMinWritable(total);
  auto out = b.Extend(total);
  std::memcpy(out.data(), secret.data(), secret.size());
  out[32] = std::byte(padding >> 8);
  out[33] = std::byte(padding);
  if (padding > 0) std::memset(out.data() + 34, 0, size_t(padding));
  return b;
}

Client::Client(ClientConfig config)
    : config_(std::move(config)),
      secret_(SecretOf(config_.password)),
      padding_(std::make_shared<PaddingHolder>(PaddingScheme::Default())) {
  auto parts = std::make_shared<const DialParts>(
      DialParts{config_.address, config_.port_picker, config_.dialer, secret_, padding_});
  SessionClient::DialFunc dial =
      [parts](Context ctx) -> asio::awaitable<Result<std::shared_ptr<buf::Conn>>> {
    return Connect(*parts, std::move(ctx));
  };
  session_client_ =
      std::make_shared<SessionClient>(std::move(dial), padding_, PoolSettingsOf(config_));
}

Client::~Client() { session_client_->Close(); }

Error Client::Close() {
  session_client_->Close();
  return Error();
}

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Client::createOutboundConnection(Context ctx) {
  DialParts parts{config_.address, config_.port_picker, config_.dialer, secret_, padding_};
  co_return co_await Connect(parts, std::move(ctx));
}

asio::awaitable<Error> Client::HandleFlow(Context ctx, net::Destination dst, i::StreamPtr rw) {
  // Held for the call: the client may be closed and dropped while a flow still runs.
  std::shared_ptr<SessionClient> pool = session_client_;
  auto created = co_await pool->CreateStream();
  if (!created) co_return created.error();
  std::shared_ptr<Stream> stream = std::move(*created);
  if (dst.network == net::Network::UDP) {
    rw = std::make_shared<uot::UotReaderWriter>(std::move(rw), dst);
    dst = net::TCPDestination(net::Address::Domain(std::string(uot::kReservedDomain)), dst.port);
  }
  buf::Buffer request = buf::Buffer::New();
  if (Error e = protocol::kSocksAddressParser.WriteAddressPort(request, dst.address, dst.port)) {
    request.Release();
    co_await stream->Finish();
    co_return e;
  }
  buf::MultiBuffer first(std::move(request));
  if (Error e = co_await stream->WriteMultiBuffer(std::move(first))) {
    co_await stream->Finish();
    co_return e;
  }
  Error err = co_await proxy::Relay(std::move(ctx), *rw, *rw, *stream, *stream);
  co_await stream->Finish();
  co_return err;
}

asio::awaitable<Error> Client::HandlePacketConn(Context ctx, net::Destination dst,
                                                i::PacketStreamPtr rw) {
  auto stream = std::make_shared<uot::UotPacketReaderWriter>(std::move(rw), dst);
  net::Destination reserved =
      net::TCPDestination(net::Address::Domain(std::string(uot::kReservedDomain)), 0);
  co_return co_await HandleFlow(std::move(ctx), std::move(reserved), std::move(stream));
}

std::shared_ptr<Client> NewClient(ClientConfig config) {
  return std::make_shared<Client>(std::move(config));
}

Result<std::shared_ptr<i::Handler>> NewOutboundClient(OutboundSettings settings) {
  return std::shared_ptr<i::Handler>(NewClient(std::move(settings)));
}

}  // namespace quarl::anytls
