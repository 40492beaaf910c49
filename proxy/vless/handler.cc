#include "proxy/vless/handler.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/buf/copy.h"
#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/mux/frame.h"
#include "common/pipe/link.h"
#include "common/pipe/pipe.h"
#include "common/session/session.h"
#include "common/signal/activity_checker.h"
#include "common/task/task.h"
#include "common/udp/packet.h"
#include "i/user.h"
#include "proxy/client.h"
#include "proxy/relay.h"
#include "proxy/vless/encoding.h"
#include "proxy/vless/errors.h"
#include "proxy/vless/vision.h"
#include "proxy/vless/xudp/xudp.h"
#include "transport/security/engine.h"

namespace quarl::vless {

namespace asio = boost::asio;

namespace {

constexpr uint16_t kXudpPort = 666;
constexpr uint16_t kTls13 = 0x0304;
// What one dispatched target may have queued towards its flow.
constexpr int32_t kDispatchQueueBytes = 512 * 1024;
// The dispatcher road's table: at most this many targets at once, each ended when nothing was sent
// to it for the request time-out.
constexpr size_t kMaxDispatchLinks = 1000;
constexpr clock::Duration kDispatchRequestTimeout = std::chrono::seconds(5);

// The end of a stream is how a direction ends normally.
Error UnlessEof(Error e) {
  if (e && errors::Is(e, errors::Eof())) return Error();
  return e;
}

class ActivityCopyHandler final : public buf::DataHandler {
 public:
  explicit ActivityCopyHandler(std::shared_ptr<signal::ActivityChecker> t) : t_(std::move(t)) {}
  void HandleData(const buf::MultiBuffer&) override { t_->Update(); }

 private:
  std::shared_ptr<signal::ActivityChecker> t_;
};

// Notes whether anything went through, so that the first payload's absence can be padded.
class TrackingWriter final : public buf::Writer {
 public:
  explicit TrackingWriter(buf::Writer& w) : w_(w) {}
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    wrote_ = wrote_ || !mb.IsEmpty();
    return w_.WriteMultiBuffer(std::move(mb));
  }
  bool Wrote() const { return wrote_; }

