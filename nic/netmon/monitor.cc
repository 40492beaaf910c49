/*
 * Turns routing-socket messages, or timer ticks when that socket cannot be opened, into change
 * callbacks. The pump task awaits one decoded message at a time; one that may matter leaves a flag
 * in pending_ and cancels wake_, so the debounce task takes a snapshot and compares it with
 * if_state_. The wall-clock task raises the same flag after a time jump. These tasks share one
 * strand, which owns the timers, while mu_ guards the state other threads reach. Callbacks are
 * posted to the outer executor rather than called under mu_. Close sets closed_ before it wakes
 * the tasks, which then leave their loops.
 */
#include "nic/netmon/monitor.h"

#include "common/strings/strings.h"
#include "common/task/task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace quarl::netmon {

namespace asio = boost::asio;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing. Timers here are
// cancelled as a wake-up signal, so a cancelled wait has to come back as an ordinary result.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

bool IsLoopbackIP(const net::Address& a) {
  auto ip = a.IP();
  if (a.IsIPv4()) return ip[0] == 127;
  if (!a.IsIPv6()) return false;
  for (int i = 0; i < 15; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

bool IsLinkLocalUnicastIP(const net::Address& a) {
  auto ip = a.IP();
  if (a.IsIPv4()) return ip[0] == 169 && ip[1] == 254;
  if (!a.IsIPv6()) return false;
  // The mask keeps the top two bits of the second byte, which gives fe80::/10: febf:: matches
  // since 0xbf & 0xc0 is 0x80, while fec0:: does not since 0xc0 & 0xc0 is 0xc0.
  return ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80;
}

bool IsMulticastIP(const net::Address& a) {
  auto ip = a.IP();
  if (a.IsIPv4()) return (ip[0] & 0xf0) == 0xe0;
  if (!a.IsIPv6()) return false;
  return ip[0] == 0xff;
}

bool DebugNetlink() {
  // The environment is read once, on the first call, so setting the variable later in the process
  // has no effect.
  static const bool on = [] {
    const char* v = std::getenv("TS_DEBUG_NETLINK");
    if (v == nullptr) return false;
    std::string s(v);
    return s == "1" || s == "true" || s == "TRUE" || s == "True" || s == "t" || s == "T";
  }();
  return on;
}

// The major-equal comparison of two sorted prefix lists: the sets of prefixes other than
// link-local, loopback and multicast ones must match.
bool PrefixesMajorEqual(const std::vector<Prefix>& a, const std::vector<Prefix>& b) {
  auto skip = [](const std::vector<Prefix>& l, size_t i) {
    while (i < l.size() && (IsLinkLocalUnicastIP(l[i].addr) || IsLoopbackIP(l[i].addr) ||
                            IsMulticastIP(l[i].addr))) {
      ++i;
    }
    return i;
  };
  size_t i = 0, j = 0;
  for (;;) {
    i = skip(a, i);
    j = skip(b, j);
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    if (!(a[i] == b[j])) return false;
    ++i;
    ++j;
  }
}

std::string PrefixText(const std::optional<Prefix>& p) { return p ? p->String() : std::string(); }

// Attributes of a netlink message after its fixed part.
std::map<int, std::span<const uint8_t>> Attributes(const uint8_t* p, size_t len) {
  std::map<int, std::span<const uint8_t>> out;
  auto* rta = reinterpret_cast<const rtattr*>(p);
  int rem = static_cast<int>(len);
  // RTA_OK ends the walk at an attribute whose stated length does not fit in the bytes left, and
  // RTA_NEXT reduces rem as it advances. The attributes read before that point are kept.
  while (RTA_OK(rta, rem)) {
    // The spans point into the caller's buffer, so the map must not outlive the message. When a
    // type occurs twice, emplace keeps the first one.
    out.emplace(rta->rta_type, std::span<const uint8_t>(static_cast<const uint8_t*>(RTA_DATA(rta)),
                                                        RTA_PAYLOAD(rta)));
    rta = RTA_NEXT(rta, rem);
  }
  return out;
}

uint32_t U32Attr(const std::map<int, std::span<const uint8_t>>& a, int type) {
  auto it = a.find(type);
  // An absent or too short attribute reads as 0, so callers cannot tell it from a real value of 0.
  if (it == a.end() || it->second.size() < 4) return 0;
  uint32_t v;
  std::memcpy(&v, it->second.data(), 4);
  return v;
}

net::Address AddrAttr(const std::map<int, std::span<const uint8_t>>& a, int type) {
  auto it = a.find(type);
  if (it == a.end()) return {};
  return net::IPAddress(it->second);
}

std::optional<Prefix> PrefixAttr(const std::map<int, std::span<const uint8_t>>& a, int type,
                                 int family, int bits) {
  auto it = a.find(type);
  // Absent and malformed stay distinct: no attribute gives nullopt, as for a default route without
  // a destination, while an impossible length such as 40 bits for AF_INET gives an empty Prefix.
  if (it == a.end()) return std::nullopt;
  int width = family == AF_INET ? 32 : 128;
  if (bits > width) return Prefix{};  // invalid
  return Prefix{net::IPAddress(it->second), bits};
}

std::string_view TypeName(uint16_t t) {
  switch (t) {
    case RTM_NEWADDR:
      return "RTM_NEWADDR";
    case RTM_DELADDR:
      return "RTM_DELADDR";
    case RTM_NEWROUTE:
      return "RTM_NEWROUTE";
    case RTM_DELROUTE:
      return "RTM_DELROUTE";
    default:
      return "unknown";
  }
}

Message Kind(Message::Kind k) {
  Message m;
  m.kind = k;
  return m;
}

// The routing socket. Receive runs on the strand; Close posts there so the descriptor is only
// touched by one task at a time.
class NetlinkSource : public EventSource {
 public:
  NetlinkSource(const asio::any_io_executor& ex, int fd, LogFunc logf)
      : strand_(ex), desc_(strand_, fd), logf_(std::move(logf)) {}

  Error Close() override {
    if (closed_.exchange(true)) return {};
    // The handler holds a bare pointer, so the owner must keep the source alive until the strand
    // has run it. Closing the descriptor there ends a read that is still pending.
    asio::post(strand_, [this] {
      boost::system::error_code ec;
      desc_.close(ec);
    });
    return {};
  }

  bool IsInterestingInterface(std::string_view) const override { return true; }

  asio::awaitable<Result<Message>> Receive() override {
    // One read can deliver several netlink messages. They are queued and handed out one per call
    // in arrival order, and the socket is read again only when the queue is empty.
    if (buffered_.empty()) {
      if (closed_) co_return Err(errors::New("netlink socket closed"));
      std::vector<uint8_t> buf(1 << 16);
      auto [ec, n] = co_await desc_.async_read_some(asio::buffer(buf), kUseTuple);
      if (ec) co_return Err(errors::New(fmt::format("netlink read: {}", ec.message())));
      // An empty read waits a second before it reports an ignorable message, so a caller that
      // loops on Receive does not spin.
      if (n == 0) {
        clock::Timer t(strand_, std::chrono::seconds(1));
        co_await t.async_wait(kUseTuple);
        co_return Kind(Message::Kind::kIgnore);
      }
      auto* h = reinterpret_cast<const nlmsghdr*>(buf.data());
      int rem = static_cast<int>(n);
      while (NLMSG_OK(h, rem)) {
        auto* p = reinterpret_cast<const uint8_t*>(h);
        // Each message is copied with its header because buf goes away when this call returns,
        // while the queue lives on to later calls.
        buffered_.emplace_back(p, p + h->nlmsg_len);
        h = NLMSG_NEXT(h, rem);
      }
      // Bytes that hold no complete message leave the queue empty, and front() below needs at
      // least one element.
      if (buffered_.empty()) co_return Kind(Message::Kind::kIgnore);
    }
    auto raw = std::move(buffered_.front());
    buffered_.erase(buffered_.begin());
    co_return DecodeNetlink(raw, addr_cache_, logf_);
  }

 private:
  // Must stay declared before desc_, which is constructed from it.
  asio::any_io_executor strand_;
  asio::posix::stream_descriptor desc_;
  LogFunc logf_;
  std::atomic<bool> closed_{false};
  std::vector<std::vector<uint8_t>> buffered_;
  // Addresses seen per interface index, kept across calls so that DecodeNetlink can recognise a
  // repeated announcement.
  std::map<uint32_t, std::vector<net::Address>> addr_cache_;
};

// Stands in for the kernel socket by reporting an unspecified message after each interval.
// Ignore() is false for that kind, so each tick leads to a fresh snapshot and comparison.
class PollingSource : public EventSource {
 public:
  PollingSource(const asio::any_io_executor& ex, clock::Duration interval)
      : strand_(ex), timer_(strand_), interval_(interval) {}

  Error Close() override {
    if (stopped_.exchange(true)) return {};
    asio::post(strand_, [this] { timer_.cancel(); });
    return {};
  }
  bool IsInterestingInterface(std::string_view) const override { return true; }

  asio::awaitable<Result<Message>> Receive() override {
    if (stopped_) co_return Err(errors::New("stopped"));
    timer_.expires_after(interval_);
    co_await timer_.async_wait(kUseTuple);
    // The wait also ends when Close cancels the timer, and its result is not inspected, so the
    // flag is what separates a stop from an elapsed interval.
    if (stopped_) co_return Err(errors::New("stopped"));
    co_return Kind(Message::Kind::kUnspecified);
  }

 private:
  asio::any_io_executor strand_;
  clock::Timer timer_;
  clock::Duration interval_;
  std::atomic<bool> stopped_{false};
};

// Answers true only if all four variables are set and non-empty and the trimmed kernel version
// text matches exactly. If the version file cannot be opened, that is logged and counts as no.
bool InCloudRun(const LogFunc& logf) {
  for (const char* v : {"K_REVISION", "K_CONFIGURATION", "K_SERVICE", "PORT"}) {
    const char* s = std::getenv(v);
    if (s == nullptr || *s == 0) return false;
  }
  std::ifstream f("/proc/version");
  if (!f) {
    logf(fmt::format("Failed to read /proc/version: {}", std::strerror(errno)));
    return false;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  std::string v = ss.str();
  auto b = v.find_first_not_of(" \t\r\n");
  auto e = v.find_last_not_of(" \t\r\n");
  // The length is inclusive of both ends: for " abc\n" b is 1 and e is 3, so 3 characters are
  // kept. Text of whitespace alone has no first position and becomes empty.
  v = b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
  return v == "Linux version 4.4.0 #1 SMP Sun Jan 10 15:06:54 PST 2016";
}

}  // namespace

bool InOverlayRange(const net::Address& ip) {
  auto b = ip.IP();
  if (ip.IsIPv4()) {
    bool cgnat = b[0] == 100 && (b[1] & 0xc0) == 64;
    bool excluded = b[0] == 100 && b[1] == 115 && (b[2] & 0xfe) == 92;
    return cgnat && !excluded;
  }
  if (ip.IsIPv6()) {
    static constexpr std::array<uint8_t, 6> kULA = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
    // Comparing the first six bytes is the /48 test; the remaining ten may hold anything.
    return std::equal(kULA.begin(), kULA.end(), b.begin());
  }
  return false;
}

bool Message::Ignore() const {
  switch (kind) {
    // Not ignoring the unspecified kind makes it the general "something may have changed" signal,
    // used for poll ticks, deleted routes and messages that could not be parsed.
    case Kind::kUnspecified:
      return false;
    case Kind::kIgnore:
    // Pump hands rule deletions to their own callbacks before it asks this, so they never request
    // an evaluation.
    case Kind::kRuleDeleted:
      return true;
    case Kind::kNewAddr:
      return InOverlayRange(addr);
    case Kind::kNewRoute:
      // A route without a destination is judged by its table alone, so a new default route in
      // another table counts as a possible change.
      return table == 52 || (dst && InOverlayRange(dst->addr));
  }
  return false;
}

Message DecodeNetlink(std::span<const uint8_t> msg,
                      std::map<uint32_t, std::vector<net::Address>>& addr_cache,
                      const LogFunc& logf) {
  // Input that cannot be decoded becomes kUnspecified rather than kIgnore, here and in the address
  // and route cases below. The cost is one extra evaluation, whereas ignoring it could miss a
  // change.
  if (msg.size() < sizeof(nlmsghdr)) return Kind(Message::Kind::kUnspecified);
  nlmsghdr h;
  std::memcpy(&h, msg.data(), sizeof h);
  const uint8_t* body = msg.data() + NLMSG_HDRLEN;
  size_t body_len = msg.size() - std::min<size_t>(msg.size(), NLMSG_HDRLEN);
  bool debug = DebugNetlink();
  switch (h.nlmsg_type) {
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      if (body_len < sizeof(ifaddrmsg)) {
        logf(fmt::format("failed to parse type {}: short address message", h.nlmsg_type));
        return Kind(Message::Kind::kUnspecified);
      }
      ifaddrmsg ifa;
      std::memcpy(&ifa, body, sizeof ifa);
      size_t fixed = NLMSG_ALIGN(sizeof(ifaddrmsg));
      // Both min calls keep the unsigned subtraction from wrapping if the aligned header were
      // longer than the body. With a body of exactly 8 bytes nothing is left over and the
      // attribute map is empty.
      auto attrs =
          Attributes(body + std::min(fixed, body_len), body_len - std::min(fixed, body_len));
      net::Address addr = AddrAttr(attrs, IFA_ADDRESS);
      if (debug) {
        std::string label;
        if (auto it = attrs.find(IFA_LABEL); it != attrs.end()) {
          label.assign(reinterpret_cast<const char*>(it->second.data()), it->second.size());
          // Reassigning from c_str() cuts the label at its first NUL, since the attribute payload
          // includes the terminator.
          label = label.c_str();
        }
        if (label.empty()) {
          char name[IF_NAMESIZE] = {};
          if (if_indextoname(ifa.ifa_index, name) != nullptr) label = name;
        }
        logf(fmt::format("{}: {}({}) {} / {}", TypeName(h.nlmsg_type), label, ifa.ifa_index,
                         addr.String(), AddrAttr(attrs, IFA_LOCAL).String()));
      }
      auto& set = addr_cache[ifa.ifa_index];
      auto it = std::find(set.begin(), set.end(), addr);
      if (h.nlmsg_type == RTM_NEWADDR) {
        // An address already cached for this interface was announced before and nothing about its
        // presence changed, so no evaluation is needed.
        if (it != set.end()) {
          if (debug) logf(fmt::format("ignored duplicate RTM_NEWADDR for {}", addr.String()));
          return Kind(Message::Kind::kIgnore);
        }
        set.push_back(addr);
      } else {
        // A deletion is reported even when the address was never cached, for example because it
        // existed before the source was opened. The next line drops the empty entry, including one
        // that the lookup above has just created.
        if (it != set.end()) set.erase(it);
        if (set.empty()) addr_cache.erase(ifa.ifa_index);
      }
      // Additions and deletions share this kind, and del tells them apart. Ignore() therefore
      // filters overlay addresses in both directions.
      Message m = Kind(Message::Kind::kNewAddr);
      m.del = h.nlmsg_type == RTM_DELADDR;
      m.addr = addr;
      m.if_index = ifa.ifa_index;
      if (debug) {
        logf(fmt::format("{{Delete:{} Addr:{} IfIndex:{}}}", m.del, m.addr.String(), m.if_index));
      }
      return m;
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      if (body_len < sizeof(rtmsg)) {
        logf(fmt::format("{}: failed to parse: short route message", TypeName(h.nlmsg_type)));
        return Kind(Message::Kind::kUnspecified);
      }
      rtmsg rt;
      std::memcpy(&rt, body, sizeof rt);
      size_t fixed = NLMSG_ALIGN(sizeof(rtmsg));
      auto attrs =
          Attributes(body + std::min(fixed, body_len), body_len - std::min(fixed, body_len));
      auto src = PrefixAttr(attrs, RTA_SRC, rt.rtm_family, rt.rtm_src_len);
      auto dst = PrefixAttr(attrs, RTA_DST, rt.rtm_family, rt.rtm_dst_len);
      net::Address gw = AddrAttr(attrs, RTA_GATEWAY);
      uint32_t table_attr = U32Attr(attrs, RTA_TABLE);
      uint32_t outif = U32Attr(attrs, RTA_OIF);
      // New multicast and link-local routes in tables 254 and 255 (main and local) are dropped, in
      // line with PrefixesMajorEqual, which disregards such prefixes too. Deletions are not
      // filtered here.
      if (h.nlmsg_type == RTM_NEWROUTE && (table_attr == 254 || table_attr == 255) && dst &&
          (IsMulticastIP(dst->addr) || IsLinkLocalUnicastIP(dst->addr))) {
        if (debug) logf(fmt::format("{} ignored", TypeName(h.nlmsg_type)));
        return Kind(Message::Kind::kIgnore);
      }
      // True for a route to one host, /32 for IPv4 or /128 for IPv6. Such routes in table 52 are
      // left out of the log line below but are still reported to the caller.
      bool single = dst && dst->addr.IsIP() && dst->bits == (dst->addr.IsIPv4() ? 32 : 128);
      if (!(rt.rtm_table == 52 && single)) {
        bool overlay = dst && InOverlayRange(dst->addr);
        logf(fmt::format("{}: {}src={}, dst={}, gw={}, outif={}, table={}", TypeName(h.nlmsg_type),
                         overlay ? "[v1] " : "", PrefixText(src), PrefixText(dst), gw.String(),
                         outif, table_attr));
      }
      // A deleted route is passed on without its details, so the table and overlay tests in
      // Ignore() do not apply and it does request an evaluation.
      if (h.nlmsg_type == RTM_DELROUTE) return Kind(Message::Kind::kUnspecified);
      Message m = Kind(Message::Kind::kNewRoute);
      m.src = src;
      m.dst = dst;
      m.gateway = gw;
      m.table = rt.rtm_table;
      if (debug) {
        logf(fmt::format("{{Src:{} Dst:{} Gateway:{} Table:{}}}", PrefixText(src), PrefixText(dst),
                         gw.String(), m.table));
      }
      return m;
    }
    case RTM_NEWRULE:
      return Kind(Message::Kind::kIgnore);
    case RTM_DELRULE: {
      // The kind is fixed before parsing, so a truncated message still reaches the rule callbacks,
      // with table and priority both 0.
      Message m = Kind(Message::Kind::kRuleDeleted);
      if (body_len < sizeof(rtmsg)) {
        logf("ip rule deleted; failed to parse netlink message: short rule message");
        return m;
      }
      // Rule messages start with fib_rule_hdr, which has the same size as rtmsg and keeps the
      // table at the same offset, so rtmsg can be used to read it.
      rtmsg rt;
      std::memcpy(&rt, body, sizeof rt);
      size_t fixed = NLMSG_ALIGN(sizeof(rtmsg));
      auto attrs =
          Attributes(body + std::min(fixed, body_len), body_len - std::min(fixed, body_len));
      m.table = rt.rtm_table;
      m.priority = U32Attr(attrs, FRA_PRIORITY);
      logf(fmt::format("ip rule deleted: {{Table:{} Priority:{}}}", m.table, m.priority));
      return m;
    }
    case RTM_NEWLINK:
    case RTM_DELLINK:
      return Kind(Message::Kind::kUnspecified);
    default: {
      std::string payload(reinterpret_cast<const char*>(body), body_len);
      logf(fmt::format("unhandled netlink msg type {{Len:{} Type:{} Flags:{} Seq:{} Pid:{}}}, {}",
                       h.nlmsg_len, h.nlmsg_type, h.nlmsg_flags, h.nlmsg_seq, h.nlmsg_pid,
                       strings::Quote(payload)));
      return Kind(Message::Kind::kUnspecified);
    }
  }
}

Result<std::unique_ptr<EventSource>> NewNetlinkSource(const asio::any_io_executor& ex,
                                                      LogFunc logf) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return Err(errors::New(fmt::format("netlink socket: {}", std::strerror(errno))));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  // Only messages of these groups are delivered. The bits are 0x10, 0x100, 0x40, 0x400 and 0x80,
  // which add up to the 0x5D0 asserted below.
  sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE |
                 RTMGRP_IPV4_RULE;
  static_assert((RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE |
                 RTMGRP_IPV4_RULE) == 0x5D0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first because close() may overwrite errno before the message is built.
    int e = errno;
    ::close(fd);
    return Err(errors::New(fmt::format("netlink bind: {}", std::strerror(e))));
  }
  return std::unique_ptr<EventSource>(new NetlinkSource(ex, fd, std::move(logf)));
}

