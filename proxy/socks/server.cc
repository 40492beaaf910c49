#include "proxy/socks/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <type_traits>

#include "common/buf/reader.h"
#include "common/buf/rw.h"
#include "common/buf/writer.h"
#include "common/context/wait.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "proxy/context.h"
#include "proxy/socks/protocol.h"

namespace quarl::socks {

namespace asio = boost::asio;
using protocol::RequestCommand;

namespace {

constexpr clock::Duration kDefaultHandshakeTimeout = std::chrono::seconds(4);

// A buffer writer of a connection that is only a byte stream, keeping the connection's half-close
// (a plain sequential writer would drop it).
class ConnWriter final : public buf::Writer {
 public:
  explicit ConnWriter(std::shared_ptr<buf::Conn> conn) : conn_(std::move(conn)) {}
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    auto [rest, err] = co_await buf::WriteMultiBuffer(*conn_, std::move(mb));
    rest.Release();
    co_return err;
  }
  asio::awaitable<Error> CloseWrite() override { return conn_->CloseWrite(); }

 private:
  std::shared_ptr<buf::Conn> conn_;
};

std::shared_ptr<buf::Writer> WriterOf(const proxy::ConnPtr& conn,
                                      const std::shared_ptr<buf::ReaderWriter>& both = nullptr) {
  if (both) return both;
  if (buf::Writer* w = conn->AsWriter()) return std::shared_ptr<buf::Writer>(conn, w);
  return std::make_shared<ConnWriter>(conn);
}

// The packet session of one client address of the UDP worker. The connection belongs to the
// worker, so closing this does nothing.
class UDPConn final : public udp::UdpConn {
 public:
  UDPConn(Context ctx, std::shared_ptr<buf::Reader> reader, std::shared_ptr<buf::Writer> writer)
      : ctx_(std::move(ctx)), reader_(std::move(reader)), writer_(std::move(writer)) {}

  void SetFirstPacket(udp::Packet p) { first_ = std::move(p); }

  asio::awaitable<Result<udp::Packet>> ReadPacket() override {
    if (first_) {
      udp::Packet p = std::move(*first_);
      first_.reset();
      co_return p;
    }
    while (pending_.Size() == 0) {
      // The session also ends with its context (its association closing), not only with the
      // worker's connection.
      using namespace asio::experimental::awaitable_operators;
      auto read = reader_->ReadMultiBuffer();
      auto ended = ctx_.AsyncWait(asio::as_tuple(asio::use_awaitable));
      auto r = co_await (std::move(read) || std::move(ended));
      if (r.index() == 1) {
        co_return Err(errors::Wrap("failed to read UDP packet, {}", ctx_.Cause()));
      }
      auto& got = std::get<0>(r);
      if (!got) co_return Err(errors::Wrap("failed to read UDP packet, {}", got.error()));
      pending_ = std::move(*got);
    }
    buf::Buffer b = pending_.PopFront();
    auto req = DecodeUDPPacket(b);
    if (!req) {
      // One bad datagram ends the session; the rest of its read goes with it.
      b.Release();
      pending_.Release();
      co_return Err(errors::Wrap("unable to parse UDP request, {}", req.error()));
    }
    udp::Packet p;
    p.payload = std::move(b);
    p.target = net::UDPDestination(std::move(req->address), req->port);
    co_return p;
  }

  asio::awaitable<Error> WritePacket(udp::Packet p) override {
    auto enc = EncodeUDPPacketFromAddress(p.source, p.payload.Bytes());
    p.payload.Release();
    if (!enc) co_return errors::Wrap("failed to encode UDP packet, {}", enc.error());
    if (Error err = co_await writer_->WriteMultiBuffer(buf::MultiBuffer(std::move(*enc)))) {
      co_return errors::Wrap("failed to write UDP packet, {}", err);
    }
    co_return Error();
  }

  Error Close() override { return Error(); }

