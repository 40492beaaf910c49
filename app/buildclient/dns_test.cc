#include "app/buildclient/dns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/buildclient/quarl.h"
#include "app/dispatcher/dispatcher.h"
#include "app/dispatcher/hooks/rewrite_destination_hook.h"
#include "app/dns/hijack.h"
#include "app/dns/internal_resolver.h"
#include "app/dns/ip_to_domain.h"
#include "app/dns/server.h"
#include "app/dns/system_resolver.h"
#include "app/handlerfactory/handler_factory.h"
#include "app/outbound/manager.h"
#include "common/log/log.h"
#include "common/task/task.h"
#include "i/netmon.h"

namespace quarl::buildclient {
namespace {

using ::testing::HasSubstr;

class NoDnsMonitor final : public i::DefaultInterfaceInfo {
 public:
  std::vector<net::Address> DefaultDns4() override { return {}; }
  std::vector<net::Address> DefaultDns6() override { return {}; }
  uint32_t DefaultInterface4() override { return 2; }
  uint32_t DefaultInterface6() override { return 2; }
  std::string DefaultInterfaceName4() override { return "eth0"; }
  std::string DefaultInterfaceName6() override { return "eth0"; }
  Result<bool> HasGlobalIPv6() override { return false; }
  int SupportIPv6() override { return 0; }
  void Notify() override {}
  void Register(std::shared_ptr<i::DefaultInterfaceChangeObserver>) override {}
  void Unregister(const i::DefaultInterfaceChangeObserver*) override {}
};

// What the DNS step offered, caught by options that ask for it.
struct Caught {
  std::shared_ptr<dns::HijackDns> hijack;
  std::shared_ptr<dns::AllDnsServers> all;
  std::shared_ptr<dns::IPToDomain> ip_to_domain;
  std::shared_ptr<userlogger::IpToDomain> user_log_view;
};

std::vector<Option> Catch(Caught& c, bool monitor) {
  std::vector<Option> o;
  if (monitor) {
    o.push_back([](Builder& b) {
      return b.AddFeature<NoDnsMonitor, i::DefaultInterfaceInfo>(std::make_shared<NoDnsMonitor>());
    });
  }
  o.push_back([&c](Builder& b) {
    return b.RequireOptionalFeatures(
        [&c](std::shared_ptr<dns::HijackDns> h, std::shared_ptr<dns::AllDnsServers> a,
             std::shared_ptr<dns::IPToDomain> m, std::shared_ptr<userlogger::IpToDomain> v) {
          c.hijack = std::move(h);
          c.all = std::move(a);
          c.ip_to_domain = std::move(m);
          c.user_log_view = std::move(v);
        });
  });
  return o;
}

class NewDnsTest : public ::testing::Test {
 protected:
  void TearDown() override { ProcessCore().Stop(); }
};

template <class T>
bool Holds(const std::shared_ptr<i::IPResolver>& holder) {
  auto w = std::dynamic_pointer_cast<dns::IPResolverWrapper>(holder);
  return w && std::dynamic_pointer_cast<T>(w->GetIPResolver()) != nullptr;
}

std::shared_ptr<hooks::RewriteDestinationHook> RewriteHook(client::Client& c) {
  for (const auto& h : c.dispatcher->before_handler_selection_hooks) {
    if (auto r = std::dynamic_pointer_cast<hooks::RewriteDestinationHook>(h)) return r;
  }
  return nullptr;
}

TEST_F(NewDnsTest, WithoutServersTheSystemResolvesAndNoDnsOutboundExists) {
  for (bool with_dns_message : {false, true}) {
    SCOPED_TRACE(with_dns_message);
    kivo::TmConfig config;
    if (with_dns_message) config.mutable_dns()->mutable_dns_hijack()->set_enable_fake_dns(true);
    Caught caught;
    auto c = NewQuarl(config, Catch(caught, false));
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_TRUE(caught.hijack);
    EXPECT_TRUE(caught.hijack->Rules().empty());
    // Without servers the switch stays off whatever the configuration says.
    EXPECT_FALSE(caught.hijack->GetFakeDnsEnabled());
    EXPECT_TRUE(caught.all->GetDnsServers().empty());
    EXPECT_EQ(caught.user_log_view, caught.ip_to_domain);
    EXPECT_TRUE(Holds<dns::GoDnsResolver>((*c)->ip_resolver));
    EXPECT_TRUE(Holds<dns::GoDnsResolver>((*c)->ip_resolver_for_request_address));
    EXPECT_TRUE((*c)->ech_resolver);
    EXPECT_FALSE((*c)->outbound_manager->GetHandler("dns"));
    EXPECT_EQ(RewriteHook(**c)->options().fake_dns, caught.all);
    (*c)->Close();
  }
}

kivo::TmConfig WithServers() {
  kivo::TmConfig config;
  config.set_default_nic_monitor(true);
  auto* dns = config.mutable_dns();
  auto* fake = dns->add_dns_servers();
  fake->set_name("fake");
  auto* pool = fake->mutable_fake_dns_server()->add_pool_configs();
  pool->set_cidr("198.18.0.0/15");
  pool->set_lru_size(1000);
  dns->add_dns_servers()->set_name("empty");
  dns->mutable_dns_servers(1)->mutable_empty_dns_server();
  auto* rules = dns->mutable_dns_hijack();
  rules->set_enable_fake_dns(true);
  auto* r1 = rules->add_dns_rules();
  r1->set_dns_server_name("fake");
  r1->add_included_types(kivo::dns::DnsType_A);
  rules->add_dns_rules()->set_dns_server_name("empty");
  return config;
}

TEST_F(NewDnsTest, ServersRulesAndTheDnsOutbound) {
  kivo::TmConfig config = WithServers();
  Caught caught;
  auto c = NewQuarl(config, Catch(caught, true));
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(caught.hijack);
  EXPECT_EQ(caught.hijack->Rules().size(), 2u);
  EXPECT_TRUE(caught.hijack->GetFakeDnsEnabled());
  EXPECT_EQ(caught.all->GetDnsServers().size(), 2u);
  auto dns_out = (*c)->outbound_manager->GetHandler("dns");
  ASSERT_TRUE(dns_out);
  EXPECT_EQ(dns_out->Tag(), "dns");
  EXPECT_TRUE(Holds<dns::InternalDns>((*c)->ip_resolver));
  // The outbounds resolve through the client's holders, never a resolver of their own.
  ASSERT_TRUE((*c)->handler_factory);
  EXPECT_EQ((*c)->handler_factory->IPResolver, (*c)->ip_resolver);
  EXPECT_EQ((*c)->handler_factory->IPResolverForRequestAddress,
            (*c)->ip_resolver_for_request_address);
  EXPECT_EQ((*c)->handler_factory->EchResolver, (*c)->ech_resolver);
  // The fake pools reach the dispatcher, and with them the request-address resolver.
  auto hook = RewriteHook(**c);
  ASSERT_TRUE(hook);
  EXPECT_EQ(hook->options().fake_dns, caught.all);
  EXPECT_EQ(hook->options().dns, (*c)->ip_resolver_for_request_address);
  EXPECT_FALSE((*c)->Start());
  (*c)->Close();
}

TEST_F(NewDnsTest, BuildErrors) {
  struct Case {
    std::string name;
    void (*change)(kivo::TmConfig&);
    bool monitor;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"rule names an unknown server",
       [](kivo::TmConfig& c) {
         c.mutable_dns()->mutable_dns_hijack()->mutable_dns_rules(1)->set_dns_server_name("nope");
       },
       true, "failed to add geo: dns server nope not found"},
      {"rule names the hijacker",
       [](kivo::TmConfig& c) {
         c.mutable_dns()->mutable_dns_hijack()->mutable_dns_rules(1)->set_dns_server_name("Hijack");
       },
       true, "failed to add geo: dns server Hijack not found"},
      {"a quic server whose address has no port",
       [](kivo::TmConfig& c) {
         auto* s = c.mutable_dns()->add_dns_servers();
         s->set_name("up");
         s->mutable_quic_dns_server()->set_address("127.0.0.1");
       },
       true, "failed to add geo: invalid dns server address 127.0.0.1"},
      {"a plain server whose address has no port",
       [](kivo::TmConfig& c) {
         auto* s = c.mutable_dns()->add_dns_servers();
         s->set_name("up");
         s->mutable_plain_dns_server()->add_addresses("127.0.0.1");
       },
       true, "failed to add geo: invalid dns server address 127.0.0.1"},
      {"groups that name each other",
       [](kivo::TmConfig& c) {
         auto* g = c.mutable_dns()->add_concurrent_dns_servers();
         g->set_name("g1");
         g->add_dns_servers("g2");
         auto* h = c.mutable_dns()->add_serial_dns_servers();
         h->set_name("g2");
         h->add_dns_servers("g1");
       },
       true,
       "failed to add geo: unable to resolve dns server dependencies for concurrent/serial dns "
       "servers"},
      {"servers need the network monitor",
       [](kivo::TmConfig& c) { c.set_default_nic_monitor(false); }, false,
       "not all features resolved: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivo::TmConfig config = WithServers();
    c.change(config);
    Caught caught;
    auto built = NewQuarl(config, Catch(caught, c.monitor));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().Message().rfind(c.want, 0), 0u) << built.error().Message();
    if (c.name == "servers need the network monitor") {
      EXPECT_THAT(built.error().Message(), HasSubstr("DefaultInterfaceInfo"));
    }
  }
}

}  // namespace
}  // namespace quarl::buildclient