std::unique_ptr<EventSource> NewPollingSource(const asio::any_io_executor& ex, LogFunc,
                                              clock::Duration interval) {
  return std::make_unique<PollingSource>(ex, interval);
}

std::unique_ptr<EventSource> NewOSSource(const asio::any_io_executor& ex, LogFunc logf) {
  // logf is passed as a copy because the fallback below still needs it.
  auto nl = NewNetlinkSource(ex, logf);
  if (nl) return std::move(*nl);
  logf("monitor_linux: AF_NETLINK RTMGRP failed, falling back to polling");
  clock::Duration interval = std::chrono::seconds(10);
  if (InCloudRun(logf)) {
    logf("monitor polling: Cloud Run detected, reduce polling interval to 24h");
    interval = std::chrono::hours(24);
  }
  return NewPollingSource(ex, logf, interval);
}

// ---- Monitor ----

Monitor::Monitor(const asio::any_io_executor& ex, LogFunc logf, Hooks hooks, bool is_static)
    : logf_(std::move(logf)),
      hooks_(std::move(hooks)),
      ex_(ex),
      strand_(asio::make_strand(ex)),
      static_(is_static),
      wake_(strand_),
      pause_(strand_),
      retry_(strand_),
      wall_timer_(strand_) {}

Monitor::~Monitor() = default;

