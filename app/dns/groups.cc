#include "app/dns/groups.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>
#include <utility>

#include "app/dns/stagger.h"
#include "common/context/wait.h"
#include "common/lifecycle.h"
#include "common/log/log.h"
#include "common/task/task.h"

namespace quarl::dns {

namespace asio = boost::asio;

namespace {

struct Indexed {
  size_t index;
  std::optional<dnsmsg::Message> resp;
};

using Queue = ResultQueue<Indexed>;

std::string_view RcodeName(uint8_t rcode) {
  switch (rcode) {
    case dnsmsg::kRcodeSuccess:
      return "NOERROR";
    case dnsmsg::kRcodeFormatError:
      return "FORMERR";
    case dnsmsg::kRcodeServerFailure:
      return "SERVFAIL";
    case dnsmsg::kRcodeNameError:
      return "NXDOMAIN";
    case dnsmsg::kRcodeNotImplemented:
      return "NOTIMP";
    case dnsmsg::kRcodeRefused:
      return "REFUSED";
    default:
      return "OTHER";
  }
}

asio::awaitable<void> Ask(DnsServerPtr server, size_t index, Context ctx, dnsmsg::Message query,
                          bool tcp, std::shared_ptr<Queue> results, bool concurrent) {
  auto r = co_await server->HandleQuery(ctx, std::move(query), tcp);
  if (!r) {
    if (concurrent) {
      log::Debug("concurrent dns server failed", log::Err(r.error()));
    } else {
      log::Debug("dns server query failed", log::Err(r.error()));
    }
    results->Push(Indexed{index, std::nullopt});
    co_return;
  }
  results->Push(Indexed{index, std::move(*r)});
}

Error StartMembers(const std::vector<DnsServerPtr>& servers) {
  std::vector<common::Member> members(servers.begin(), servers.end());
  return common::StartAll(members);
}
Error CloseMembers(const std::vector<DnsServerPtr>& servers) {
  std::vector<common::Member> members(servers.begin(), servers.end());
  return common::CloseAll(members);
}

}  // namespace

Verdict Judge(const dnsmsg::Message& reply) {
  if (reply.header.rcode == dnsmsg::kRcodeSuccess) {
    return reply.answers.empty() ? Verdict::kFallback : Verdict::kUsable;
  }
  if (reply.header.rcode == dnsmsg::kRcodeNameError) return Verdict::kFallback;
  log::Debug("dns server returned non-success rcode",
             log::F("rcode", RcodeName(reply.header.rcode)));
  return Verdict::kIgnored;
}

Error ConcurrentDnsServers::Start() { return StartMembers(servers_); }
Error ConcurrentDnsServers::Close() { return CloseMembers(servers_); }
Error SerialDnsServers::Start() { return StartMembers(servers_); }
Error SerialDnsServers::Close() { return CloseMembers(servers_); }

asio::awaitable<Result<dnsmsg::Message>> ConcurrentDnsServers::HandleQuery(Context parent,
                                                                           dnsmsg::Message query,
                                                                           bool tcp) {
  using namespace asio::experimental::awaitable_operators;
  const size_t n = servers_.size();
  if (n == 0) co_return Err(ErrAllDnsServersFailed());
  if (n == 1) co_return co_await servers_[0]->HandleQuery(std::move(parent), std::move(query), tcp);
  auto [ctx, cancel] = context::WithCancel(parent);
  context::CancelOnExit guard{cancel};
  auto results = std::make_shared<Queue>();
  auto ex = co_await asio::this_coro::executor;
  for (size_t i = 0; i < n; ++i) {
    dnsmsg::Message q = i + 1 == n ? std::move(query) : query;
    task::Spawn(ex, Ask(servers_[i], i, ctx, std::move(q), tcp, results, true), "dns group ask");
  }
  std::optional<dnsmsg::Message> fallback;
  for (size_t got = 0; got < n; ++got) {
    auto done = parent.Wait();
    auto pop = results->Pop();
    auto which = co_await (std::move(done) || std::move(pop));
    if (which.index() == 0) {
      if (fallback) co_return std::move(*fallback);
      Error why = parent.Err();
      if (!why) why = task::ErrCanceled();
      co_return Err(why);
    }
    auto r = std::move(std::get<1>(which));
    if (!r) co_return Err(task::ErrCanceled());
    if (!r->resp) continue;
    switch (Judge(*r->resp)) {
      case Verdict::kUsable:
        co_return std::move(*r->resp);
      case Verdict::kFallback:
        if (!fallback) fallback = std::move(r->resp);
        break;
      case Verdict::kIgnored:
        break;
    }
  }
  if (fallback) co_return std::move(*fallback);
  co_return Err(ErrAllDnsServersFailed());
}

asio::awaitable<Result<dnsmsg::Message>> SerialDnsServers::HandleQuery(Context parent,
                                                                       dnsmsg::Message query,
                                                                       bool tcp) {
  using namespace asio::experimental::awaitable_operators;
  const size_t n = servers_.size();
  if (n == 0) co_return Err(ErrAllDnsServersFailed());
  if (n == 1) co_return co_await servers_[0]->HandleQuery(std::move(parent), std::move(query), tcp);
  auto [ctx, cancel] = context::WithCancel(parent);
  context::CancelOnExit guard{cancel};
  auto results = std::make_shared<Queue>();
  auto ex = co_await asio::this_coro::executor;
  std::optional<dnsmsg::Message> fallback;
  auto timer_at = clock::Now() + interval_;
  for (size_t i = 0; i < n; ++i) {
    dnsmsg::Message q = i + 1 == n ? std::move(query) : query;
    task::Spawn(ex, Ask(servers_[i], i, ctx, std::move(q), tcp, results, false), "dns group ask");
    for (;;) {
      auto sleep = context::SleepUntil(parent, timer_at);
      auto pop = results->Pop();
      auto which = co_await (std::move(sleep) || std::move(pop));
      if (which.index() == 0) {
        if (std::get<0>(which)) {
          Error why = parent.Err();
          if (!why) why = std::get<0>(which);
          co_return Err(why);
        }
        timer_at = clock::Now() + interval_;
        break;
      }
      auto r = std::move(std::get<1>(which));
      if (!r) co_return Err(task::ErrCanceled());
      Verdict v = r->resp ? Judge(*r->resp) : Verdict::kIgnored;
      if (v == Verdict::kUsable) co_return std::move(*r->resp);
      if (v == Verdict::kFallback && !fallback) fallback = std::move(r->resp);
      if (r->index == i) break;
    }
  }
  if (fallback) co_return std::move(*fallback);
  co_return Err(ErrAllDnsServersFailed());
}

}  // namespace quarl::dns
