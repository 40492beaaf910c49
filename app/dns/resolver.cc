#include "app/dns/resolver.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <utility>
#include <variant>

#include "app/dns/stagger.h"
#include "common/context/wait.h"
#include "common/log/log.h"
#include "common/rand/rand.h"
#include "common/task/task.h"

namespace quarl::dns {

namespace asio = boost::asio;

const Error& ErrAllDnsServersFailed() {
  static const Error e = errors::New("all dns servers failed");
  return e;
}

struct DnsServerToResolver::Shared {
  std::vector<DnsServerPtr> servers;
  clock::Duration interval;
};

namespace {

using SharedPtr = std::shared_ptr<const DnsServerToResolver::Shared>;

enum class Kind { kIPv4, kIPv6, kECH };

struct Answer {
  i::IPList ips;
  std::vector<uint8_t> ech;
  bool Empty() const { return ips.empty() && ech.empty(); }
};

// What one look-up has asked so far, across the CNAME tails it followed.
struct Follow {
  std::mutex mu;
  int follows = 0;
  std::set<std::string> asked;  // absolute, lower case
};

std::string Absolute(std::string name) {
  if (name.empty() || name.back() != '.') name += '.';
  return name;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string WithoutDot(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

dnsmsg::Message MakeQuery(const std::string& name, Kind kind) {
  dnsmsg::Message m;
  m.header.id = static_cast<uint16_t>(rand::Uint32());
  m.header.recursion_desired = true;
  uint16_t type = dnsmsg::kTypeA;
  if (kind == Kind::kIPv6) type = dnsmsg::kTypeAAAA;
  if (kind == Kind::kECH) type = dnsmsg::kTypeHTTPS;
  m.questions.push_back({Absolute(name), type, dnsmsg::kClassINET});
  return m;
}

// The addresses of the family, whatever their owner; or, when there are none but a CNAME is
// present, the chain's tail.
std::pair<i::IPList, std::string> ParseAnswerIPs(const std::vector<dnsmsg::RR>& answers, bool v4,
                                                 const std::string& name) {
  i::IPList ips;
  bool cname = false;
  for (const auto& rr : answers) {
    if (v4 && rr.type == dnsmsg::kTypeA) {
      if (const auto* a = std::get_if<dnsmsg::A>(&rr.data)) ips.push_back(net::IPAddress(a->ip));
    } else if (!v4 && rr.type == dnsmsg::kTypeAAAA) {
      if (const auto* a = std::get_if<dnsmsg::AAAA>(&rr.data)) ips.push_back(net::IPAddress(a->ip));
    } else if (rr.type == dnsmsg::kTypeCNAME) {
      cname = true;
    }
  }
  if (!ips.empty() || !cname) return {std::move(ips), {}};
  std::string tail = FindCNAMEChainTail(answers, name, 8);
  log::Warn("no ips found but cname present", log::F("qname", Absolute(name)),
            log::F("cname_tail", tail));
  return {{}, std::move(tail)};
}

asio::awaitable<Result<Answer>> Lookup(SharedPtr shared, Context ctx, std::string name, Kind kind,
                                       std::shared_ptr<Follow> follow);

// Follows a tail through all servers again, unless it was asked already in this look-up or the
// look-up followed enough tails.
asio::awaitable<Result<Answer>> FollowTail(SharedPtr shared, Context ctx, std::string tail,
                                           Kind kind, std::shared_ptr<Follow> follow) {
  {
    std::lock_guard l(follow->mu);
    if (tail.empty() || follow->asked.count(Lower(Absolute(tail))) != 0 ||
        follow->follows >= DnsServerToResolver::kMaxCnameFollows) {
      log::Debug("cname tail not followed", log::F("cname_tail", tail));
      co_return Answer{};
    }
    ++follow->follows;
  }
  co_return co_await Lookup(std::move(shared), std::move(ctx), std::move(tail), kind,
                            std::move(follow));
}

asio::awaitable<Result<Answer>> AskServer(SharedPtr shared, DnsServerPtr server, Context ctx,
                                          dnsmsg::Message query, Kind kind,
                                          std::shared_ptr<Follow> follow) {
  const std::string name = query.questions.front().name;
  if (kind == Kind::kECH) {
    auto reply = co_await server->HandleQuery(ctx, std::move(query), false);
    if (!reply) co_return Err(reply.error());
    for (const auto& rr : reply->answers) {
      if (rr.type != dnsmsg::kTypeHTTPS || rr.name != name) continue;
      const auto* svcb = std::get_if<dnsmsg::SVCB>(&rr.data);
      if (svcb == nullptr) continue;
      if (auto ech = svcb->ECH()) co_return Answer{{}, std::move(*ech)};
    }
    co_return Err(errors::New("no ech found in response"));
  }
  const bool v4 = kind == Kind::kIPv4;
  if (auto r = std::dynamic_pointer_cast<i::IPResolver>(server)) {
    Result<i::IPList> ips;
    if (v4) {
      ips = co_await r->LookupIPv4(ctx, WithoutDot(name));
    } else {
      ips = co_await r->LookupIPv6(ctx, WithoutDot(name));
    }
    if (!ips) co_return Err(ips.error());
    co_return Answer{std::move(*ips), {}};
  }
  dnsmsg::Message again = query;
  auto reply = co_await server->HandleQuery(ctx, std::move(query), false);
  if (!reply) co_return Err(reply.error());
  for (bool stream : {false, true}) {
    auto [ips, tail] = ParseAnswerIPs(reply->answers, v4, name);
    if (!ips.empty()) co_return Answer{std::move(ips), {}};
    if (!tail.empty()) {
      co_return co_await FollowTail(shared, ctx, std::move(tail), kind, follow);
    }
    if (stream || !reply->header.truncated) break;
    log::Debug("ip resolver truncated response", log::F("resp", reply->header.id));
    reply = co_await server->HandleQuery(ctx, again, true);
    if (!reply) co_return Err(reply.error());
  }
  co_return Answer{};
}

struct IndexedAnswer {
  size_t index;
  Answer answer;
};

asio::awaitable<void> ServerTask(SharedPtr shared, size_t index, Context ctx, dnsmsg::Message query,
                                 Kind kind, std::shared_ptr<Follow> follow,
                                 std::shared_ptr<ResultQueue<IndexedAnswer>> results) {
  DnsServerPtr server = shared->servers[index];
  auto r = co_await AskServer(shared, server, ctx, std::move(query), kind, std::move(follow));
  Answer a;
  if (!r) {
    if (kind == Kind::kECH) {
      log::Debug("one dns server lookup ech failed", log::F("dnsServer", server->Name()),
                 log::Err(r.error()));
    } else {
      log::Debug("one dns server lookup failed", log::F("dnsServer", server->Name()),
                 log::F("ipv4", kind == Kind::kIPv4), log::Err(r.error()));
    }
  } else {
    a = std::move(*r);
  }
  results->Push(IndexedAnswer{index, std::move(a)});
}

asio::awaitable<Result<Answer>> Lookup(SharedPtr shared, Context parent, std::string name,
                                       Kind kind, std::shared_ptr<Follow> follow) {
  using namespace asio::experimental::awaitable_operators;
  {
    std::lock_guard l(follow->mu);
    follow->asked.insert(Lower(Absolute(name)));
  }
  const size_t n = shared->servers.size();
  if (n == 0) co_return Err(ErrAllDnsServersFailed());
  const auto step = std::max<clock::Duration>(shared->interval, DnsServerToResolver::kMinStep);
  auto [ctx, cancel] = context::WithTimeout(parent, step * static_cast<int64_t>(n));
  context::CancelOnExit guard{cancel};
  dnsmsg::Message query = MakeQuery(name, kind);

  if (n == 1) {
    auto r = co_await AskServer(shared, shared->servers[0], ctx, std::move(query), kind, follow);
    if (!r) co_return Err(r.error());
    if (r->Empty()) co_return Err(ErrAllDnsServersFailed());
    co_return r;
  }

  auto results = std::make_shared<ResultQueue<IndexedAnswer>>();
  auto ex = co_await asio::this_coro::executor;
  auto timer_at = clock::Now() + shared->interval;
  for (size_t i = 0; i < n; ++i) {
    task::Spawn(ex, ServerTask(shared, i, ctx, query, kind, follow, results), "dns resolver ask");
    for (;;) {
      auto sleep = context::SleepUntil(ctx, timer_at);
      auto pop = results->Pop();
      auto which = co_await (std::move(sleep) || std::move(pop));
      if (which.index() == 0) {
        if (Error err = std::get<0>(which)) {
          Error why = ctx.Err();
          if (!why) why = err;
          co_return Err(why);
        }
        timer_at = clock::Now() + shared->interval;
        break;
      }
      auto got = std::move(std::get<1>(which));
      if (!got) co_return Err(task::ErrCanceled());
      if (!got->answer.Empty()) co_return std::move(got->answer);
      if (got->index == i) break;
    }
  }
  co_return Err(ErrAllDnsServersFailed());
}

asio::awaitable<Result<i::IPList>> LookupFamily(SharedPtr shared, Context ctx, std::string domain,
                                                Kind kind) {
  auto r = co_await Lookup(std::move(shared), std::move(ctx), std::move(domain), kind,
                           std::make_shared<Follow>());
  if (!r) co_return Err(r.error());
  co_return std::move(r->ips);
}

}  // namespace

std::string FindCNAMEChainTail(const std::vector<dnsmsg::RR>& answers, std::string name,
                               int steps) {
  name = Absolute(std::move(name));
  if (name == ".") return {};
  for (int i = 0; i < steps; ++i) {
    const std::string* next = nullptr;
    for (const auto& rr : answers) {
      if (rr.type != dnsmsg::kTypeCNAME || rr.name != name) continue;
      const auto* c = std::get_if<dnsmsg::CNAME>(&rr.data);
      if (c == nullptr || c->target.empty() || c->target.back() != '.') continue;
      next = &c->target;
      break;
    }
    if (next == nullptr || *next == name) break;
    name = *next;
  }
  return name;
}

DnsServerToResolver::DnsServerToResolver(std::vector<DnsServerPtr> servers,
                                         clock::Duration interval)
    : shared_(std::make_shared<const Shared>(Shared{std::move(servers), interval})) {}

asio::awaitable<Result<i::IPList>> DnsServerToResolver::LookupIPv4(Context ctx,
                                                                   std::string domain) {
  return LookupFamily(shared_, std::move(ctx), std::move(domain), Kind::kIPv4);
}

asio::awaitable<Result<i::IPList>> DnsServerToResolver::LookupIPv6(Context ctx,
                                                                   std::string domain) {
  return LookupFamily(shared_, std::move(ctx), std::move(domain), Kind::kIPv6);
}

asio::awaitable<Result<i::IPList>> DnsServerToResolver::LookupIP(Context ctx, std::string domain) {
  using namespace asio::experimental::awaitable_operators;
  auto v4 = LookupFamily(shared_, ctx, domain, Kind::kIPv4);
  auto v6 = LookupFamily(shared_, ctx, domain, Kind::kIPv6);
  auto both = co_await (std::move(v4) && std::move(v6));
  i::IPList out;
  auto& r4 = std::get<0>(both);
  auto& r6 = std::get<1>(both);
  if (!r4) {
    log::Error("LookupIPv4 failed", log::Err(r4.error()), log::F("host", domain));
  } else {
    out = *r4;
  }
  size_t n4 = out.size();
  if (!r6) {
    log::Error("LookupIPv6 failed", log::Err(r6.error()), log::F("host", domain));
  } else {
    out.insert(out.end(), r6->begin(), r6->end());
  }
  log::Debug("lookup ip", log::F("host", domain), log::F("ipv4s", n4),
             log::F("ipv6s", out.size() - n4));
  co_return out;
}

asio::awaitable<Result<i::IPList>> DnsServerToResolver::LookupIPSpeed(Context ctx,
                                                                      std::string domain) {
  return LookupIP(std::move(ctx), std::move(domain));
}

asio::awaitable<Result<i::IPList>> DnsServerToResolver::LookupIPPrefer4(Context ctx,
                                                                        std::string domain) {
  auto r = co_await LookupIPv4(ctx, domain);
  if (!r) co_return r;
  if (!r->empty()) co_return r;
  co_return co_await LookupIPv6(ctx, domain);
}

asio::awaitable<Result<std::vector<uint8_t>>> DnsServerToResolver::LookupECH(Context ctx,
                                                                             std::string domain) {
  auto r = co_await Lookup(shared_, std::move(ctx), std::move(domain), Kind::kECH,
                           std::make_shared<Follow>());
  if (!r) co_return Err(r.error());
  co_return std::move(r->ech);
}

}  // namespace quarl::dns