Result<std::shared_ptr<Monitor>> Monitor::New(const asio::any_io_executor& ex, LogFunc logf,
                                              Hooks hooks) {
  // The wrapper accepts an empty logf, so the monitor's tasks can call logf_ without testing it.
  LogFunc prefixed = [logf = std::move(logf)](std::string_view line) {
    if (logf) logf(fmt::format("monitor: {}", line));
  };
  std::shared_ptr<Monitor> m(new Monitor(ex, prefixed, std::move(hooks), false));
  // Sets the baseline for jump detection, so the first check measures the time since creation.
  m->last_wall_ = m->hooks_.wall_now();
  auto s = m->hooks_.get_state();
  // Returning here, before the source is created, means a failed first snapshot leaves no socket
  // open.
  if (!s) return Err(s.error());
  m->if_state_ = std::make_shared<const State>(std::move(*s));
  // The source gets the monitor's own strand, so its posted closing work and the Pump task that
  // calls Receive never run at the same time.
  m->om_ = m->hooks_.new_source(m->strand_, prefixed);
  return m;
}

std::shared_ptr<Monitor> Monitor::NewStatic(Hooks hooks) {
  // A static monitor runs nothing; its executor is a private, never-run context's.
  static asio::io_context unused;
  // logf_ stays empty here, and calling an empty std::function throws. Start, Offer and
  // GatewayAndSelfIP return early for a static monitor, which keeps it away from the code that
  // logs.
  std::shared_ptr<Monitor> m(new Monitor(unused.get_executor(), {}, std::move(hooks), true));
  if (auto s = m->hooks_.get_state()) m->if_state_ = std::make_shared<const State>(std::move(*s));
  return m;
}

