#include "app/dispatcher/hooks/rewrite_destination_hook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/dispatcher/hooks/dns_doubles.h"
#include "app/dispatcher/hooks/real_ip_packet_conn.h"
#include "app/sniff/sniff.h"
#include "common/buf/io.h"
#include "common/log/log.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "common/udp/packet.h"

namespace quarl::hooks {
namespace {

using namespace std::chrono_literals;
using testing::FakePool;
using ::testing::HasSubstr;
using testing::Ip;
using testing::TableResolver;
using testutil::BufferOf;
using testutil::FromText;
using testutil::Text;

// A sniffer result from "<protocol>|<domain>;" at the start of a session; anything else is no
// protocol it knows.
class Found final : public protocol::SniffResult {
 public:
  Found(std::string p, std::string d) : protocol_(std::move(p)), domain_(std::move(d)) {}
  std::string Protocol() const override { return protocol_; }
  std::string Domain() const override { return domain_; }

 private:
  std::string protocol_, domain_;
};

std::shared_ptr<const sniff::Sniffer> CountingSniffer(std::shared_ptr<std::atomic<int>> calls) {
  auto fn = [calls](
                const Context&,
                std::span<const std::byte> data) -> Result<std::unique_ptr<protocol::SniffResult>> {
    calls->fetch_add(1);
    std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
    size_t bar = s.find('|');
    size_t end = s.find(';');
    if (bar == std::string_view::npos || end == std::string_view::npos || end < bar) {
      return Err(errors::New("not my protocol"));
    }
    return std::make_unique<Found>(std::string(s.substr(0, bar)),
                                   std::string(s.substr(bar + 1, end - bar - 1)));
  };
  std::vector<sniff::ProtocolSnifferWithNetwork> list = {{fn, net::Network::TCP, "fake"},
                                                         {fn, net::Network::UDP, "fake"}};
  return std::make_shared<const sniff::Sniffer>(std::move(list), 1s);
}

// A client that sends one chunk (or one packet) and then ends.
class OnceStream final : public buf::ReaderWriter {
 public:
  explicit OnceStream(std::string data) : data_(std::move(data)) {}
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    if (sent_) co_return Err(errors::Eof());
    sent_ = true;
    co_return FromText(data_);
  }
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer) override { co_return Error(); }
  boost::asio::awaitable<Error> CloseWrite() override { co_return Error(); }

 private:
  std::string data_;
  bool sent_ = false;
};

class OncePackets final : public udp::PacketReaderWriter {
 public:
  explicit OncePackets(std::string data) : data_(std::move(data)) {}
  boost::asio::awaitable<Result<udp::Packet>> ReadPacket() override {
    if (sent_) co_return Err(errors::New("closed"));
    sent_ = true;
    co_return udp::Packet{BufferOf(data_), {}, {}};
  }
  boost::asio::awaitable<Error> WritePacket(udp::Packet) override { co_return Error(); }

 private:
  std::string data_;
  bool sent_ = false;
};

net::Destination Tcp(std::string_view host, uint16_t port = 443) {
  return net::TCPDestination(net::ParseAddress(host), port);
}

struct DestinationCase;

class RewriteDestinationHookTest : public testutil::LeakCheck {
 protected:
  void SetUp() override {
    testutil::LeakCheck::SetUp();
    pool->GiveOut(Ip("198.18.0.1"), "d.example");
    pool->GiveOut(Ip("198.18.0.2"), "WWW.Example.COM");
    pool->GiveOut(Ip("198.18.0.3"), "bad domain!");
    pool->GiveOut(Ip("198.18.0.4"), "192.0.2.7");
    dns->Set4("d.example", {Ip("93.184.216.34"), Ip("93.184.216.35")});
    dns->Set6("d.example", {Ip("2001:db8::34")});
    dns->Set4("v4only.example", {Ip("9.9.9.9")});
    dns->Set4("sniffed.example", {Ip("5.5.5.5")});
    dns->Fail("broken.example");
  }

  RewriteDestinationHook::Options Defaults() {
    RewriteDestinationHook::Options o;
    o.sniffer = CountingSniffer(sniff_calls);
    o.fake_dns = pool;
    o.dns = dns;
    return o;
  }