 private:
  buf::Writer& w_;
  bool wrote_ = false;
};

// Runs `f` on every way out of a scope.
template <class F>
struct Finally {
  F f;
  ~Finally() { f(); }
};
template <class F>
Finally(F) -> Finally<F>;

void SetTimeoutIfAny(const std::shared_ptr<signal::ActivityChecker>& c, clock::Duration d) {
  if (d != clock::Duration::zero()) c->SetTimeout(d);
}

// The kernel socket a writer ends in. The inbound's socket usually sits under layers that only
// forward (sniffing, session counters, the dispatcher's wrapper), which the splice peels off
// itself; asking the outermost layer alone would never splice.
buf::KernelSocket* KernelUnder(buf::Writer* w) {
  while (w != nullptr) {
    if (buf::KernelSocket* k = w->Kernel()) return k;
    buf::UnwrapWriter* u = w->AsUnwrapWriter();
    if (u == nullptr || u->OkayToUnwrapWriter() != buf::Unwrap::kNow) return nullptr;
    w = u->InnerWriter();
  }
  return nullptr;
}

// While the kernel splices, no activity is marked: both checkers stand at 8 hours.
void SpliceTimeouts(const Context& ctx, const std::shared_ptr<signal::ActivityChecker>& checker) {
  checker->SetTimeout(kSpliceTimeout);
  auto info = session::InfoFromContext(ctx);
  if (info && info->activity_checker) info->activity_checker->SetTimeout(kSpliceTimeout);
}

// Uplink of a Vision flow: the Vision writer until it has sent the command direct, then the raw
// socket beneath the outer TLS.
asio::awaitable<Error> XtlsWrite(buf::Reader& reader, std::shared_ptr<buf::Writer> writer,
                                 std::shared_ptr<signal::ActivityChecker> checker,
                                 security::SecureConn* tls, std::shared_ptr<TrafficState> state) {
  for (;;) {
    auto r = co_await reader.ReadMultiBuffer();
    if (state->writer_switch_to_direct_copy.exchange(false) && tls) {
      writer = buf::NewWriter(tls->NetConn());
    }
    if (r && !r->IsEmpty()) {
      checker->Update();
      if (Error e = UnlessEof(co_await writer->WriteMultiBuffer(std::move(*r)))) co_return e;
    }
    if (!r) co_return UnlessEof(r.error());
  }
}

// Downlink of a Vision flow: the Vision reader until it has received the command direct; then
// what the outer TLS still holds, decrypted first and raw next, each once; then the raw socket,
// spliced into the inbound's socket when both are kernel sockets.
asio::awaitable<Error> XtlsRead(Context ctx, buf::Reader& reader, buf::ReaderWriter& inbound,
                                std::shared_ptr<signal::ActivityChecker> checker,
                                security::SecureConn* tls, std::shared_ptr<TrafficState> state) {
  ActivityCopyHandler activity(checker);
  buf::DataHandler* handlers[] = {&activity};
  bool switched = false;
  for (;;) {
    if (switched && tls) {
      auto raw = buf::NewReader(tls->NetConn());
      const bool both_kernel = KernelUnder(&inbound) != nullptr && raw->Kernel() != nullptr;
      const bool splice = proxy::UseSpliceCopy() && both_kernel;
      if (splice) {
        log::FromContext(ctx).Debug("CopyRawConn splice");
        SpliceTimeouts(ctx, checker);
        Error e = co_await proxy::SpliceCopy(ctx, *raw, inbound, false);
        co_return UnlessEof(e);
      }
      if (Error e = co_await buf::Copy(*raw, inbound, handlers)) {
        co_return errors::Wrap("failed to copy, {}", e);
      }
      co_return Error();
    }
    auto r = co_await reader.ReadMultiBuffer();
    if (r && !r->IsEmpty()) {
      checker->Update();
      buf::MultiBuffer mb = std::move(*r);
      if (state->reader_switch_to_direct_copy.load() && tls) {
        // Exactly once each, in this order: the records' decrypted rest, then the bytes the
        // server already sent without outer TLS.
        mb = buf::MergeMulti(std::move(mb), tls->Input());
        mb = buf::MergeMulti(std::move(mb), tls->RawInput());
        switched = true;
      } else if (!state->within_padding_buffers && tls) {
        tls->SetReadOneRecord(false);
      }
      if (Error e = UnlessEof(co_await inbound.WriteMultiBuffer(std::move(mb)))) co_return e;
    }
    if (!r) co_return UnlessEof(r.error());
  }
}

std::string FlowOf(const MemoryAccount& a) { return a.Flow(); }

}  // namespace

