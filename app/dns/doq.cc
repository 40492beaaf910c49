/*
 * Answers DNS queries over QUIC, from the cache when it can and otherwise over one connection kept
 * for later queries. A miss is packed behind a two-byte length, sent on a stream of its own, and
 * the reply read from that stream is given the asker's identifier before it is rewritten, cached
 * and recorded. `client_` and `conn_ex_` belong together: the connection may be used only on the
 * executor that opened it, so queries from other executors spawn their exchange there and `Close`
 * posts to it. A connection that is no longer alive is replaced by the next query that needs one.
 */
#include "app/dns/doq.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "app/dns/ip_to_domain.h"
#include "app/util/handler_adapters.h"
#include "common/buf/buffer.h"
#include "common/dns/message/message.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/rand/rand.h"
#include "common/session/session.h"
#include "i/dns.h"
#include "i/handler.h"
#include "transport/security/tls13/config.h"

namespace quarl::dns {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Applies to one attempt; `Connection` makes up to two.
constexpr auto kHandshakeIdleTimeout = std::chrono::seconds(8);

net::Address ResolverOf(const net::Destination& d) { return d.address; }

// The system's trusted roots, loaded once: a server is verified against them when no TLS
// settings were given.
std::shared_ptr<X509_STORE> SystemRoots() {
  // Initialised by the first caller, with others waiting for it, and never deleted, so the store
  // stays valid while the process exits.
  static auto* roots = [] {
    X509_STORE* s = X509_STORE_new();
    if (s != nullptr) X509_STORE_set_default_paths(s);
    // Failing to load the default paths leaves entries in OpenSSL's error queue, where a later
    // call on this thread could take them for its own.
    ERR_clear_error();
    return new std::shared_ptr<X509_STORE>(s, tls13::X509StoreFree());
  }();
  return *roots;
}

// The packet session through the handler as the datagram socket QUIC runs on: every datagram
// goes to the server and every reply is taken as the server's.
class HandlerPacketConn final : public quic::endpoint::PacketConn {
 public:
  HandlerPacketConn(std::shared_ptr<udp::UdpConn> conn, net::Destination target,
                    quic::endpoint::PeerAddress peer)
      : conn_(std::move(conn)), target_(std::move(target)), peer_(peer) {}
  ~HandlerPacketConn() override { Close(); }

  asio::awaitable<Result<size_t>> ReadFrom(quic::wire::MutableBytes out,
                                           quic::endpoint::PeerAddress& from) override {
    for (;;) {
      auto p = co_await conn_->ReadPacket();
      if (!p) co_return Err(p.error());
      auto bytes = p->payload.Bytes();
      // A datagram larger than QUIC's buffer is not one of its packets.
      if (bytes.size() > out.size()) continue;
      std::memcpy(out.data(), bytes.data(), bytes.size());
      // The sender is reported as the fixed peer whatever the packet says, so QUIC sees a single
      // path.
      from = peer_;
      co_return bytes.size();
    }
  }
  asio::awaitable<Error> WriteTo(quic::wire::Bytes data,
                                 const quic::endpoint::PeerAddress&) override {
    udp::Packet p;
    // Asks for room for the whole datagram, since a QUIC packet cut short could not be decrypted.
    p.payload = buf::Buffer::NewForMinWritable(int32_t(data.size()));
    p.payload.Write(std::as_bytes(data));
    p.target = target_;
    co_return co_await conn_->WritePacket(std::move(p));
  }
  void Close() override {
    // The owner may close and the destructor closes again, so the flag keeps `conn_` from being
    // closed twice.
    if (!closed_) {
      closed_ = true;
      (void)conn_->Close();
    }
  }
  quic::endpoint::PeerAddress LocalAddress() const override { return {}; }

 private:
  std::shared_ptr<udp::UdpConn> conn_;
  net::Destination target_;
  quic::endpoint::PeerAddress peer_;
  bool closed_ = false;
};

// A connection still in its handshake counts as alive, so it is used rather than closed and
// dialled anew.
bool Alive(quic::endpoint::Client& c) {
  auto s = c.Conn().GetState();
  return s == quic::conn::Connection::State::kEstablished ||
         s == quic::conn::Connection::State::kHandshake;
}

}  // namespace

namespace {

// A reply longer than the buffer is refused before a byte of it is read.
Error LengthError(size_t n) {
  if (n <= kMaxDoqReply) return Error();
  return errors::Wrap("failed to read response: {}",
                      errors::New(fmt::format("out of bound: {}", 60 + n)));
}

Result<dnsmsg::Message> DecodeBody(std::span<const uint8_t> body) {
  auto reply = dnsmsg::Unpack(body);
  if (!reply) return Err(errors::Wrap("failed to unpack dns quic response: {}", reply.error()));
  return reply;
}

}  // namespace