std::shared_ptr<const State> Monitor::InterfaceState() const {
  std::lock_guard lock(mu_);
  return if_state_;
}

// Written without a lock, while the debounce task reads the name in IsMajorChangeFrom; hence it
// has to be set before Start.
void Monitor::SetTailscaleInterfaceName(std::string name) { ts_if_name_ = std::move(name); }

std::function<void()> Monitor::RegisterChangeCallback(ChangeFunc cb) {
  if (static_) return [] {};
  std::lock_guard lock(mu_);
  uint64_t h = ++next_handle_;
  cbs_.emplace(h, std::move(cb));
  // The weak pointer means that holding this function does not keep the monitor alive, and calling
  // it after the monitor is gone does nothing. Handles are not reused, so a second call removes
  // nobody else's registration. A call already posted with its own copy of the callback can still
  // run.
  return [w = weak_from_this(), h] {
    if (auto m = w.lock()) {
      std::lock_guard lock(m->mu_);
      m->cbs_.erase(h);
    }
  };
}

std::function<void()> Monitor::RegisterRuleDeleteCallback(RuleDeleteCallback cb) {
  if (static_) return [] {};
  std::lock_guard lock(mu_);
  uint64_t h = ++next_handle_;
  rule_del_cbs_.emplace(h, std::move(cb));
  return [w = weak_from_this(), h] {
    if (auto m = w.lock()) {
      std::lock_guard lock(m->mu_);
      m->rule_del_cbs_.erase(h);
    }
  };
}