  RewriteDestinationHook::Options Prepare(const DestinationCase& c);

  dispatcher::HookResult Run(RewriteDestinationHook::Options o, i::SessionStream rw) {
    RewriteDestinationHook hook(std::move(o));
    return testutil::RunCo(hook.BeforeHandlerSelection(Context(), *info, std::move(rw)));
  }

  std::shared_ptr<FakePool> pool = std::make_shared<FakePool>();
  std::shared_ptr<TableResolver> dns = std::make_shared<TableResolver>();
  std::shared_ptr<std::atomic<int>> sniff_calls = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<session::Info> info = std::make_unique<session::Info>();
};

// Where the awaitable form takes a session, one case each.
struct DestinationCase {
  const char* name;
  net::Destination target;
  std::string client = "tls|sniffed.example;";  // what the client sends first
  bool sniff = false;
  std::vector<std::string> override_names;
  bool to_ipv6 = false;
  bool to_ipv4 = false;
  bool without_fake_dns = false;
  bool without_dns = false;
  bool already_sniffed = false;  // with protocol "tls" and domain "sniffed.example"
  // Expected:
  net::Destination want;
  net::Address want_fake_ip = {};
  bool want_sniffed = false;
};

std::vector<DestinationCase> DestinationCases() {
  return {
      {.name = "fake ip back to its domain",
       .target = Tcp("198.18.0.1"),
       .want = Tcp("d.example"),
       .want_fake_ip = Ip("198.18.0.1")},
      {.name = "fake ip domain normalised",
       .target = Tcp("198.18.0.2"),
       .want = Tcp("www.example.com"),
       .want_fake_ip = Ip("198.18.0.2")},
      {.name = "fake ip domain that does not normalise is kept",
       .target = Tcp("198.18.0.3"),
       .want = net::TCPDestination(net::Address::Domain("bad domain!"), 443),
       .want_fake_ip = Ip("198.18.0.3")},
      {.name = "fake ip standing for an ip text",
       .target = Tcp("198.18.0.4"),
       .want = Tcp("192.0.2.7"),
       .want_fake_ip = Ip("198.18.0.4")},
      {.name = "fake ip of a udp session keeps port and network",
       .target = net::UDPDestination(Ip("198.18.0.1"), 853),
       .want = net::UDPDestination(net::Address::Domain("d.example"), 853),
       .want_fake_ip = Ip("198.18.0.1")},
      {.name = "fake ip of a target without network is not looked at",
       .target = net::Destination{Ip("198.18.0.1"), 443, net::Network::Unknown},
       .want = net::Destination{Ip("198.18.0.1"), 443, net::Network::Unknown}},
      {.name = "without a fake dns pool its range is a plain ip",
       .target = Tcp("198.18.0.1"),
       .without_fake_dns = true,
       .want = Tcp("198.18.0.1")},
      {.name = "forgotten fake ip is sniffed with sniffing off, any protocol replaces it",
       .target = Tcp("198.18.0.9"),
       .client = "http|sniffed.example;",
       .want = Tcp("sniffed.example"),
       .want_sniffed = true},
      {.name = "forgotten fake ip that sniffs to nothing stays",
       .target = Tcp("198.18.0.9"),
       .client = "garbage",
       .want = Tcp("198.18.0.9"),
       .want_sniffed = true},
      {.name = "forgotten fake ip on port 53 is not sniffed",
       .target = Tcp("198.18.0.9", 53),
       .want = Tcp("198.18.0.9", 53)},
      {.name = "override names the sniffed protocol",
       .target = Tcp("203.0.113.5"),
       .override_names = {"tls"},
       .want = Tcp("sniffed.example"),
       .want_sniffed = true},
      {.name = "override does not name the sniffed protocol",
       .target = Tcp("203.0.113.5"),
       .client = "http|sniffed.example;",
       .override_names = {"tls"},
       .want = Tcp("203.0.113.5"),
       .want_sniffed = true},
      {.name = "override name as prefix",
       .target = Tcp("203.0.113.5"),
       .client = "http1|sniffed.example;",
       .override_names = {"tls", "http"},
       .want = Tcp("sniffed.example"),
       .want_sniffed = true},
      {.name = "override name as suffix",
       .target = Tcp("203.0.113.5"),
       .client = "gquic|sniffed.example;",
       .override_names = {"quic"},
       .want = Tcp("sniffed.example"),
       .want_sniffed = true},
      {.name = "override name in the middle does not count",
       .target = Tcp("203.0.113.5"),
       .client = "xtlsx|sniffed.example;",
       .override_names = {"tls"},
       .want = Tcp("203.0.113.5"),
       .want_sniffed = true},
      {.name = "sniffed protocol without a domain",
       .target = Tcp("203.0.113.5"),
       .client = "tls|;",
       .override_names = {"tls"},
       .want = Tcp("203.0.113.5"),
       .want_sniffed = true},
      {.name = "sniffing on without override keeps the ip",
       .target = Tcp("203.0.113.5"),
       .sniff = true,
       .want = Tcp("203.0.113.5"),
       .want_sniffed = true},
      {.name = "neither sniffing nor override: not sniffed",
       .target = Tcp("203.0.113.5"),
       .want = Tcp("203.0.113.5")},
      {.name = "port 53 is never sniffed",
       .target = Tcp("203.0.113.5", 53),
       .sniff = true,
       .override_names = {"tls"},
       .want = Tcp("203.0.113.5", 53)},
      {.name = "a domain target is not sniffed",
       .target = Tcp("plain.example"),
       .sniff = true,
       .override_names = {"tls"},
       .want = Tcp("plain.example")},
      {.name = "a sniffed session is not sniffed again, its domain still replaces",
       .target = Tcp("203.0.113.5"),
       .override_names = {"tls"},
       .already_sniffed = true,
       .want = Tcp("sniffed.example")},
      {.name = "domain to its first ipv6 address",
       .target = Tcp("d.example"),
       .to_ipv6 = true,
       .want = Tcp("[2001:db8::34]")},
      {.name = "no ipv6 address: the domain stays, ipv4 is not tried",
       .target = Tcp("v4only.example"),
       .to_ipv6 = true,
       .to_ipv4 = true,
       .want = Tcp("v4only.example")},
      {.name = "domain to its first ipv4 address",
       .target = Tcp("d.example"),
       .to_ipv4 = true,
       .want = Tcp("93.184.216.34")},
      {.name = "failed lookup: the domain stays",
       .target = Tcp("broken.example"),
       .to_ipv4 = true,
       .want = Tcp("broken.example")},
      {.name = "without a resolver the domain stays",
       .target = Tcp("d.example"),
       .to_ipv4 = true,
       .without_dns = true,
       .want = Tcp("d.example")},
      {.name = "an ip target is not looked up",
       .target = Tcp("203.0.113.5"),
       .to_ipv4 = true,
       .want = Tcp("203.0.113.5")},
      {.name = "fake ip, its domain, then the real ip",
       .target = Tcp("198.18.0.1"),
       .to_ipv4 = true,
       .want = Tcp("93.184.216.34"),
       .want_fake_ip = Ip("198.18.0.1")},
      {.name = "sniffed domain, then the real ip",
       .target = Tcp("203.0.113.5"),
       .override_names = {"tls"},
       .to_ipv4 = true,
       .want = Tcp("5.5.5.5"),
       .want_sniffed = true},
  };
}