asio::awaitable<Error> Handler::HandleFlow(Context ctx, net::Destination dst, i::StreamPtr rw) {
  net::Destination server = proxy::ServerDestination(
      settings_.address, settings_.server_picker.get(), net::Port(0), net::Network::TCP);
  auto dialed = co_await proxy::DialServer(ctx, *settings_.dialer, std::move(server),
                                           "vless dial ok", "laddr", proxy::ProxyConnLocalAddr);
  if (!dialed) {
    co_return errors::Wrap("failed to find an available destination, {}", dialed.error());
  }
  std::shared_ptr<buf::Conn> conn = std::move(*dialed);

  protocol::RequestHeader header;
  header.version = 0;
  header.account = settings_.account;
  header.address = dst.address;
  header.port = dst.port;
  header.command = dst.network == net::Network::UDP ? protocol::RequestCommand::UDP
                                                    : protocol::RequestCommand::TCP;
  if (dst.address.IsDomain() && dst.address.Domain() == mux::kMuxCoolDomain) {
    header.command = protocol::RequestCommand::Mux;
  }

  const std::string account_flow = FlowOf(*settings_.account);
  Addons addons;
  addons.set_flow(account_flow == kXRVUdp443 ? std::string(kXRV) : account_flow);
  const bool vision = addons.flow() == kXRV;
  // The outer security layer, when the connection is one: a direct copy takes its held bytes.
  security::SecureConn* tls = nullptr;
  if (vision) {
    if (header.command != protocol::RequestCommand::UDP) {
      tls = conn->Secure();
      if (!tls) {
        conn->Close();
        co_return errors::New("XTLS only supports TLS and REALITY directly for now.");
      }
    } else if (account_flow == kXRV && dst.port.Value() == 443) {
      conn->Close();
      co_return ErrXtlsRejectedQuic();
    } else {
      tls = conn->Secure();
    }
    // Nothing past the record that carries the command direct may be decrypted.
    if (tls) tls->SetReadOneRecord(true);
  }

  auto with_cancel = context::WithCancel(ctx);
  Context relay_ctx = with_cancel.first;
  context::CancelFunc cancel = with_cancel.second;
  auto ex = co_await asio::this_coro::executor;
  auto checker = signal::ActivityChecker::New([cancel] { cancel(signal::ErrIdle()); }, ex);
  const i::TimeoutSetting* timeouts = settings_.timeout_setting;
  checker->SetTimeout(timeouts ? timeouts->TcpIdleTimeout() : kDefaultTcpIdle);
  // Copied into each direction's own frame: a frame destroyed without running to its end (the
  // loops' shutdown) outlives the closure it came from and the handler's settings.
  const clock::Duration downlink_only =
      timeouts ? timeouts->DownLinkOnlyTimeout() : clock::Duration::zero();
  const clock::Duration uplink_only =
      timeouts ? timeouts->UpLinkOnlyTimeout() : clock::Duration::zero();

  auto state = std::make_shared<TrafficState>(settings_.account->ID().Bytes());

  if (header.command == protocol::RequestCommand::UDP) {
    const uint16_t p = dst.port.Value();
    if (vision || (p != 53 && p != 443)) {
      header.command = protocol::RequestCommand::Mux;
      header.address = net::Address::Domain(mux::kMuxCoolDomain);
      header.port = net::Port(kXudpPort);
    }
  }
  const bool xudp =
      header.command == protocol::RequestCommand::Mux && header.port.Value() == kXudpPort;
  const log::Logger logger = log::FromContext(ctx);

  auto request = [=, this]() -> asio::awaitable<Error> {
    Finally reset{[checker = checker, after = downlink_only] { SetTimeoutIfAny(checker, after); }};
    auto buffered = std::make_shared<buf::BufferedWriter>(buf::NewWriter(conn));
    if (Error e = co_await EncodeRequestHeader(*buffered, header, addons)) {
      co_return errors::Base("failed to encode request header", e);
    }
    std::shared_ptr<buf::Writer> body =
        EncodeBodyAddons(buffered, header, addons, state, relay_ctx);
    const bool padded_body = vision && !xudp;
    if (xudp) body = std::make_shared<xudp::PacketWriter>(body, dst, xudp::GlobalID{});
    TrackingWriter tracking(*body);
    if (Error first = co_await proxy::CopyFirstPayload(*rw, tracking, kFirstPayloadWait)) {
      co_return first;
    }
    if (!tracking.Wrote() && padded_body) {
      buf::MultiBuffer placeholder;
      placeholder.PushBack(buf::Buffer());
      if (Error e = co_await body->WriteMultiBuffer(std::move(placeholder))) co_return e;
      logger.Debug("Insert padding with empty content to camouflage VLESS header");
    }
    if (Error e = co_await buffered->SetBuffered(false)) {
      co_return errors::Base("failed to write A request payload", e);
    }
    if (vision && tls) {
      const uint16_t version = tls->Version();
      if (version != kTls13) {
        co_return errors::New("failed to use " + addons.flow() + ", found outer tls version " +
                              std::to_string(version));
      }
    }
    Error e;
    if (vision) {
      e = co_await XtlsWrite(*rw, body, checker, tls, state);
    } else {
      ActivityCopyHandler activity(checker);
      buf::DataHandler* handlers[] = {&activity};
      e = co_await buf::Copy(*rw, *body, handlers);
    }
    e = UnlessEof(e);
    if (e) co_return errors::Base("failed to transfer request payload", e);
    co_return Error();
  };

  auto response = [=]() -> asio::awaitable<Error> {
    Finally reset{[checker = checker, after = uplink_only] { SetTimeoutIfAny(checker, after); }};
    auto conn_reader = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));
    auto decoded = co_await DecodeResponseHeader(*conn_reader, header);
    if (!decoded) co_return errors::Base("failed to decode response header", decoded.error());
    std::shared_ptr<buf::Reader> body = DecodeBodyAddons(conn_reader, header);
    if (vision) body = std::make_shared<VisionReader>(body, state, relay_ctx);
    if (xudp) {
      std::shared_ptr<buf::ByteReader> bytes = conn_reader;
      if (vision) bytes = std::make_shared<buf::BufferedReader>(body);
      body = std::make_shared<xudp::PacketReader>(bytes);
    }
    Error e;
    if (vision) {
      e = co_await XtlsRead(relay_ctx, *body, *rw, checker, tls, state);
    } else {
      ActivityCopyHandler activity(checker);
      buf::DataHandler* handlers[] = {&activity};
      e = co_await buf::Copy(*body, *rw, handlers);
    }
    e = UnlessEof(e);
    if (e) co_return errors::Wrap("failed to transfer response payload: {}", e);
    co_return co_await rw->CloseWrite();
  };

  Error err = co_await proxy::RelayWithHeaders(relay_ctx, std::move(request), std::move(response));
  checker->Cancel();
  conn->Close();
  if (err) co_return errors::Wrap("connection ends: {}", err);
  co_return Error();
}