void Monitor::Start() {
  if (static_) return;
  std::lock_guard lock(mu_);
  if (started_ || closed_) return;
  started_ = true;
  auto self = shared_from_this();
  // Counted before the tasks are spawned, and each task takes itself off through TaskEnded when
  // its loop ends. Without an event source only the wall-clock task runs.
  running_tasks_ += om_ ? 3 : 1;
  task::Spawn(
      strand_, [self] { return self->WallLoop(); }, "netmon wall clock");
  if (om_) {
    task::Spawn(
        strand_, [self] { return self->Pump(); }, "netmon pump");
    task::Spawn(
        strand_, [self] { return self->Debounce(); }, "netmon debounce");
  }
}

Error Monitor::Close() {
  if (static_) return {};
  Error err;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    // Set before anything is woken, because a task that wakes looks at this flag to tell a
    // shutdown from an ordinary event. A later Start or a second Close then does nothing.
    closed_ = true;
    if (om_) err = om_->Close();
  }
  // The timers belong to the strand; cancelling there wakes whatever task waits on them. The
  // source posted its own closing to the same strand first, and this post keeps the monitor, and
  // with it the source, alive until that has run.
  asio::post(strand_, [self = shared_from_this()] {
    self->wake_.cancel();
    self->pause_.cancel();
    self->retry_.cancel();
    self->wall_timer_.cancel();
  });
  return err;
}