// A fresh session for the case, and the hook's options it names.
RewriteDestinationHook::Options RewriteDestinationHookTest::Prepare(const DestinationCase& c) {
  info = std::make_unique<session::Info>();
  info->target = c.target;
  if (c.already_sniffed) {
    info->sniffed = true;
    info->protocol = "tls";
    info->sniffed_domain = "sniffed.example";
  }
  RewriteDestinationHook::Options o = Defaults();
  o.sniff = c.sniff;
  o.destination_override = c.override_names;
  o.change_domain_to_ipv6 = c.to_ipv6;
  o.change_domain_to_ipv4 = c.to_ipv4;
  if (c.without_fake_dns) o.fake_dns = nullptr;
  if (c.without_dns) o.dns = nullptr;
  sniff_calls->store(0);
  return o;
}

TEST_F(RewriteDestinationHookTest, Destination) {
  using Case = DestinationCase;
  const std::vector<Case> cases = DestinationCases();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RewriteDestinationHook::Options o = Prepare(c);

    auto client = std::make_shared<OnceStream>(c.client);
    dispatcher::HookResult r = Run(std::move(o), i::StreamPtr(client));
    EXPECT_FALSE(r.err);
    EXPECT_EQ(info->target, c.want);
    EXPECT_EQ(info->fake_ip, c.want_fake_ip);
    EXPECT_EQ(sniff_calls->load() > 0, c.want_sniffed);
    if (c.want_sniffed) {
      EXPECT_TRUE(info->sniffed);
    }

    // Whatever happened, the session goes on with everything the client sent.
    auto& rw = std::get<i::StreamPtr>(r.rw);
    ASSERT_TRUE(rw);
    Result<buf::MultiBuffer> first = testutil::RunCo(rw->ReadMultiBuffer());
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(Text(*first), c.client);
  }
}