// Decodes a framed reply that is already in memory, by the same rules as `ReadDoqReply`. Bytes
// after the announced length are ignored.
Result<dnsmsg::Message> ParseDoqReply(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) {
    return Err(errors::Wrap("failed to read response length: {}", errors::Eof()));
  }
  // The length is big-endian: 0x01 0x2C gives 256 + 44 = 300, so at least 302 bytes must be there.
  size_t n = (size_t(bytes[0]) << 8) | bytes[1];
  if (Error e = LengthError(n)) return Err(e);
  if (bytes.size() - 2 < n) return Err(errors::Wrap("failed to read response: {}", errors::Eof()));
  return DecodeBody(bytes.subspan(2, n));
}

// `read` must fill the whole span or return an error; a short read reported as success would leave
// zeros in the length or the body.
asio::awaitable<Result<dnsmsg::Message>> ReadDoqReply(const ExactReader& read) {
  std::array<uint8_t, 2> len{};
  if (Error e = co_await read(len)) {
    co_return Err(errors::Wrap("failed to read response length: {}", e));
  }
  size_t n = (size_t(len[0]) << 8) | len[1];
  if (Error e = LengthError(n)) co_return Err(e);
  // Allocated only after the length has passed the bound, so the server cannot make this larger
  // than `kMaxDoqReply`.
  std::vector<uint8_t> body(n);
  if (Error e = co_await read(body)) {
    co_return Err(errors::Wrap("failed to read response: {}", e));
  }
  co_return DecodeBody(body);
}

QUICNameServer::QUICNameServer(QUICNameServerOption o)
    : option_(std::move(o)),
      cache_(option_.cache ? option_.cache
                           : std::make_shared<RRCache>(0, kOwnCacheCleanup, option_.executor)),
      resolver_(ResolverOf(option_.destination)) {}

QUICNameServer::~QUICNameServer() = default;

Error QUICNameServer::Start() { return cache_->Start(); }

Error QUICNameServer::Close() {
  if (client_ && conn_ex_) {
    // The connection is its loop's: the close is posted there.
    auto session = client_->GetSession();
    asio::post(*conn_ex_, [session] { session->Close(kDoqNoError, ""); });
  }
  // The session's close is only posted, so it may still be pending when this returns.
  return cache_->Close();
}

asio::awaitable<Result<std::shared_ptr<quic::endpoint::Client>>> QUICNameServer::Open() {
  std::shared_ptr<const tls13::ClientConfig> tls = option_.tls;
  if (!tls) {
    auto c = std::make_shared<tls13::ClientConfig>();
    c->server_name = option_.destination.address.String();
    c->roots = SystemRoots();
    tls = c;
  }
  // A copy, because the given settings are const and may be shared. The ALPN list is replaced, so
  // DoQ is the only protocol offered whatever the settings said.
  auto cc = std::make_shared<tls13::ClientConfig>(*tls);
  cc->quic = true;
  cc->alpn = {"doq"};
  quic::conn::Options opt;
  opt.handshake_timeout = kHandshakeIdleTimeout;
  // A dial function from the options replaces all that follows, name lookup and packet handler
  // included.
  if (option_.dial) co_return co_await option_.dial(cc, opt);

  // Through the packet handler, under the server's name as inbound tag.
  const session::ID sid = rand::Uint32();
  // Built on the background context, not on a query's, because the connection goes on serving
  // others after the query that opened it.
  Context ctx = log::WithLogger(session::ContextWithID(context::Background(), sid),
                                log::Default().With("sid", sid));
  log::FromContext(ctx).Debug("dns quic");
  ctx = session::ContextWithInboundTag(ctx, option_.name);
  net::Destination dst = option_.destination;
  dst.network = net::Network::UDP;
  // QUIC needs an IP address as its peer, and `make_address` below throws on a host name, so a
  // domain is looked up first and its first address taken.
  if (dst.address.IsDomain()) {
    if (!option_.ip_resolver) {
      co_return Err(errors::New(fmt::format("no IP found for domain: {}", dst.address.Domain())));
    }
    auto ips = co_await option_.ip_resolver->LookupIP(ctx, std::string(dst.address.Domain()));
    if (!ips) co_return Err(ips.error());
    if (ips->empty()) {
      co_return Err(errors::New(fmt::format("no IP found for domain: {}", dst.address.Domain())));
    }
    dst.address = ips->front();
  }
  auto listener = std::make_shared<util::PacketHandlerToListener>(option_.packet_handler, dst);
  auto conn = co_await listener->ListenPacket(ctx, "udp", "");
  if (!conn) co_return Err(conn.error());
  auto ip = asio::ip::make_address(dst.address.String());
  quic::endpoint::PeerAddress peer(ip, dst.port.Value());
  auto pc = std::make_shared<HandlerPacketConn>(*conn, dst, peer);
  auto ex = co_await asio::this_coro::executor;
  co_return co_await quic::endpoint::Client::Dial(ex, pc, peer, cc, opt);
}

asio::awaitable<Result<std::shared_ptr<quic::endpoint::Client>>> QUICNameServer::Connection() {
  if (client_ && Alive(*client_)) co_return client_;
  // `client_` keeps pointing at the closed connection until a dial succeeds, so after a failure
  // the next query comes through here and dials again.
  if (client_) client_->GetSession()->Close(0, "");
  // One more try at once: a first handshake lost on a fresh path is common.
  auto c = co_await Open();
  if (!c) c = co_await Open();
  if (!c) co_return Err(c.error());
  ++opened_;
  client_ = *c;
  conn_ex_ = co_await asio::this_coro::executor;
  co_return client_;
}