int Monitor::RunningTasks() const {
  std::lock_guard lock(mu_);
  return running_tasks_;
}

void Monitor::TaskEnded() {
  std::lock_guard lock(mu_);
  --running_tasks_;
}

void Monitor::Offer(bool force) {
  if (static_) return;
  {
    std::lock_guard lock(mu_);
    // This tests whether a flag is waiting, not its value, so a pending false also holds the
    // single slot.
    if (closed_ || pending_) return;
    pending_ = force;
  }
  asio::post(strand_, [self = shared_from_this()] { self->wake_.cancel(); });
}

void Monitor::InjectEvent() { Offer(true); }
void Monitor::Poll() { Offer(false); }

asio::awaitable<void> Monitor::Pump() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) break;
    }
    auto msg = co_await om_->Receive();
    if (!msg) {
      {
        std::lock_guard lock(mu_);
        // Closing the source makes Receive fail too, so the flag is checked again before the
        // failure is logged and retried.
        if (closed_) break;
      }
      logf_(fmt::format("error from link monitor: {}", msg.error().Message()));
      retry_.expires_after(kErrorRetry);
      co_await retry_.async_wait(kUseTuple);
      continue;
    }
    if (msg->kind == Message::Kind::kRuleDeleted) {
      std::lock_guard lock(mu_);
      for (auto& [h, cb] : rule_del_cbs_) {
        // Posted rather than called because mu_ is held and is not recursive: a callback that used
        // the monitor's locking methods would deadlock. The values are copied since msg ends with
        // this iteration.
        asio::post(ex_, [cb = cb, t = msg->table, p = msg->priority] { cb(t, p); });
      }
      continue;
    }
    if (msg->Ignore()) continue;
    Poll();
  }
  TaskEnded();
}