// The at-once form reaches the awaitable form's result wherever it runs, and declines, having
// changed nothing, wherever that form sniffs, looks a fake IP up or resolves.
TEST_F(RewriteDestinationHookTest, AtOnceAgreesWithTheAwaitableForm) {
  const std::set<std::string> at_once = {
      "fake ip of a target without network is not looked at",
      "without a fake dns pool its range is a plain ip",
      "neither sniffing nor override: not sniffed",
      "port 53 is never sniffed",
      "a domain target is not sniffed",
      "a sniffed session is not sniffed again, its domain still replaces",
      "without a resolver the domain stays",
      "an ip target is not looked up",
  };
  for (const DestinationCase& c : DestinationCases()) {
    SCOPED_TRACE(c.name);
    RewriteDestinationHook::Options o = Prepare(c);
    RewriteDestinationHook hook(std::move(o));
    auto client = std::make_shared<OnceStream>(c.client);
    i::SessionStream rw = i::StreamPtr(client);

    std::optional<dispatcher::HookResult> r =
        hook.BeforeHandlerSelectionAtOnce(Context(), *info, rw, boost::asio::system_executor());
    EXPECT_EQ(sniff_calls->load(), 0);
    if (!at_once.contains(c.name)) {
      EXPECT_FALSE(r) << "it would have had to wait";
      EXPECT_EQ(info->target, c.target);
      EXPECT_EQ(info->fake_ip, net::Address());
      EXPECT_EQ(std::get<i::StreamPtr>(rw), client);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->err);
    EXPECT_EQ(info->target, c.want);
    EXPECT_EQ(info->fake_ip, c.want_fake_ip);
    EXPECT_FALSE(c.want_sniffed);
    EXPECT_EQ(std::get<i::StreamPtr>(r->rw), client);
  }
}

TEST_F(RewriteDestinationHookTest, WithoutASnifferNothingIsSniffed) {
  RewriteDestinationHook::Options o = Defaults();
  o.sniffer = nullptr;
  o.sniff = true;
  info->target = Tcp("198.18.0.9");
  auto client = std::make_shared<OnceStream>("tls|sniffed.example;");
  dispatcher::HookResult r = Run(std::move(o), i::StreamPtr(client));
  EXPECT_EQ(std::get<i::StreamPtr>(r.rw), client);
  EXPECT_EQ(info->target, Tcp("198.18.0.9"));
  EXPECT_FALSE(info->sniffed);
}

