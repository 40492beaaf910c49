#include "proxy/wireguard/wireguard.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>

#include <map>
#include <optional>

#include "common/buf/io.h"
#include "common/buf/multi_buffer.h"
#include "common/log/log.h"
#include "common/task/task.h"
#include "common/udp/packet.h"
#include "proxy/relay.h"

namespace quarl::wireguard {

namespace asio = boost::asio;

namespace {

int Base64Value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Unpadded base64 in one alphabet.
std::optional<std::vector<uint8_t>> DecodeRawBase64(std::string_view s, bool url) {
  if (s.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = Base64Value(c, url);
    if (v < 0) return std::nullopt;
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

}  // namespace

std::string NormalizeKey(std::string key) {
  if (key.size() == 64) return key;
  if (!key.empty() && key.back() == '=') key.pop_back();
  const bool standard = key.find_first_of("+/") != std::string::npos;
  auto raw = DecodeRawBase64(key, !standard);
  if (!raw) return key;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : *raw) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

Result<std::vector<net::Address>> parseEndpoints(const kivo::proxy::wireguard::DeviceConfig& conf) {
  std::vector<net::Address> out;
  for (const std::string& e : conf.endpoint()) {
    auto slash = e.find('/');
    std::string addr = e.substr(0, slash);
    net::Address ip = net::ParseIPFromString(addr);
    if (slash == std::string::npos) {
      if (!ip) return Err(errors::New(fmt::format("ParseAddr(\"{}\"): unable to parse IP", e)));
      out.push_back(ip);
      continue;
    }
    std::string bits = e.substr(slash + 1);
    int n = -1;
    try {
      size_t used = 0;
      n = std::stoi(bits, &used);
      if (used != bits.size()) n = -1;
    } catch (...) {
      n = -1;
    }
    const int max = ip.IsIPv6() ? 128 : 32;
    if (!ip || n < 0 || n > max) {
      return Err(errors::New(fmt::format("netip.ParsePrefix(\"{}\"): bad prefix", e)));
    }
    if (n != max) {
      return Err(errors::New("interface address subnet should be /32 for IPv4 and /128 for IPv6"));
    }
    out.push_back(ip);
  }
  return out;
}

Result<std::shared_ptr<Handler>> New(HandlerSettings s) {
  auto endpoints = parseEndpoints(*s.Conf);
  if (!endpoints) return Err(endpoints.error());
  auto& conf = *s.Conf;
  conf.set_secret_key(NormalizeKey(conf.secret_key()));
  for (auto& peer : *conf.mutable_peers()) {
    peer.set_public_key(NormalizeKey(peer.public_key()));
    // The configuration text carries the pre-shared key as hex, like the other keys.
    if (!peer.pre_shared_key().empty())
      peer.set_pre_shared_key(NormalizeKey(peer.pre_shared_key()));
  }
  if (conf.mtu() == 0) conf.set_mtu(1420);
  if (conf.reserved().empty()) conf.set_reserved(std::string(3, '\0'));
  return std::shared_ptr<Handler>(new Handler(std::move(s), std::move(*endpoints)));
}

Handler::Handler(HandlerSettings settings, std::vector<net::Address> endpoints)
    : settings_(std::move(settings)), endpoints_(std::move(endpoints)) {
  for (const auto& a : endpoints_) {
    has_ipv4_ = has_ipv4_ || a.IsIPv4();
    has_ipv6_ = has_ipv6_ || a.IsIPv6();
  }
  std::tie(ctx_, cancel_) = context::WithCancel(context::Background());
}

Handler::~Handler() {
  cancel_();
  std::shared_ptr<Tunnel> net;
  {
    std::lock_guard lock(wg_.Mutex());
    net = std::move(net_);
  }
  if (net) net->Close();
}

std::shared_ptr<Tunnel> Handler::Net() {
  std::lock_guard lock(wg_.Mutex());
  return net_;
}

asio::awaitable<std::string> Handler::createIPCRequest() {
  const auto& conf = *settings_.Conf;
  std::string out = "private_key=" + conf.secret_key() + "\n";
  for (const auto& peer : conf.peers()) {
    if (!peer.public_key().empty()) out += "public_key=" + peer.public_key() + "\n";
    if (!peer.pre_shared_key().empty()) out += "preshared_key=" + peer.pre_shared_key() + "\n";
    if (!peer.endpoint().empty()) {
      std::string host, port;
      auto hp = net::SplitHostPort(peer.endpoint());
      if (!hp) {
        log::Error(fmt::format("failed to split endpoint {} into address and port: {}",
                               peer.endpoint(), hp.error().Message()));
      } else {
        host = std::string(hp->first);
        port = std::string(hp->second);
      }
      net::Address ip = net::ParseIPFromString(host);
      std::string shown;
      if (ip) {
        shown = ip.String();  // an IPv6 address comes in brackets
      } else {
        auto ips =
            co_await domain::GetIPs(ctx_, host, settings_.Strategy, settings_.DnsForEndpoint);
        if (ips.empty()) {
          log::Error(fmt::format("createIPCRequest empty lookup DNS for {}", host));
          shown = host;
        } else {
          shown = ips.front().String();
        }
      }
      out += "endpoint=" + shown + ":" + port + "\n";
    }
    for (const auto& ip : peer.allowed_ips()) out += "allowed_ip=" + ip + "\n";
    if (peer.keep_alive() != 0) {
      out += "persistent_keepalive_interval=" + std::to_string(peer.keep_alive()) + "\n";
    }
  }
  co_return out;
}

asio::awaitable<Error> Handler::makeVirtualTun(std::shared_ptr<NetBindClient> bind) {
  auto make = createTun(*settings_.Conf);
  auto t = make(endpoints_, static_cast<uint32_t>(settings_.Conf->mtu()), bind->Loop());
  if (!t) co_return t.error();
  std::string ipc = co_await createIPCRequest();
  if (Error err = co_await (*t)->BuildDevice(std::move(ipc), bind)) {
    (*t)->Close();
    co_return err;
  }
  std::shared_ptr<Tunnel> old;
  {
    std::lock_guard lock(wg_.Mutex());
    if (closed_) {
      old = *t;
    } else {
      net_ = *t;
    }
  }
  if (old) {
    old->Close();
    co_return errors::New("wireguard handler is closed");
  }
  co_return Error();
}

asio::awaitable<Error> Handler::processWireGuard(std::shared_ptr<i::Dialer> dialer) {
  auto self = shared_from_this();
  std::shared_ptr<Tunnel> old_net;
  std::shared_ptr<NetBindClient> old_bind;
  for (;;) {
    {
      std::lock_guard lock(wg_.Mutex());
      if (closed_) co_return errors::New("wireguard handler is closed");
      if (!building_) {
        if (bind_ && bind_->Dialer() == dialer && net_) co_return Error();
        building_ = true;
        old_net = std::move(net_);
        old_bind = std::move(bind_);
        break;
      }
    }
    auto ready = [this] { return !building_ || closed_; };
    auto [ec] = co_await wg_.AsyncWait(ready, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return errors::New("wireguard handler is closed");
  }
  if (old_net) old_net->Close();
  if (old_bind) old_bind->Close();
  auto loop = co_await asio::this_coro::executor;
  auto bind = std::make_shared<NetBindClient>(settings_.DnsForEndpoint, settings_.Strategy,
                                              settings_.Conf->num_workers(), ctx_, dialer,
                                              settings_.Conf->reserved(), loop);
  {
    std::lock_guard lock(wg_.Mutex());
    bind_ = bind;
  }
  Error err = co_await makeVirtualTun(bind);
  std::lock_guard lock(wg_.Mutex());
  building_ = false;
  if (err) {
    if (bind_ == bind) bind_.reset();
    bind->Close();
    err = errors::Wrap("failed to create virtual tun interface: {}", err);
  }
  wg_.WakeAll();
  co_return err;
}

asio::awaitable<Error> Handler::HandleFlow(Context ctx, net::Destination dst, i::StreamPtr rw) {
  log::Debug("wireguard handle flow", log::F("destination", dst.NetAddr()));
  if (Error err = co_await processWireGuard(settings_.Dialer)) co_return err;
  auto net = Net();
  if (!net) co_return errors::New("wireguard handler is closed");
  net::Address ip = dst.address;
  if (ip.IsDomain()) {
    if (!settings_.DnsForRequestAddress)
      co_return errors::New("dns resolver for request address is nil");
    Result<i::IPList> ips = i::IPList{};
    std::string domain(ip.Domain());
    if (has_ipv4_ && has_ipv6_) {
      ips = co_await settings_.DnsForRequestAddress->LookupIP(ctx, domain);
    } else if (has_ipv4_) {
      ips = co_await settings_.DnsForRequestAddress->LookupIPv4(ctx, domain);
    } else if (has_ipv6_) {
      ips = co_await settings_.DnsForRequestAddress->LookupIPv6(ctx, domain);
    }
    if (!ips || ips->empty()) co_return errors::New("empty response");
    if (ips->size() == 1) {
      ip = ips->front();
    } else {
      std::uniform_int_distribution<size_t> pick(0, ips->size() - 1);
      size_t i;
      {
        std::lock_guard lock(wg_.Mutex());
        i = pick(pick_);
      }
      ip = (*ips)[i];
    }
  }
  std::shared_ptr<buf::DdlReaderWriter> conn;
  if (dst.network == net::Network::TCP) {
    auto c = co_await net->DialContextTCPAddrPort(ctx, ip, dst.port.Value());
    if (!c) co_return errors::Wrap("failed to create TCP connection: {}", c.error());
    conn = *c;
  } else if (dst.network == net::Network::UDP) {
    auto c = net->DialUDPAddrPort(ip, dst.port.Value());
    if (!c) co_return errors::Wrap("failed to create UDP connection: {}", c.error());
    log::Debug("wireguard handle udp dial ok", log::F("destination", dst.NetAddr()));
    conn = *c;
  } else {
    co_return errors::New("unsupported network");
  }
  Error err = co_await proxy::Relay(ctx, *rw, *rw, *conn, *conn);
  if (auto* c = conn->AsCloser()) c->Close();
  co_return err;
}

namespace {

// One target of a UDP session: a UDP connection through the tunnel, and the task that hands its
// replies back with the target as their source.
struct Target {
  std::shared_ptr<buf::DdlReaderWriter> conn;
};

asio::awaitable<void> ReadReplies(std::shared_ptr<buf::DdlReaderWriter> conn,
                                  net::Destination target, i::PacketStreamPtr rw) {
  for (;;) {
    auto mb = co_await conn->ReadMultiBuffer();
    if (!mb) co_return;
    for (size_t i = 0; i < mb->Size(); ++i) {
      udp::Packet p;
      p.payload = std::move((*mb)[i]);
      p.source = target;
      // A write error is ignored: the session's reader ends the session.
      (void)co_await rw->WritePacket(std::move(p));
    }
  }
}

}  // namespace

asio::awaitable<Error> Handler::HandlePacketConn(Context ctx, net::Destination,
                                                 i::PacketStreamPtr rw) {
  // Every target is a UDP flow of its own through the tunnel, each reply coming back with that
  // target as its source.
  std::map<std::string, Target> targets;
  Error read_err;
  auto [session_ctx, cancel] = context::WithCancel(ctx);
  for (;;) {
    auto p = co_await rw->ReadPacket();
    if (!p) {
      read_err = p.error();
      break;
    }
    net::Destination target = p->target;
    target.network = net::Network::UDP;
    const std::string key = target.NetAddr();
    auto it = targets.find(key);
    if (it == targets.end()) {
      Error err = co_await processWireGuard(settings_.Dialer);
      std::shared_ptr<Tunnel> net = err ? nullptr : Net();
      net::Address ip = target.address;
      if (!err && ip.IsDomain()) {
        i::IPList ips;
        if (settings_.DnsForRequestAddress) {
          std::string domain(ip.Domain());
          ips = co_await domain::GetIPs(session_ctx, std::move(domain), settings_.Strategy,
                                        settings_.DnsForRequestAddress);
        }
        if (ips.empty()) {
          err = errors::New("empty response");
        } else {
          ip = ips.front();
        }
      }
      Result<std::shared_ptr<buf::DdlReaderWriter>> c = Err(err);
      if (!err && net) c = net->DialUDPAddrPort(ip, target.port.Value());
      if (!c || !*c) {
        log::Error("failed to dispatch packet", log::Err(c ? errors::New("no tunnel") : c.error()));
        p->payload.Release();
        continue;
      }
      it = targets.emplace(key, Target{*c}).first;
      task::Spawn(co_await asio::this_coro::executor, ReadReplies(*c, target, rw),
                  "wireguard udp replies");
    }
    buf::MultiBuffer mb;
    mb.PushBack(std::move(p->payload));
    if (Error err = co_await it->second.conn->WriteMultiBuffer(std::move(mb))) {
      log::Error("failed to dispatch packet", log::Err(err));
    }
  }
  cancel();
  for (auto& [_, t] : targets) {
    if (auto* c = t.conn->AsCloser()) c->Close();
  }
  co_return read_err;
}

Error Handler::Close() {
  cancel_();
  std::shared_ptr<Tunnel> net;
  {
    std::lock_guard lock(wg_.Mutex());
    closed_ = true;
    net = std::move(net_);
    bind_.reset();
    wg_.WakeAll();
  }
  if (net) net->Close();
  return {};
}

}  // namespace quarl::wireguard
