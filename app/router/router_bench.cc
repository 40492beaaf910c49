// Cost of one pick over many rules of mixed kinds (domain, target IP, target port), for a session
// that walks every rule and for sessions matched near the end.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <map>
#include <string>

#include "app/router/router.h"
#include "common/log/log.h"

namespace quarl::router {
namespace {

namespace asio = boost::asio;

class Om final : public i::OutboundManager {
 public:
  Error AddHandlers(std::vector<i::OutboundPtr>) override { return Error(); }
  std::vector<i::OutboundPtr> GetAllHandlers() override { return {}; }
  i::OutboundPtr GetHandler(std::string_view) override { return nullptr; }
  void ReplaceHandlers(std::vector<i::OutboundPtr>) override {}
};

// Rule n: a full domain (n % 3 == 0), a /24 (n % 3 == 1) or one target port (n % 3 == 2).
std::shared_ptr<Router> Build(int rules) {
  kivo::router::RouterConfig config;
  for (int n = 0; n < rules; ++n) {
    auto* r = config.add_rules();
    r->set_rule_name("r" + std::to_string(n));
    r->set_outbound_tag("out");
    switch (n % 3) {
      case 0: {
        auto* d = r->add_geo_domains();
        d->set_type(kivo::common::geo::Domain::Full);
        d->set_value("host" + std::to_string(n) + ".example");
        break;
      }
      case 1:
        r->add_dst_cidrs("10." + std::to_string((n / 256) % 256) + "." + std::to_string(n % 256) +
                         ".0/24");
        break;
      default: {
        auto* p = r->add_dst_port_ranges();
        p->set_from(10000 + n);
        p->set_to(10000 + n);
      }
    }
  }
  auto r = NewRouter(Params{&config, nullptr, nullptr, std::make_shared<Om>(), nullptr});
  if (!r) std::abort();
  return *r;
}

void Run(benchmark::State& state, const net::Destination& target) {
  log::SetLevel(log::Level::kWarn);
  auto router = Build(static_cast<int>(state.range(0)));
  asio::io_context ioc;
  // The whole timing loop runs inside one coroutine, so each pick costs what it costs a session.
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          session::Info info;
          info.target = target;
          auto pick = co_await router->PickHandlerWithData(Context(), info, i::StreamPtr());
          benchmark::DoNotOptimize(pick);
        }
      },
      asio::detached);
  ioc.run();
}

void BM_PickNoMatch(benchmark::State& state) {
  Run(state, net::Destination{net::ParseAddress("192.0.2.1"), 443, net::Network::TCP});
}
void BM_PickDomainNearEnd(benchmark::State& state) {
  const int last_domain = (static_cast<int>(state.range(0)) - 1) / 3 * 3;
  Run(state,
      net::Destination{net::Address::Domain("host" + std::to_string(last_domain) + ".example"), 443,
                       net::Network::TCP});
}
void BM_PickPortMiddle(benchmark::State& state) {
  const int mid = static_cast<int>(state.range(0)) / 2 / 3 * 3 + 2;
  Run(state, net::Destination{net::ParseAddress("192.0.2.1"), static_cast<uint16_t>(10000 + mid),
                              net::Network::TCP});
}

BENCHMARK(BM_PickNoMatch)->Arg(100)->Arg(10000);
BENCHMARK(BM_PickDomainNearEnd)->Arg(100)->Arg(10000);
BENCHMARK(BM_PickPortMiddle)->Arg(100)->Arg(10000);

}  // namespace
}  // namespace quarl::router