TEST_F(RewriteDestinationHookTest, WhatItLogs) {
  struct Case {
    const char* name;
    net::Destination target;
    std::string client;
    std::vector<std::string> want;  // substrings of the lines, in order
  };
  const Case cases[] = {
      {"fake ip found", Tcp("198.18.0.1"), "", {"fake ip found", "\"domain\":\"d.example\""}},
      {"domain that does not normalise",
       Tcp("198.18.0.3"),
       "",
       {"fake ip found", "failed to convert to domain", "\"domain\":\"bad domain!\""}},
      {"fake ip without domain, sniff finds one",
       Tcp("198.18.0.9"),
       "http|sniffed.example;",
       {"fake ip but domain not found", "\"ip\":\"198.18.0.9\"", "sniff result",
        "\"protocol\":\"http\"", "replace destination", "\"original dest\":\"198.18.0.9:443\"",
        "\"sniff domain\":\"sniffed.example\""}},
      {"sniff failed", Tcp("198.18.0.9"), "garbage", {"sniff failed", "\"error\":"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    info = std::make_unique<session::Info>();
    info->target = c.target;
    log::Capture logs;
    Run(Defaults(), i::StreamPtr(std::make_shared<OnceStream>(c.client)));
    std::string all;
    for (const std::string& l : logs.Lines()) all += l + "\n";
    size_t at = 0;
    for (const std::string& w : c.want) {
      size_t found = all.find(w, at);
      ASSERT_NE(found, std::string::npos) << w << " in\n" << all;
      at = found;
    }
    if (std::string(c.name) == "domain that does not normalise") {
      EXPECT_THAT(all, HasSubstr("\"level\":\"error\""));
    }
  }
}

TEST_F(RewriteDestinationHookTest, PacketSessionGetsRealIpTranslation) {
  struct Case {
    const char* name;
    net::Address source;
    bool without_fake_dns = false;
    bool without_dns = false;
    bool wrapped = true;
    net::AddressFamily family = net::AddressFamily::IPv4;
  };
  const Case cases[] = {
      {"ipv4 client", Ip("10.0.0.2")},
      {"ipv6 client", Ip("fd00::2"), false, false, true, net::AddressFamily::IPv6},
      {"client without address", net::Address()},
      {"client named by a domain", net::Address::Domain("client.lan")},
      {"without a fake dns pool", Ip("10.0.0.2"), true, false, false},
      {"without a resolver", Ip("10.0.0.2"), false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    info = std::make_unique<session::Info>();
    info->source = net::UDPDestination(c.source, 40000);
    info->target = net::UDPDestination(Ip("198.18.0.1"), 53);
    RewriteDestinationHook::Options o = Defaults();
    if (c.without_fake_dns) o.fake_dns = nullptr;
    if (c.without_dns) o.dns = nullptr;
    auto client = std::make_shared<OncePackets>("q");
    dispatcher::HookResult r = Run(std::move(o), i::PacketStreamPtr(client));
    auto& rw = std::get<i::PacketStreamPtr>(r.rw);
    auto* real = dynamic_cast<RealIpPacketConn*>(rw.get());
    ASSERT_EQ(real != nullptr, c.wrapped);
    if (!c.wrapped) continue;
    EXPECT_EQ(real->Inner(), client);
    EXPECT_EQ(real->Family(), c.family);
  }
  {
    SCOPED_TRACE("a stream is never wrapped");
    info = std::make_unique<session::Info>();
    info->target = Tcp("198.18.0.1");
    auto client = std::make_shared<OnceStream>("");
    dispatcher::HookResult r = Run(Defaults(), i::StreamPtr(client));
    EXPECT_EQ(std::get<i::StreamPtr>(r.rw), client);
  }
}

TEST_F(RewriteDestinationHookTest, SniffedPacketSessionTranslatesItsPackets) {
  // A packet session to a forgotten fake IP is sniffed; the translation sits in front of what the
  // sniff returned, so the sniffed packet itself comes out first, still addressed as the client
  // sent it, and the packets after it are translated too.
  info->source = net::UDPDestination(Ip("10.0.0.2"), 40000);
  info->target = net::UDPDestination(Ip("198.18.0.9"), 443);
  RewriteDestinationHook::Options o = Defaults();
  auto client = std::make_shared<OncePackets>("quic|sniffed.example;");
  dispatcher::HookResult r = Run(std::move(o), i::PacketStreamPtr(client));
  EXPECT_EQ(info->target, net::UDPDestination(net::Address::Domain("sniffed.example"), 443));
  auto& rw = std::get<i::PacketStreamPtr>(r.rw);
  ASSERT_NE(dynamic_cast<RealIpPacketConn*>(rw.get()), nullptr);
  Result<udp::Packet> first = testutil::RunCo(rw->ReadPacket());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(Text(first->payload), "quic|sniffed.example;");
}

}  // namespace
}  // namespace quarl::hooks