 private:
  Context ctx_;
  std::optional<udp::Packet> first_;
  std::shared_ptr<buf::Reader> reader_;
  std::shared_ptr<buf::Writer> writer_;
  buf::MultiBuffer pending_;
};

// The reader of an accepted flow: the connection itself when the handshake left no bytes read
// ahead, so that an open flow keeps no recording and buffering layers that only pass reads through.
// `both`: the connection as a reader-writer, when it is one (a socket is): one cast serves the
// reader and the writer.
std::shared_ptr<buf::Reader> FlowReaderOf(const proxy::ConnPtr& conn,
                                          const std::shared_ptr<buf::ReaderWriter>& both,
                                          buf::MultiBuffer read_ahead) {
  std::shared_ptr<buf::Reader> direct = both;
  if (!direct) {
    if (buf::Reader* r = conn->AsReader()) direct = std::shared_ptr<buf::Reader>(conn, r);
  }
  if (read_ahead.IsEmpty()) {
    read_ahead.Release();
    if (direct) return direct;
  }
  if (!direct) direct = buf::NewReader(conn);
  return std::make_shared<buf::BufferedReader>(std::move(direct), std::move(read_ahead));
}

bool IsLoopback(const net::Address& a) {
  if (a.IsIPv4()) return a.IP()[0] == 127;
  if (a.IsIPv6()) return a == net::Address::LocalHostIPv6();
  return a.IsDomain() && a.Domain() == "localhost";
}

// Compares in time independent of where the texts differ, so that probing a password byte by byte
// learns nothing from the answer's timing.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

Server::Server(ServerOptions options, std::shared_ptr<const i::TimeoutSetting> policy,
               std::shared_ptr<i::Handler> handler)
    : options_(std::move(options)), policy_(std::move(policy)), handler_(std::move(handler)) {}

std::vector<net::Network> Server::Network() const {
  if (options_.udp_enabled) return {net::Network::TCP, net::Network::UDP};
  return {net::Network::TCP};
}

void Server::AddUser(std::shared_ptr<const i::User> user) {
  if (!user) return;
  std::unique_lock lock(users_lock_);
  users_[user->Uid()] = std::move(user);
}

void Server::RemoveUser(const i::User& user) {
  std::unique_lock lock(users_lock_);
  users_.erase(user.Uid());
}

std::shared_ptr<const i::User> Server::GetUser(std::string_view name,
                                               std::string_view password) const {
  std::shared_lock lock(users_lock_);
  auto it = users_.find(std::string(name));
  if (it == users_.end() || !SameSecret(it->second->Secret(), password)) return nullptr;
  return it->second;
}

void Server::WarnIfOpen(const net::Address& listen) const {
  if (PasswordRequired() || IsLoopback(listen)) return;
  log::Warn("proxy reachable beyond loopback without authentication", log::F("protocol", "socks"),
            log::F("address", listen.String()));
}

namespace {

// The connection's writing side during the handshake, noting whether anything went out.
class AnsweredWriter final : public buf::ByteWriter {
 public:
  explicit AnsweredWriter(buf::ByteWriter& inner) : inner_(inner) {}
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    wrote_ = wrote_ || !src.empty();
    return inner_.Write(src);
  }
  bool Wrote() const noexcept { return wrote_; }

 private:
  buf::ByteWriter& inner_;
  bool wrote_ = false;
};

// The connection's end as the caller of Process or FallbackProcess takes it.
template <class R>
R Finish(proxy::FallbackResult r) {
  if constexpr (std::is_same_v<R, Error>) {
    r.consumed.Release();
    return std::move(r.err);
  } else {
    return r;
  }
}

template <class R>
asio::awaitable<R> Ended(proxy::FallbackResult r) {
  co_return Finish<R>(std::move(r));
}

template <class R>
asio::awaitable<R> EndedWith(asio::awaitable<Error> session) {
  Error err = co_await std::move(session);
  co_return Finish<R>(proxy::FallbackResult{false, {}, std::move(err)});
}

}  // namespace

struct Server::Accepted {
  // Set when the connection ends with the handshake: refused (with every byte read, for the next
  // server) or failed.
  std::optional<proxy::FallbackResult> end;
  // Otherwise the rest of the connection, not started yet: the flow handed to the handler, or the
  // wait that holds a UDP association open.
  asio::awaitable<Error> session;
  bool flow = false;
};

asio::awaitable<Error> Server::Process(Context ctx, proxy::ConnPtr conn) {
  return Serve<Error>(std::move(ctx), std::move(conn));
}