asio::awaitable<Result<dnsmsg::Message>> QUICNameServer::Exchange(std::span<const uint8_t> wire) {
  // Holds the server across the suspensions below, which go on using its members.
  auto keep = shared_from_this();
  auto c = co_await Connection();
  if (!c) co_return Err(c.error());
  auto session = (*c)->GetSession();
  auto stream = co_await session->OpenStream(quic::streams::Dir::kBidi, true);
  if (!stream) co_return Err(stream.error());
  std::shared_ptr<quic::endpoint::Stream> s = *stream;
  if (Error e = co_await s->Write(wire)) {
    co_return Err(errors::Wrap("failed to write DNS message: {}", e));
  }
  // Ending the write side tells the server that the query is complete; the read side stays open
  // for the reply.
  if (Error e = s->CloseWrite()) co_return Err(errors::Wrap("failed to write DNS message: {}", e));
  // A read may give less than was asked for, so it repeats until the span is full. Zero bytes
  // count as the end of the stream, without which the loop could spin. The captures live in `read`
  // itself, so it must stay in this frame until the reply has been read.
  ExactReader read = [s](std::span<uint8_t> out) -> asio::awaitable<Error> {
    while (!out.empty()) {
      auto n = co_await s->Read(out);
      if (!n) co_return n.error();
      if (*n == 0) co_return errors::Eof();
      out = out.subspan(*n);
    }
    co_return Error();
  };
  auto reply = co_await ReadDoqReply(read);
  // What is left of a refused reply is not read: the server is told to stop sending it.
  if (!reply) (void)s->StopSending(kDoqNoError);
  co_return reply;
}

asio::awaitable<Result<dnsmsg::Message>> QUICNameServer::HandleQuery(Context ctx,
                                                                     dnsmsg::Message query, bool) {
  (void)ctx;
  if (query.questions.empty()) co_return Err(errors::New("no question in dns message"));
  const dnsmsg::Question question = query.questions.front();
  if (auto cached = cache_->Get(question)) {
    dnsmsg::Message reply = MakeReply(query, *cached);
    log::Debug("dns quic cache hit", log::F("domain", question.name), log::F("type", question.type),
               log::F("reply", ShortReply(reply)));
    co_return reply;
  }
  // Comes after the cache lookup and changes only this coroutine's own copy of the query.
  if (option_.client_ip) AddClientIP(query, option_.client_ip);
  const uint16_t asker_id = query.header.id;
  // DoQ requires identifier 0 on the wire, since the stream already pairs a reply with its query.
  query.header.id = 0;
  auto packed = dnsmsg::Pack(query);
  if (!packed) co_return Err(packed.error());
  // A query of 29 bytes becomes 31, starting with 0x00 0x1D.
  std::vector<uint8_t> wire(2 + packed->size());
  wire[0] = uint8_t(packed->size() >> 8);
  wire[1] = uint8_t(packed->size());
  std::copy(packed->begin(), packed->end(), wire.begin() + 2);
  const auto started = clock::Now();
  Result<dnsmsg::Message> got = Err(Error());
  auto here = co_await asio::this_coro::executor;
  // Before the first connection there is no executor to compare, so the exchange runs here and
  // this executor becomes the connection's.
  if (conn_ex_ && *conn_ex_ != here) {
    // The connection is another loop's: the exchange runs there.
    auto self = shared_from_this();
    auto run = [self, wire]() -> asio::awaitable<Result<dnsmsg::Message>> {
      co_return co_await self->Exchange(wire);
    };
    got = co_await asio::co_spawn(*conn_ex_, run, asio::use_awaitable);
  } else {
    got = co_await Exchange(wire);
  }
  if (!got) co_return Err(got.error());
  dnsmsg::Message reply = std::move(*got);
  // Put back before the reply is logged, cached or returned, as the server answered with the
  // identifier it was sent.
  reply.header.id = asker_id;
  log::Debug("dns quic reply", log::F("domain", question.name), log::F("t", clock::Now() - started),
             log::F("type", question.type), log::F("reply", ShortReply(reply)));
  // Rewriting comes before the cache and the map, so both hold the rewritten reply and a cache hit
  // needs no second pass.
  if (option_.rewriter) option_.rewriter->Rewrite(reply);
  // Failures and truncated replies stay out of the cache, so the next asker goes to the server
  // again; the map below is given the reply in either case.
  if (reply.header.rcode == dnsmsg::kRcodeSuccess && !reply.header.truncated) cache_->Set(reply);
  if (option_.ip_to_domain) option_.ip_to_domain->SetDomain(reply, resolver_);
  co_return reply;
}

std::shared_ptr<QUICNameServer> NewQUICNameServer(QUICNameServerOption option) {
  return std::make_shared<QUICNameServer>(std::move(option));
}

}  // namespace quarl::dns