asio::awaitable<Error> Handler::HandlePacketConn(Context ctx, net::Destination dst,
                                                 i::PacketStreamPtr rw) {
  const std::string account_flow = FlowOf(*settings_.account);
  Addons addons;
  addons.set_flow(account_flow);
  if (account_flow == kXRVUdp443) {
    if (dst.port.Value() == 443) co_return ErrXtlsRejectedQuic();
    addons.set_flow(kXRV);
  }
  const bool vision = addons.flow() == kXRV;
  const uint16_t first_port = dst.port.Value();
  if (!vision && (first_port == 53 || first_port == 443)) {
    co_return co_await DispatchPackets(std::move(ctx), std::move(rw));
  }

  net::Destination server = proxy::ServerDestination(
      settings_.address, settings_.server_picker.get(), net::Port(0), net::Network::TCP);
  auto dialed = co_await settings_.dialer->Dial(ctx, std::move(server));
  if (!dialed) co_return errors::Wrap("failed to dial, {}", dialed.error());
  std::shared_ptr<buf::Conn> conn = std::move(*dialed);
  if (log::Enabled(log::Level::kDebug)) {
    std::string laddr = conn->LocalAddr().NetAddr();
    if (conn->LocalAddr().IsValid()) {
      log::FromContext(ctx).Debug("vless dial ok", log::F("laddr", laddr));
    } else {
      log::FromContext(ctx).Warn("vless dial ok, but local addr is nil");
    }
  }

  protocol::RequestHeader header;
  header.version = 0;
  header.account = settings_.account;
  header.command = protocol::RequestCommand::Mux;
  header.address = net::Address::Domain(mux::kMuxCoolDomain);
  header.port = net::Port(kXudpPort);
  auto state = std::make_shared<TrafficState>(settings_.account->ID().Bytes());
  security::SecureConn* tls = conn->Secure();
  const xudp::GlobalID global_id = xudp::GetGlobalID(ctx);

  auto up = [=]() -> asio::awaitable<Error> {
    auto buffered = std::make_shared<buf::BufferedWriter>(buf::NewWriter(conn));
    if (Error e = co_await EncodeRequestHeader(*buffered, header, addons)) {
      co_return errors::Base("failed to encode request header", e);
    }
    auto body = EncodeBodyAddons(buffered, header, addons, state, ctx);
    xudp::PacketWriter writer(body, dst, global_id);
    if (Error e = co_await buffered->SetBuffered(false)) {
      co_return errors::Base("failed to write A request payload", e);
    }
    if (vision && tls) {
      const uint16_t version = tls->Version();
      if (version != kTls13) {
        co_return errors::New("failed to use " + addons.flow() + ", found outer tls version " +
                              std::to_string(version));
      }
    }
    for (;;) {
      auto p = co_await rw->ReadPacket();
      if (!p) {
        if (errors::Is(p.error(), errors::Eof())) co_return Error();
        co_return errors::Wrap("failed to read packet from packetConn: {}", p.error());
      }
      if (Error e = co_await writer.WritePacket(std::move(*p))) {
        co_return errors::Wrap("failed to write packet to server: {}", e);
      }
    }
  };
  auto down = [=]() -> asio::awaitable<Error> {
    auto conn_reader = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));
    auto decoded = co_await DecodeResponseHeader(*conn_reader, header);
    if (!decoded) co_return errors::Base("failed to decode response header", decoded.error());
    std::shared_ptr<buf::ByteReader> bytes = conn_reader;
    if (vision) {
      auto vr = std::make_shared<VisionReader>(DecodeBodyAddons(conn_reader, header), state, ctx);
      bytes = std::make_shared<buf::BufferedReader>(vr);
    }
    xudp::PacketReader reader(bytes);
    for (;;) {
      auto p = co_await reader.ReadPacket();
      if (!p) {
        if (errors::Is(p.error(), errors::Eof())) co_return Error();
        co_return errors::Wrap("failed to read packet from server: {}", p.error());
      }
      if (p->source.IsValid() == false) p->source = dst;
      if (Error e = co_await rw->WritePacket(std::move(*p))) {
        co_return errors::Wrap("failed to write packet to packetConn: {}", e);
      }
    }
  };
  Error err = co_await proxy::RelayWithHeaders(ctx, std::move(up), std::move(down));
  conn->Close();
  if (err) co_return errors::Wrap("connection ends: {}", err);
  co_return Error();
}