asio::awaitable<proxy::FallbackResult> Server::FallbackProcess(Context ctx, proxy::ConnPtr conn) {
  return Serve<proxy::FallbackResult>(std::move(ctx), std::move(conn));
}

// Not a coroutine itself: it picks the coroutine that serves the connection, so that no frame of
// its own stays for the connection's life.
template <class R>
asio::awaitable<R> Server::Serve(Context ctx, proxy::ConnPtr conn) {
  // One name for every connection, so that naming the protocol allocates nothing.
  static const auto kProtocol = std::make_shared<const std::string>("socks");
  ctx = proxy::ContextWithProtocol(ctx, kProtocol);
  net::Destination local = conn->LocalAddr();
  switch (local.network) {
    case net::Network::TCP:
      return ServeTcp<R>(Accept(std::move(ctx), std::move(conn), std::move(local)));
    case net::Network::UDP:
      if constexpr (std::is_same_v<R, Error>) {
        return ServeUdp(std::move(ctx), std::move(conn));
      } else {
        return EndedWith<R>(ServeUdp(std::move(ctx), std::move(conn)));
      }
    default:
      return Ended<R>(proxy::FallbackResult{true, {}, errors::New("unknown network")});
  }
}

std::shared_ptr<void> Server::Associate(const net::Address& ip, net::Port announced) {
  AssociationList::iterator it;
  {
    std::lock_guard lock(associations_lock_);
    associations_.push_back(Association{ip, announced.Value(), {}});
    it = std::prev(associations_.end());
  }
  // The handle may outlive the server (a control connection still held while the inbound goes):
  // it then has nothing left to close.
  struct Handle {
    std::weak_ptr<Server> server;
    AssociationList::iterator it;
    ~Handle() {
      if (auto s = server.lock()) s->Dissociate(it);
    }
  };
  // Built in place: a moved-from temporary would close the association at once.
  return std::shared_ptr<Handle>(new Handle{weak_from_this(), it});
}

void Server::Dissociate(AssociationList::iterator it) {
  std::vector<context::CancelFunc> sessions;
  {
    std::lock_guard lock(associations_lock_);
    sessions = std::move(it->sessions);
    associations_.erase(it);
  }
  for (const auto& cancel : sessions) cancel(errors::New("UDP association closed"));
}

void Server::Refused(const Context& ctx, const net::Destination& source) {
  const uint64_t total = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
  log::FromContext(ctx).Debug("socks udp from a client without association dropped",
                              log::F("source", source.NetAddr()), log::F("dropped", total));
  uint64_t summed = 0;
  {
    std::lock_guard lock(associations_lock_);
    ++unreported_;
    const clock::TimePoint now = clock::Now();
    if (!last_summary_ || now - *last_summary_ >= kRefusalSummaryInterval) {
      summed = std::exchange(unreported_, 0);
      last_summary_ = now;
    }
  }
  if (summed > 0) {
    log::Warn("socks udp datagrams from clients without association dropped",
              log::F("dropped", summed), log::F("total", total));
  }
}

bool Server::Admit(const net::Destination& source, const context::CancelFunc& cancel) {
  std::lock_guard lock(associations_lock_);
  for (auto& a : associations_) {
    if (a.ip == source.address && a.port == source.port.Value()) {
      a.sessions.push_back(cancel);
      return true;
    }
  }
  // A client that announced no port is bound to the first port it sends from.
  for (auto& a : associations_) {
    if (a.ip == source.address && a.port == 0) {
      a.port = source.port.Value();
      a.sessions.push_back(cancel);
      return true;
    }
  }
  return false;
}