asio::awaitable<void> Monitor::Debounce() {
  for (;;) {
    std::optional<bool> flag;
    {
      std::lock_guard lock(mu_);
      if (closed_) break;
      // Takes the request and empties the slot in one step, so an event that arrives during the
      // snapshot below leaves a new flag and gets its own evaluation.
      flag.swap(pending_);
    }
    if (!flag) {
      // Offers post a cancel of this wait to the strand, so none falls between the check above
      // and the wait.
      wake_.expires_at(clock::TimePoint::max());
      co_await wake_.async_wait(kUseTuple);
      continue;
    }
    // Runs without mu_ held, so a slow snapshot does not block callers of InterfaceState and the
    // other locking methods.
    auto s = hooks_.get_state();
    if (!s) {
      logf_(fmt::format("interfaces.State: {}", s.error().Message()));
    } else {
      HandlePotentialChange(std::make_shared<const State>(std::move(*s)), *flag);
    }
    // The pause follows the evaluation, so a lone event is handled at once. If more arrive 50, 100
    // and 200 ms into the pause, they share one flag and cause a single evaluation when the 250 ms
    // are over.
    pause_.expires_after(kDebounce);
    co_await pause_.async_wait(kUseTuple);
  }
  TaskEnded();
}

asio::awaitable<void> Monitor::WallLoop() {
  for (;;) {
    wall_timer_.expires_after(kWallCheckInterval);
    co_await wall_timer_.async_wait(kUseTuple);
    bool jumped;
    {
      std::lock_guard lock(mu_);
      if (closed_) break;
      jumped = CheckWallTimeAdvanceLocked();
    }
    // Called after the lock is released, since Offer takes mu_ itself.
    if (jumped) InjectEvent();
  }
  TaskEnded();
}