namespace {

// One target's flow: the session's end of its links, its context and its request checker.
struct DispatchLink {
  std::shared_ptr<pipe::Link> link;
  context::CancelFunc cancel;
  std::shared_ptr<signal::ActivityChecker> request_checker;
};

// The flows of one dispatched packet session, all on the session's executor.
struct Dispatch {
  std::unordered_map<net::Destination, DispatchLink> links;
  int running = 0;
  std::optional<asio::steady_timer> all_ended;

  // Ends the target's flow and forgets it, if `link` is still the target's: the next datagram to
  // it dials again.
  void Remove(const net::Destination& target, const pipe::Link* link, Error why) {
    auto it = links.find(target);
    if (it == links.end() || it->second.link.get() != link) return;
    DispatchLink gone = std::move(it->second);
    links.erase(it);
    if (gone.request_checker) gone.request_checker->Cancel();
    gone.link->Close();
    gone.cancel(std::move(why));
  }
};

void TaskEnded(const std::shared_ptr<Dispatch>& d) {
  if (--d->running == 0 && d->all_ended) d->all_ended->cancel();
}

// Answers of one target's flow back to the session, each from that target.
asio::awaitable<void> ReturnAnswers(std::shared_ptr<Dispatch> d, std::shared_ptr<pipe::Link> link,
                                    i::PacketStreamPtr rw, net::Destination target) {
  for (;;) {
    auto mb = co_await link->ReadMultiBuffer();
    if (!mb) break;
    for (auto& b : *mb) {
      if (b.IsEmpty()) continue;
      udp::Packet p;
      p.payload = std::move(b);
      p.source = target;
      if (co_await rw->WritePacket(std::move(p))) break;
    }
  }
  TaskEnded(d);
}

asio::awaitable<void> RunTargetFlow(std::shared_ptr<Dispatch> d, Handler* h, Context ctx,
                                    net::Destination target, std::shared_ptr<pipe::Link> link,
                                    const pipe::Link* near) {
  Error e = co_await h->HandleFlow(ctx, target, link);
  if (e)
    log::FromContext(ctx).Debug("dispatched flow ended", log::F("dst", target.NetAddr()),
                                log::Err(e));
  link->Close();
  // Resumed on the session's executor, where the table lives.
  d->Remove(target, near, e);
  TaskEnded(d);
}

}  // namespace