asio::awaitable<Server::Accepted> Server::Accept(Context ctx, proxy::ConnPtr conn,
                                                 net::Destination local) {
  Accepted out;
  const clock::Duration timeout = policy_ ? policy_->HandshakeTimeout() : kDefaultHandshakeTimeout;
  if (timeout > clock::Duration::zero()) {
    if (Error e = conn->SetReadDeadline(clock::Now() + timeout)) {
      out.end =
          proxy::FallbackResult{false, {}, errors::Base("failed to set deadline on tcp Conn", e)};
      co_return out;
    }
  }
  if (!local.IsValid()) {
    out.end = proxy::FallbackResult{true, {}, errors::New("gateway not specified")};
    co_return out;
  }
  // The handshake reads as much as the client sent: what lies past it goes on to the session.
  HandshakeBytes in(*conn, HandshakeBytes::ReadAhead::kAsMuchAsThereIs);
  const net::Destination client = conn->RemoteAddr();
  ServerSession session(*this, local.address, local.port, client);
  AnsweredWriter answered(*conn);
  auto req = co_await session.Handshake(in, answered);
  if (Error e = conn->SetReadDeadline(clock::TimePoint{})) {
    out.end = proxy::FallbackResult{
        false, {}, errors::Wrap("failed to clear deadline on tcp Conn, {}", e)};
    co_return out;
  }
  if (!req) {
    // Once this server has answered (a refused password, say), the stream is a SOCKS one: another
    // server's reply behind that answer would only garble it.
    if (answered.Wrote()) {
      out.end = proxy::FallbackResult{false, {}, req.error()};
    } else {
      out.end = proxy::FallbackResult{true, in.TakeRecord(), req.error()};
    }
    co_return out;
  }

  if (req->command == RequestCommand::TCP) {
    net::Destination dest = net::TCPDestination(req->address, req->port);
    if (log::Enabled(log::Level::kDebug)) {
      log::FromContext(ctx).Debug("socks tcp", log::F("dest", dest.NetAddr()));
    }
    if (req->user) ctx = proxy::ContextWithUser(ctx, req->user);
    buf::ReaderWriter* const both_side = conn->AsReaderWriter();
    const auto both = both_side ? std::shared_ptr<buf::ReaderWriter>(conn, both_side) : nullptr;
    auto rw = std::make_shared<buf::RWD>(FlowReaderOf(conn, both, in.TakeRest()),
                                         WriterOf(conn, both), conn);
    out.session = handler_->HandleFlow(std::move(ctx), std::move(dest), std::move(rw));
    out.flow = true;
    co_return out;
  }

  // The association was opened before the reply went out, so that the client's first datagram
  // finds it; it closes with the control connection.
  buf::ReaderWriter* const both_side = conn->AsReaderWriter();
  const auto both = both_side ? std::shared_ptr<buf::ReaderWriter>(conn, both_side) : nullptr;
  out.session = HoldAssociation(FlowReaderOf(conn, both, in.TakeRest()), session.TakeAssociation());
  co_return out;
}

template <class R>
asio::awaitable<R> Server::ServeTcp(asio::awaitable<Accepted> accept) {
  Accepted a = co_await std::move(accept);
  if (a.end) co_return Finish<R>(std::move(*a.end));
  Error err = co_await std::move(a.session);
  if (err && a.flow) err = errors::Wrap("failed to dispatch reader writer, {}", err);
  co_return Finish<R>(proxy::FallbackResult{false, {}, std::move(err)});
}

// `association` is only held: it stays open for as long as this runs.
asio::awaitable<Error> Server::HoldAssociation(std::shared_ptr<buf::Reader> control,
                                               [[maybe_unused]] std::shared_ptr<void> association) {
  for (;;) {
    auto r = co_await control->ReadMultiBuffer();
    if (!r) co_return errors::Is(r.error(), errors::Eof()) ? Error() : r.error();
    r->Release();
  }
}

asio::awaitable<Error> Server::ServeUdp(Context ctx, proxy::ConnPtr conn) {
  const net::Destination source = conn->RemoteAddr();
  auto [session_ctx, cancel] = context::WithCancel(ctx);
  ctx = session_ctx;
  if (!Admit(source, cancel)) {
    // Reported here, and not as the session's error, which the worker would log for each one.
    Refused(ctx, source);
    co_return Error();
  }
  auto session = std::make_shared<UDPConn>(ctx, buf::NewReader(conn), WriterOf(conn));
  auto first = co_await session->ReadPacket();
  if (!first) co_return errors::Wrap("failed to read UDP packet, {}", first.error());
  const net::Destination target = first->target;
  session->SetFirstPacket(std::move(*first));
  if (Error err = co_await handler_->HandlePacketConn(ctx, target, session)) {
    co_return errors::Wrap("failed to dispatch UDP, {}", err);
  }
  co_return Error();
}

}  // namespace quarl::socks