// Needs mu_ held. The result is sticky: once a jump is seen it stays true until
// HandlePotentialChange reports it, so if the snapshot fails, the next wall check requests another
// evaluation.
bool Monitor::CheckWallTimeAdvanceLocked() {
  auto now = hooks_.wall_now();
  // The threshold is one and a half check intervals. A normal check sees about 15 s, below 22.5 s,
  // while ten minutes of sleep show up as over 600 s. A clock set back gives a negative difference
  // and is no jump.
  if (now - last_wall_ > kWallJumpThreshold) time_jumped_ = true;
  last_wall_ = now;
  return time_jumped_;
}

void Monitor::HandlePotentialChange(std::shared_ptr<const State> s, bool force) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  auto old = if_state_;
  bool jumped = CheckWallTimeAdvanceLocked();
  if (!jumped && !force && Equal(old.get(), s.get())) return;
  ChangeDelta d;
  d.monitor = this;
  d.old_state = old;
  d.new_state = s;
  d.time_jumped = jumped;
  d.major = IsMajorChangeFrom(old.get(), s.get());
  if (d.major) {
    gw_valid_ = false;
    // Only a major change replaces the stored snapshot, so later snapshots are still compared with
    // the last one accepted here. The cached gateway is dropped together with it.
    if_state_ = s;
    if (old && s && old->String() == s->String()) {
      logf_(fmt::format("[unexpected] network state changed, but stringification didn't: {}",
                        s->String()));
      logf_(fmt::format("[unexpected] old: {}", JsonSummary(*old)));
      logf_(fmt::format("[unexpected] new: {}", JsonSummary(*s)));
    }
  }
  if (jumped) {
    time_jumped_ = false;
    if (!d.major) {
      logf_("time jumped (probably wake from sleep); synthesizing major change event");
      // Raised after the block above, so it marks the delta for the callbacks without replacing
      // the snapshot.
      d.major = true;
    }
  }
  // The callbacks hold the monitor through the delta, so they keep it alive while they run.
  for (auto& [h, cb] : cbs_) {
    asio::post(ex_, [cb = cb, d, self = shared_from_this()] { cb(d); });
  }
}

bool Monitor::IsInteresting(std::string_view name) const {
  return !om_ || om_->IsInterestingInterface(name);
}

bool Monitor::IsMajorChangeFrom(const State* s1, const State* s2) const {
  if (s1 == nullptr && s2 == nullptr) return false;
  if (s1 == nullptr || s2 == nullptr) return true;
  if (s1->have_v6 != s2->have_v6 || s1->have_v4 != s2->have_v4 ||
      s1->is_expensive != s2->is_expensive ||
      s1->default_route_interface != s2->default_route_interface ||
      s1->http_proxy != s2->http_proxy || s1->pac != s2->pac) {
    return true;
  }
  auto one_way = [&](const State& a, const State& b) {
    // Visits the interfaces of a alone, so one that exists only in b goes unnoticed in this
    // direction. With {eth0} against {eth0, wlan0}, the first call finds nothing and the reversed
    // call finds wlan0 missing.
    for (const auto& [name, iface] : a.interface) {
      if (name == ts_if_name_ || !IsInteresting(name)) continue;
      auto bi = b.interface.find(name);
      auto bips = b.interface_ips.find(name);
      if (bi == b.interface.end() || bips == b.interface_ips.end()) return true;
      if (!iface.Equal(bi->second)) return true;
      auto aips = a.interface_ips.find(name);
      static const std::vector<Prefix> kNone;
      if (!PrefixesMajorEqual(aips == a.interface_ips.end() ? kNone : aips->second, bips->second)) {
        return true;
      }
    }
    return false;
  };
  return one_way(*s1, *s2) || one_way(*s2, *s1);
}

Monitor::GatewaySelf Monitor::GatewayAndSelfIP() {
  if (static_) return {};
  std::lock_guard lock(mu_);
  if (gw_valid_) return {gw_, gw_self_, true};
  // The lookup runs with mu_ held, so the hook must not call the monitor's locking methods.
  HomeRouter r = hooks_.home_router();
  // A failed lookup is not cached, so the next call tries again.
  if (!r.ok) return {};
  // The old values survive when the cache is invalidated, so a repeated lookup with the same
  // answer logs nothing.
  if (!(r.gateway == gw_) || !(r.self == gw_self_)) {
    logf_(fmt::format("gateway and self IP changed: gw={} self={}", r.gateway.String(),
                      r.self.String()));
  }
  gw_ = r.gateway;
  gw_self_ = r.self;
  gw_valid_ = true;
  return {gw_, gw_self_, true};
}

}  // namespace quarl::netmon