asio::awaitable<Error> Handler::DispatchPackets(Context ctx, i::PacketStreamPtr rw) {
  auto ex = co_await asio::this_coro::executor;
  auto with_cancel = context::WithCancel(ctx);
  Context flows_ctx = with_cancel.first;
  context::CancelFunc cancel = with_cancel.second;
  auto d = std::make_shared<Dispatch>();
  Error read_err;
  for (;;) {
    auto p = co_await rw->ReadPacket();
    if (!p) {
      read_err = p.error();
      break;
    }
    net::Destination target = p->target;
    target.network = net::Network::UDP;
    // Copies, not the table's iterator: a flow may end, and leave the table, inside a spawn or a
    // write.
    std::shared_ptr<pipe::Link> link;
    std::shared_ptr<signal::ActivityChecker> checker;
    if (auto it = d->links.find(target); it != d->links.end()) {
      link = it->second.link;
      checker = it->second.request_checker;
    } else {
      if (d->links.size() >= kMaxDispatchLinks) {
        log::FromContext(ctx).Debug("too many packet flows; datagram dropped",
                                    log::F("dst", target.NetAddr()));
        continue;
      }
      // Datagrams beyond what the flow has taken are dropped, as a socket would drop them.
      auto links = pipe::NewLinks(kDispatchQueueBytes, true);
      auto [flow_ctx, flow_cancel] = context::WithCancel(flows_ctx);
      const pipe::Link* near = links.first.get();
      std::weak_ptr<Dispatch> weak = d;
      auto on_idle = [weak, target, near] {
        if (auto dd = weak.lock()) dd->Remove(target, near, errors::New("request timeout"));
      };
      checker = signal::ActivityChecker::New(std::move(on_idle), ex);
      checker->SetTimeout(kDispatchRequestTimeout);
      link = links.first;
      d->links.emplace(target, DispatchLink{links.first, flow_cancel, checker});
      d->running += 2;
      task::Spawn(ex, RunTargetFlow(d, this, flow_ctx, target, links.second, near),
                  "vless packet flow");
      task::Spawn(ex, ReturnAnswers(d, links.first, rw, target), "vless packet answers");
    }
    checker->Update();
    if (p->payload.IsEmpty()) continue;
    buf::MultiBuffer mb(std::move(p->payload));
    if (Error err = co_await link->WriteMultiBuffer(std::move(mb))) {
      // The flow is gone or broken: the next datagram to the target dials a new one.
      log::FromContext(ctx).Debug("failed to write packet to its flow",
                                  log::F("dst", target.NetAddr()), log::Err(err));
      d->Remove(target, link.get(), err);
    }
  }
  cancel(read_err);
  // Taken out first: a close may run the flow's end at once, which leaves the table itself.
  auto left = std::move(d->links);
  d->links.clear();
  for (auto& [target, l] : left) {
    if (l.request_checker) l.request_checker->Cancel();
    l.link->Close();
  }
  if (d->running > 0) {
    d->all_ended.emplace(ex, asio::steady_timer::time_point::max());
    co_await d->all_ended->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return read_err;
}

}  // namespace quarl::vless
