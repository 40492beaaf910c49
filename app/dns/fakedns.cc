/*
 * Gives made-up addresses from configured CIDR ranges to domain names and turns such an address
 * back into its domain, so A and AAAA queries are answered without asking a server. NewPools
 * parses, masks and compares the ranges, then builds a Pool for each distinct one. Answer takes
 * the query's first question and tries the pools in configuration order until one yields an
 * address. Inside a pool, addresses of both families are handled as 128-bit integers, and one LRU
 * map holds the pairs that both directions look up.
 */
#include "app/dns/fakedns.h"

#include <charconv>
#include <cstring>

#include "common/log/log.h"

namespace quarl::dns {

namespace {

using U128 = unsigned __int128;

struct Cidr {
  bool v4 = false;
  U128 ip = 0;  // the address as written
  int prefix = 0;
};

int Width(bool v4) { return v4 ? 32 : 128; }

U128 FromBytes(std::span<const uint8_t> b) {
  U128 v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

// An IPv4 /24 leaves 8 host bits, giving 255. Shifting by all 128 bits would be undefined, so ::/0
// has its own branch.
U128 HostMask(bool v4, int prefix) {
  int host = Width(v4) - prefix;
  if (host == 0) return 0;
  if (host >= 128) return ~U128(0);
  return (U128(1) << host) - 1;
}

Result<Cidr> ParseCidr(std::string_view text) {
  auto bad = [&] { return Err(errors::New("invalid CIDR address: " + std::string(text))); };
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  std::string_view ip_text = text.substr(0, slash);
  std::string_view prefix_text = text.substr(slash + 1);
  if (ip_text.empty() || ip_text.find_first_of("[]% \t") != std::string_view::npos) return bad();
  net::Address ip = net::ParseIPFromString(ip_text);
  if (!ip.IsIP()) return bad();
  if (prefix_text.empty() || prefix_text.size() > 3) return bad();
  int prefix = 0;
  auto [end, ec] =
      std::from_chars(prefix_text.data(), prefix_text.data() + prefix_text.size(), prefix);
  if (ec != std::errc() || end != prefix_text.data() + prefix_text.size()) return bad();
  Cidr c;
  c.v4 = ip.IsIPv4();
  // from_chars accepts a minus sign, so "-1" gets this far. Past this check the host bit count
  // cannot be negative, which HostMask's shift relies on.
  if (prefix < 0 || prefix > Width(c.v4)) return bad();
  c.ip = FromBytes(ip.IP());
  c.prefix = prefix;
  return c;
}

U128 NetworkOf(const Cidr& c) { return c.ip & ~HostMask(c.v4, c.prefix); }

net::Address AddressOf(bool v4, U128 v) {
  if (v4) {
    std::array<uint8_t, 4> b;
    for (int i = 3; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
    return net::Address::IPv4(b);
  }
  std::array<uint8_t, 16> b;
  for (int i = 15; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
  return net::Address::IPv6(b);
}

// The IPv6 text loses its first and last character, which relies on String() putting brackets
// around it. NewPools compares these texts to find duplicates, so `network` must be masked
// already.
std::string CidrText(bool v4, U128 network, int prefix) {
  net::Address a = AddressOf(v4, network);
  std::string s = v4 ? a.String() : std::string(a.String(), 1, a.String().size() - 2);
  return s + "/" + std::to_string(prefix);
}

// `network` must have its host bits clear. Ranges of different families never contain each other,
// whatever their numbers.
bool Contains(bool v4, U128 network, int prefix, bool other_v4, U128 ip) {
  return v4 == other_v4 && (ip & ~HostMask(v4, prefix)) == network;
}

// The raw 4 or 16 bytes serve as the map's value, and their count is enough to rebuild the address
// and its family later.
std::string KeyOf(const net::Address& ip) {
  auto b = ip.IP();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

Result<std::unique_ptr<Pool>> Pool::New(std::string_view cidr, uint32_t lru_size) {
  auto c = ParseCidr(cidr);
  if (!c)
    return Err(errors::Wrap("unable to parse CIDR for Fake DNS IP assignment, {}", c.error()));
  // The configuration field is 32 bits wide but the pool's memory is sized by a 16-bit count;
  // refusing beats silently truncating the size.
  if (lru_size > 65535) {
    return Err(errors::New("LRU size " + std::to_string(lru_size) + " is bigger than 65535"));
  }
  // A /24 has 8 host bits: 255 entries pass, 256 are refused, so a full map still leaves an
  // address free. From 32 host bits on the test is skipped, since 65535 cannot reach 2^32.
  int host_bits = Width(c->v4) - c->prefix;
  // log2(size) >= host bits, that is size >= 2^host bits (size 0 always fits).
  if (lru_size > 0 && host_bits < 32 && lru_size >= (uint64_t{1} << host_bits)) {
    return Err(errors::New("LRU size is bigger than subnet size"));
  }
  return std::unique_ptr<Pool>(new Pool(c->v4, NetworkOf(*c), c->prefix, c->ip, lru_size));
}

bool Pool::InRange(U128 v) const noexcept {
  return (v & ~HostMask(is_v4_pool_, prefix_)) == network_;
}

net::Address Pool::ToAddress(U128 v) const { return AddressOf(is_v4_pool_, v); }

std::optional<U128> Pool::ToNumber(const net::Address& ip) const {
  if (!ip.IsIP()) return std::nullopt;
  // A mapped IPv4 address is the IPv4 address.
  net::Address plain = net::IPAddress(ip.IP());
  if (plain.IsIPv4() != is_v4_pool_) return std::nullopt;
  return FromBytes(plain.IP());
}

// Returns nothing only when the family differs from the pool's. The lock spans lookup, cursor and
// insertion, so two callers asking for one new domain cannot be given two addresses.
std::optional<net::Address> Pool::GetFakeIPForDomain(const std::string& domain, bool ipv4) {
  if (ipv4 != is_v4_pool_) return std::nullopt;
  std::lock_guard lock(mu_);
  if (auto held = domain_to_ip_.Get(domain)) {
    return net::IPAddress(std::span(reinterpret_cast<const uint8_t*>(held->data()), held->size()));
  }
  // The LRU size is below the range's size, so a free address turns up within size + 1 steps.
  for (;;) {
    // The cursor moves on before the candidate is checked, so a retry and the next call both start
    // at the following address.
    U128 candidate = next_ip_;
    if (is_v4_pool_) {
      next_ip_ = (next_ip_ + 1) & 0xffffffffu;
    } else {
      next_ip_ = next_ip_ + 1;
    }
    if (!InRange(next_ip_)) next_ip_ = network_;
    net::Address addr = ToAddress(candidate);
    std::string key = KeyOf(addr);
    // Another domain still holds this address; handing it out again would make the way back
    // ambiguous.
    if (domain_to_ip_.GetKeyFromValue(key)) continue;
    domain_to_ip_.Put(domain, std::move(key));
    return addr;
  }
}

std::string Pool::GetDomainFromFakeIP(const net::Address& ip) {
  auto n = ToNumber(ip);
  if (!n || !InRange(*n)) return {};
  // The key is built from the normalised number, so a mapped IPv4 address finds the entry stored
  // under its 4 bytes.
  auto domain = domain_to_ip_.GetKeyFromValue(KeyOf(ToAddress(*n)));
  return domain ? *domain : std::string();
}

// Tests the range only; the address need not have been given to a domain.
bool Pool::IsIPInIPPool(const net::Address& ip) const {
  auto n = ToNumber(ip);
  return n && InRange(*n);
}

std::string Pool::Network() const { return CidrText(is_v4_pool_, network_, prefix_); }

std::optional<net::Address> Pools::GetFakeIPv4(const std::string& domain) {
  // A pool of the right family always yields an address, so the first IPv4 pool serves all IPv4
  // requests. The IPv6 walk below works alike.
  for (auto& p : pools_) {
    if (auto ip = p->GetFakeIPForDomain(domain, true)) {
      log::Debug("fake ip 4", log::F("domain", domain), log::F("ip", *ip));
      return ip;
    }
  }
  return std::nullopt;
}

std::optional<net::Address> Pools::GetFakeIPv6(const std::string& domain) {
  for (auto& p : pools_) {
    if (auto ip = p->GetFakeIPForDomain(domain, false)) {
      log::Debug("fake ip 6", log::F("domain", domain), log::F("ip", *ip));
      return ip;
    }
  }
  return std::nullopt;
}

bool Pools::IsIPInIPPool(const net::Address& ip) const {
  for (const auto& p : pools_) {
    if (p->IsIPInIPPool(ip)) return true;
  }
  return false;
}

std::string Pools::GetDomainFromFakeDNS(const net::Address& ip) const {
  for (const auto& p : pools_) {
    std::string d = p->GetDomainFromFakeIP(ip);
    if (!d.empty()) return d;
  }
  return {};
}

// The first bad entry fails the whole build. A repeated range is skipped, so the size given with
// its first appearance stands.
Result<std::shared_ptr<Pools>> NewPools(const std::vector<PoolConfig>& configs) {
  struct Built {
    Cidr cidr;
    std::string text;
  };
  std::vector<Built> built;
  std::vector<std::unique_ptr<Pool>> pools;
  for (const auto& cfg : configs) {
    auto c = ParseCidr(cfg.cidr);
    if (!c) return Err(errors::Wrap("cannot parseCIDR, {}", c.error()));
    U128 network = NetworkOf(*c);
    std::string text = CidrText(c->v4, network, c->prefix);
    bool duplicate = false;
    for (const auto& b : built) {
      if (b.text == text) {
        duplicate = true;
        break;
      }
      U128 old_network = NetworkOf(b.cidr);
      if (Contains(b.cidr.v4, old_network, b.cidr.prefix, c->v4, network) ||
          Contains(c->v4, network, c->prefix, b.cidr.v4, old_network)) {
        return Err(errors::New("Trying to add ip pool " + text +
                               " that overlaps with existing ip pool " + b.text));
      }
    }
    if (duplicate) continue;
    auto pool = Pool::New(cfg.cidr, cfg.lru_size);
    if (!pool) return Err(errors::Wrap("cannot create a pool, {}", pool.error()));
    built.push_back({*c, std::move(text)});
    pools.push_back(std::move(*pool));
  }
  return std::make_shared<Pools>(std::move(pools));
}

Result<dnsmsg::Message> FakeDns::Answer(const dnsmsg::Message& query) {
  dnsmsg::Message reply = EmptyReply(query);
  if (query.questions.empty()) {
    return Err(errors::New("only A and AAAA queries are supported"));
  }
  const dnsmsg::Question& q = query.questions.front();
  if (q.type != dnsmsg::kTypeA && q.type != dnsmsg::kTypeAAAA) {
    return Err(errors::New("only A and AAAA queries are supported"));
  }
  std::string domain = q.name;
  // The pools store "a.test" for the question "a.test.", so a reverse lookup gives the name
  // without its final dot. The root name "." stays whole.
  if (domain.size() > 1 && domain.back() == '.') domain.pop_back();
  bool v4 = q.type == dnsmsg::kTypeA;
  auto ip = v4 ? pools_->GetFakeIPv4(domain) : pools_->GetFakeIPv6(domain);
  // With no pool of the asked family the reply is a valid one without answers, not an error.
  if (!ip) return reply;
  log::Debug("fake dns", log::F("domain", domain), log::F("ip", *ip));
  dnsmsg::RR rr;
  rr.name = q.name;
  rr.type = q.type;
  rr.rrclass = dnsmsg::kClassINET;
  rr.ttl = 5;
  if (v4) {
    dnsmsg::A a;
    // Exactly 4 bytes are there, because only an IPv4 pool can have answered; likewise 16 in the
    // other branch.
    std::memcpy(a.ip.data(), ip->IP().data(), 4);
    rr.data = a;
  } else {
    dnsmsg::AAAA a;
    std::memcpy(a.ip.data(), ip->IP().data(), 16);
    rr.data = a;
  }
  reply.answers.push_back(std::move(rr));
  return reply;
}

// Context and transport flag are ignored, and nothing here suspends.
boost::asio::awaitable<Result<dnsmsg::Message>> FakeDns::HandleQuery(Context, dnsmsg::Message query,
                                                                     bool) {
  co_return Answer(query);
}

}  // namespace quarl::dns
