// The DNS editors' checks and results: the single server form as one table of inputs and what
// they give, the kinds of stored rows, the group forms, the record form, the rule form with its
// summary, and the edits of a mode's rules and internal servers.

#include "ui/app/routing/dns/dns_forms.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace corvane::dns {
namespace {

using l10n::TextId;
using Strings = std::vector<std::string>;

// Builds a message from text format. EXPECT_TRUE is used because gtest's ASSERT macros need a void
// function; text that does not parse is therefore recorded as a failure, with the text shown, and
// the test runs on with whatever was read.
template <class M>
M Parse(const std::string& text) {
  M m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// Prints a message on one line, so two messages compare as strings and a mismatch is readable. The
// printer takes fields in their declared number order, so the order of different fields in an
// expected text is free, while the order within a repeated field counts.
template <class M>
std::string Dump(const M& m) {
  std::string out;
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.PrintToString(m, &out);
  return out;
}

// The name is set after the parse, so the config texts need not carry it and the row and its
// message agree. An empty config text still gives the row a message, just one with no kind chosen,
// which differs from a group's row.
database::DnsServer Single(const std::string& name, const std::string& config) {
  database::DnsServer row;
  row.name = name;
  row.dnsServer = Parse<kivo::dns::DnsServerConfig>(config);
  row.dnsServer->set_name(name);
  return row;
}

// Leaves `dnsServer` unset, which is what makes the row a group and sends GetDnsServerType to its
// `plain` fallback.
database::DnsServer Concurrent(const std::string& name, Strings members) {
  database::DnsServer row;
  row.name = name;
  kivo::dns::ConcurrentDnsServer g;
  g.set_name(name);
  for (auto& m : members) g.add_dns_servers(m);
  row.concurrentDnsServer = g;
  return row;
}

database::DnsServer Serial(const std::string& name, Strings members, uint32_t interval) {
  database::DnsServer row;
  row.name = name;
  kivo::dns::SerialDnsServer g;
  g.set_name(name);
  g.set_interval(interval);
  for (auto& m : members) g.add_dns_servers(m);
  row.serialDnsServer = g;
  return row;
}

// --- Single server form ---

TEST(DnsServerFormTest, ANewFormStartsAsPlainWithTheDefaultLruSize) {
  DnsServerFormFields f;
  EXPECT_EQ(f.type, DnsServerType::plain);
  EXPECT_EQ(f.lruSize, "6666");
  EXPECT_TRUE(f.name.empty() && f.pool.empty() && f.address.empty() && f.clientIp.empty() &&
              f.cacheDuration.empty() && f.ipTags.empty());
  // With the box off, a new plain form needs an address before it can be saved.
  EXPECT_FALSE(f.useDefaultDns);
}

TEST(DnsServerFormTest, InputsGiveTheStoredConfigurationOrTheFieldsMessages) {
  struct Case {
    const char* name;
    std::function<void(DnsServerFormFields&)> fill;
    // Text format of the result; empty when the form refuses.
    std::string config;
    // Expected message per input. An input missing from the map must pass, so a refused case also
    // shows that the other inputs raise nothing.
    std::map<DnsServerField, TextId> errors;
  };
  // Starts a case from a name that passes, a kind and an address, so that a refusal comes from the
  // input under test. Type and address are captured by value because the returned function is
  // stored in the table and outlives this call.
  auto kind = [](DnsServerType t, std::string address = "") {
    return [t, address](DnsServerFormFields& f) {
      f.name = "s";
      f.type = t;
      f.address = address;
    };
  };
  // Runs `base` first and `more` second, so the second can overwrite what the first set: the blank
  // name and the missing kind rely on that order. Both are copied into the result, which outlives
  // the parameters.
  auto with = [](std::function<void(DnsServerFormFields&)> base,
                 std::function<void(DnsServerFormFields&)> more) {
    return [base, more](DnsServerFormFields& f) {
      base(f);
      more(f);
    };
  };
  const auto plain = DnsServerType::plain;
  const std::vector<Case> cases = {
      {"plain with one address", kind(plain, "192.0.2.1:53"),
       R"pb(plain_dns_server { addresses: "192.0.2.1:53" }
            name: "s")pb"},
      {"plain: pieces trimmed, empty pieces dropped",
       kind(plain, " 192.0.2.1:53 , ,[2001:db8::1]:53,"),
       R"pb(plain_dns_server { addresses: "192.0.2.1:53" addresses: "[2001:db8::1]:53" }
            name: "s")pb"},
      {"plain with the default-NIC box and no address",
       with(kind(plain), [](auto& f) { f.useDefaultDns = true; }),
       R"pb(plain_dns_server { use_default_dns: true }
            name: "s")pb"},
      {"plain without the box and no address",
       kind(plain),
       "",
       {{DnsServerField::address, TextId::kDnsFieldEmpty}}},
      {"an IPv4 address without a port",
       kind(plain, "192.0.2.1"),
       "",
       {{DnsServerField::address, TextId::kDnsInvalidAddress}}},
      {"an IPv6 address with a port but no brackets",
       kind(plain, "2001:db8::1:53"),
       "",
       {{DnsServerField::address, TextId::kDnsInvalidAddress}}},
      {"a host name with a port", kind(plain, "dns.example:53"),
       R"pb(plain_dns_server { addresses: "dns.example:53" }
            name: "s")pb"},
      {"port 0", kind(plain, "192.0.2.1:0"), R"pb(plain_dns_server { addresses: "192.0.2.1:0" }
                                                  name: "s")pb"},
      {"port 65536",
       kind(plain, "192.0.2.1:65536"),
       "",
       {{DnsServerField::address, TextId::kDnsInvalidAddress}}},
      {"the second piece fails",
       kind(plain, "192.0.2.1:53,bad host:53"),
       "",
       {{DnsServerField::address, TextId::kDnsInvalidAddress}}},
      {"TLS ignores the default-NIC box",
       with(kind(DnsServerType::tls), [](auto& f) { f.useDefaultDns = true; }),
       "",
       {{DnsServerField::address, TextId::kDnsFieldEmpty}}},
      {"TLS addresses", kind(DnsServerType::tls, "192.0.2.1:853,[2001:db8::1]:853"),
       R"pb(tls_dns_server { addresses: "192.0.2.1:853" addresses: "[2001:db8::1]:853" }
            name: "s")pb"},
      {"DoH, trimmed", kind(DnsServerType::doh, "  https://dns.example/dns-query "),
       R"pb(doh_dns_server { url: "https://dns.example/dns-query" }
            name: "s")pb"},
      {"DoH with a port and an IPv6 host", kind(DnsServerType::doh, "https://[::1]:8443/q"),
       R"pb(doh_dns_server { url: "https://[::1]:8443/q" }
            name: "s")pb"},
      {"DoH over plain HTTP",
       kind(DnsServerType::doh, "http://dns.example/dns-query"),
       "",
       {{DnsServerField::address, TextId::kDnsInvalidUrl}}},
      {"DoH without a host",
       kind(DnsServerType::doh, "https:///dns-query"),
       "",
       {{DnsServerField::address, TextId::kDnsInvalidUrl}}},
      {"DoH scheme in capitals",
       kind(DnsServerType::doh, "HTTPS://dns.example/"),
       "",
       {{DnsServerField::address, TextId::kDnsInvalidUrl}}},
      {"DoH empty",
       kind(DnsServerType::doh),
       "",
       {{DnsServerField::address, TextId::kDnsFieldEmpty}}},
      {"QUIC, trimmed", kind(DnsServerType::quic, " dns.example:853 "),
       R"pb(quic_dns_server { address: "dns.example:853" }
            name: "s")pb"},
      {"QUIC without a port",
       kind(DnsServerType::quic, "dns.example"),
       "",
       {{DnsServerField::address, TextId::kDnsInvalidAddress}}},
      {"QUIC empty",
       kind(DnsServerType::quic, " "),
       "",
       {{DnsServerField::address, TextId::kDnsFieldEmpty}}},
      {"a cache duration of 0 is stored as 0",
       with(kind(plain, "192.0.2.1:53"), [](auto& f) { f.cacheDuration = "0"; }),
       R"pb(plain_dns_server { addresses: "192.0.2.1:53" }
            name: "s")pb"},
      {"the largest cache duration",
       with(kind(plain, "192.0.2.1:53"), [](auto& f) { f.cacheDuration = " 4294967295 "; }),
       R"pb(plain_dns_server { addresses: "192.0.2.1:53" }
            name: "s"
            cache_duration: 4294967295)pb"},
      {"a cache duration past 32 bits",
       with(kind(plain, "192.0.2.1:53"), [](auto& f) { f.cacheDuration = "4294967296"; }),
       "",
       {{DnsServerField::cacheDuration, TextId::kDnsInvalidInterval}}},
      {"a negative cache duration",
       with(kind(plain, "192.0.2.1:53"), [](auto& f) { f.cacheDuration = "-1"; }),
       "",
       {{DnsServerField::cacheDuration, TextId::kDnsInvalidInterval}}},
      {"a client IP and result IP sets",
       with(kind(plain, "192.0.2.1:53"),
            [](auto& f) {
              // Spaces around the client IP are dropped on save, while the tags go over in their
              // given order. Both are compared through the printed message, so an extra or
              // reordered tag would show.
              f.clientIp = " 198.51.100.7 ";
              f.ipTags = {"cn", "private"};
              f.cacheDuration = "3600";
            }),
       R"pb(plain_dns_server { addresses: "192.0.2.1:53" }
            name: "s"
            client_ip: "198.51.100.7"
            cache_duration: 3600
            ip_tags: "cn"
            ip_tags: "private")pb"},
      {"a client IP that is no address",
       with(kind(plain, "192.0.2.1:53"), [](auto& f) { f.clientIp = "300.1.1.1"; }),
       "",
       {{DnsServerField::clientIp, TextId::kDnsInvalidIp}}},
      {"Go keeps a client IP typed under another kind",
       with(kind(DnsServerType::go), [](auto& f) { f.clientIp = "198.51.100.7"; }),
       R"pb(go_dns_server {}
            name: "s"
            client_ip: "198.51.100.7")pb"},
      {"Empty carries all three hidden inputs",
       with(kind(DnsServerType::empty),
            [](auto& f) {
              // The form of this kind does not show these three inputs, yet their values are
              // stored. A change that saved just the shown inputs would lose them here and in the
              // Go case above.
              f.clientIp = "198.51.100.7";
              f.cacheDuration = "60";
              f.ipTags = {"cn"};
            }),
       R"pb(empty_dns_server {}
            name: "s"
            client_ip: "198.51.100.7"
            cache_duration: 60
            ip_tags: "cn")pb"},
      {"fake: one pool per CIDR with the same LRU size",
       with(kind(DnsServerType::fake), [](auto& f) { f.pool = "198.18.0.0/15,fc00::/18"; }),
       R"pb(fake_dns_server {
              pool_configs { cidr: "198.18.0.0/15" lru_size: 6666 }
              pool_configs { cidr: "fc00::/18" lru_size: 6666 }
            }
            name: "s")pb"},
      {"fake carries nothing but the name and pools",
       with(kind(DnsServerType::fake),
            [](auto& f) {
              // The fake kind does the opposite of Go and Empty: client IP, cache duration and
              // tags are filled in but must be absent from the result. The LRU size typed here,
              // 100, replaces the default 6666 in the pool.
              f.pool = "198.18.0.0/15";
              f.lruSize = "100";
              f.clientIp = "198.51.100.7";
              f.cacheDuration = "60";
              f.ipTags = {"cn"};
            }),
       R"pb(fake_dns_server { pool_configs { cidr: "198.18.0.0/15" lru_size: 100 } }
            name: "s")pb"},
      {"fake with a prefix of 33",
       with(kind(DnsServerType::fake), [](auto& f) { f.pool = "198.18.0.0/33"; }),
       "",
       {{DnsServerField::pool, TextId::kDnsInvalidCidr}}},
      {"fake without a pool",
       kind(DnsServerType::fake),
       "",
       {{DnsServerField::pool, TextId::kDnsFieldEmpty}}},
      {"an LRU size of 0",
       with(kind(DnsServerType::fake),
            [](auto& f) {
              // The pool is valid so that the LRU size alone can refuse. Zero is rejected here,
              // although a cache duration of 0 passes, so the two number inputs do not share a
              // lower bound.
              f.pool = "198.18.0.0/15";
              f.lruSize = "0";
            }),
       "",
       {{DnsServerField::lruSize, TextId::kDnsInvalidInterval}}},
      {"an LRU size past 32 bits",
       with(kind(DnsServerType::fake),
            [](auto& f) {
              // 4294967296 is kMaxUint32 plus one, the first value that the message's unsigned
              // 32-bit field cannot hold.
              f.pool = "198.18.0.0/15";
              f.lruSize = "4294967296";
            }),
       "",
       {{DnsServerField::lruSize, TextId::kDnsInvalidInterval}}},
      {"an empty LRU size",
       with(kind(DnsServerType::fake),
            [](auto& f) {
              // Clearing the input removes the default 6666 and does not bring it back on save. An
              // empty number has its own message, distinct from the one for a number out of range.
              f.pool = "198.18.0.0/15";
              f.lruSize = "";
            }),
       "",
       {{DnsServerField::lruSize, TextId::kDnsFieldEmpty}}},
      {"the name is trimmed", with(kind(DnsServerType::go), [](auto& f) { f.name = " my dns "; }),
       R"pb(go_dns_server {}
            name: "my dns")pb"},
      {"a blank name",
       with(kind(DnsServerType::go), [](auto& f) { f.name = "  "; }),
       "",
       {{DnsServerField::name, TextId::kDnsFieldEmpty}}},
      {"no kind",
       with(kind(plain), [](auto& f) { f.type.reset(); }),
       "",
       {{DnsServerField::type, TextId::kDnsFieldEmpty}}},
      {"inputs of other kinds are not checked",
       with(kind(DnsServerType::go),
            [](auto& f) {
              // These three values would each fail under a kind that shows them. Go shows none of
              // them, so they neither block the save nor reach the message; otherwise text left
              // from another kind would refuse a form whose bad input is out of sight.
              f.address = "not an address";
              f.pool = "nope";
              f.lruSize = "0";
            }),
       R"pb(go_dns_server {}
            name: "s")pb"},
  };
  // Holds the seven values of DnsServerField. A field added to the enum has to be added here too,
  // or the loop below will not notice a message raised for it.
  const DnsServerField all[] = {DnsServerField::name,         DnsServerField::type,
                                DnsServerField::pool,         DnsServerField::lruSize,
                                DnsServerField::address,      DnsServerField::clientIp,
                                DnsServerField::cacheDuration};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DnsServerFormFields f;
    // Applied to a fresh set of fields, so the defaults hold for whatever a case leaves alone,
    // such as the LRU size of 6666 in the first fake case.
    c.fill(f);
    auto got = DnsServerFormData(f);
    if (!c.config.empty()) {
      // ASSERT leaves the test at once, so the cases after a failing one do not run. It has to
      // come before std::get, which throws when the variant holds the other alternative.
      ASSERT_TRUE(std::holds_alternative<kivo::dns::DnsServerConfig>(got));
      EXPECT_EQ(Dump(std::get<kivo::dns::DnsServerConfig>(got)),
                Dump(Parse<kivo::dns::DnsServerConfig>(c.config)));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<DnsServerFormErrors>(got));
    const auto& errors = std::get<DnsServerFormErrors>(got);
    for (DnsServerField field : all) {
      auto want = c.errors.find(field);
      std::optional<TextId> expected;
      // Stays empty for an input that the case does not list, and the two checks below then demand
      // that no message is given.
      if (want != c.errors.end()) expected = want->second;
      // The field is streamed as an int because a scoped enum has no stream output; the number is
      // its position in DnsServerField.
      EXPECT_EQ(errors.Of(field), expected) << static_cast<int>(field);
      // The check that runs as the input changes says the same as Save.
      EXPECT_EQ(CheckDnsServerField(f, field), expected) << static_cast<int>(field);
    }
  }
}

// The address check depends on a second input, which is why CheckDnsServerField takes all the
// fields and not one text. The kind is the default, plain; TLS gives the box no such effect, as
// the table above shows. Ticking the box changes the verdict on an untouched address, so a message
// shown earlier can be out of date.
TEST(DnsServerFormTest, TheDefaultNicBoxDecidesWhetherNoAddressPasses) {
  DnsServerFormFields f;
  f.name = "s";
  EXPECT_EQ(CheckDnsServerField(f, DnsServerField::address), TextId::kDnsFieldEmpty);
  f.useDefaultDns = true;
  EXPECT_EQ(CheckDnsServerField(f, DnsServerField::address), std::nullopt);
}

// Goes from a stored row to the inputs and back to a message. The form has a single LRU size for
// all pools, so stored sizes of 10 and 20 open as "10" and both pools are saved with 10. A stored
// cache duration of 0 opens as an empty input, and 30 opens as "30".
TEST(DnsServerFormTest, AStoredServerFillsTheInputsAndSavesBack) {
  struct Case {
    const char* name;
    std::string stored;
    DnsServerType type;
    std::string address, pool, lru, cache, client;
    bool use_default;
    // What saving the untouched form gives; the stored text when empty.
    std::string saved;
  };
  const std::vector<Case> cases = {
      {"plain",
       R"pb(plain_dns_server {
              addresses: "192.0.2.1:53"
              addresses: "[2001:db8::1]:53"
              use_default_dns: true
            }
            cache_duration: 0
            client_ip: "198.51.100.7"
            ip_tags: "cn")pb",
       DnsServerType::plain, "192.0.2.1:53,[2001:db8::1]:53", "", "6666", "", "198.51.100.7", true,
       ""},
      {"fake pools of different sizes save with the first's size",
       R"pb(fake_dns_server {
              pool_configs { cidr: "198.18.0.0/15" lru_size: 10 }
              pool_configs { cidr: "fc00::/18" lru_size: 20 }
            })pb",
       DnsServerType::fake, "", "198.18.0.0/15,fc00::/18", "10", "", "", false,
       R"pb(fake_dns_server {
              pool_configs { cidr: "198.18.0.0/15" lru_size: 10 }
              pool_configs { cidr: "fc00::/18" lru_size: 10 }
            })pb"},
      {"fake without pools shows the default size", R"pb(fake_dns_server {})pb",
       DnsServerType::fake, "", "", "6666", "", "", false, "-"},
      {"DoH", R"pb(doh_dns_server { url: "https://dns.example/q" }
                   cache_duration: 30)pb",
       DnsServerType::doh, "https://dns.example/q", "", "6666", "30", "", false, ""},
      {"TLS", R"pb(tls_dns_server { addresses: "192.0.2.1:853" })pb", DnsServerType::tls,
       "192.0.2.1:853", "", "6666", "", "", false, ""},
      {"QUIC", R"pb(quic_dns_server { address: "dns.example:853" })pb", DnsServerType::quic,
       "dns.example:853", "", "6666", "", "", false, ""},
      {"no case set opens as plain", "", DnsServerType::plain, "", "", "6666", "", "", false, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A text of "" gives a message with no kind set, which must open as plain with every input at
    // its default apart from the name.
    database::DnsServer row = Single("s", c.stored);
    DnsServerFormFields f = DnsServerFormFieldsOf(row);
    EXPECT_EQ(f.name, "s");
    EXPECT_EQ(f.type, c.type);
    EXPECT_EQ(f.address, c.address);
    EXPECT_EQ(f.pool, c.pool);
    EXPECT_EQ(f.lruSize, c.lru);
    EXPECT_EQ(f.cacheDuration, c.cache);
    EXPECT_EQ(f.clientIp, c.client);
    EXPECT_EQ(f.useDefaultDns, c.use_default);
    // A "-" marks rows whose untouched form is not saved in this test: a fake server without pools
    // and a server with no kind. Both open with a required input empty, pool or address, which the
    // form refuses.
    if (c.saved == "-") continue;
    auto saved = DnsServerFormData(f);
    ASSERT_TRUE(std::holds_alternative<kivo::dns::DnsServerConfig>(saved));
    // An empty `saved` means that the round trip must give back the stored text. The IP tags have
    // no check of their own above; the plain case covers them here through its "cn".
    kivo::dns::DnsServerConfig want =
        Parse<kivo::dns::DnsServerConfig>(c.saved.empty() ? c.stored : c.saved);
    // The texts in the table carry no name, while the saved message has the one given by `Single`.
    want.set_name("s");
    EXPECT_EQ(Dump(std::get<kivo::dns::DnsServerConfig>(saved)), Dump(want));
  }
}

TEST(DnsServerFormTest, TheAddressTextSurvivesAChangeOfKind) {
  DnsServerFormFields f;
  f.name = "s";
  f.address = "192.0.2.1:853";
  // The address was entered while the form was still plain. The kinds with an address share one
  // input, so the same text becomes a TLS address once the kind changes.
  f.type = DnsServerType::tls;
  auto saved = DnsServerFormData(f);
  ASSERT_TRUE(std::holds_alternative<kivo::dns::DnsServerConfig>(saved));
  EXPECT_EQ(std::get<kivo::dns::DnsServerConfig>(saved).tls_dns_server().addresses(0),
            "192.0.2.1:853");
}

// --- Kinds ---

TEST(DnsServerKindTest, TheFirstCaseSetTellsTheKind) {
  struct Case {
    database::DnsServer row;
    DnsServerType type;
    std::string_view label;
  };
  // Three kinds of row end as plain: one that is plain, one whose message has no kind set, and the
  // groups, which have no single-server message at all. The label therefore cannot tell a group
  // from a plain server.
  const std::vector<Case> cases = {
      {Single("a", R"pb(fake_dns_server {})pb"), DnsServerType::fake, "Fake"},
      {Single("a", R"pb(plain_dns_server {})pb"), DnsServerType::plain, "UDP/TCP"},
      {Single("a", R"pb(doh_dns_server {})pb"), DnsServerType::doh, "HTTPS"},
      {Single("a", R"pb(tls_dns_server {})pb"), DnsServerType::tls, "TLS"},
      {Single("a", R"pb(quic_dns_server {})pb"), DnsServerType::quic, "QUIC"},
      {Single("a", R"pb(go_dns_server {})pb"), DnsServerType::go, "Go"},
      {Single("a", R"pb(empty_dns_server {})pb"), DnsServerType::empty, "Empty"},
      {Single("a", ""), DnsServerType::plain, "UDP/TCP"},
      {Concurrent("g", {"a"}), DnsServerType::plain, "UDP/TCP"},
      {Serial("g", {"a"}, 1), DnsServerType::plain, "UDP/TCP"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetDnsServerType(c.row), c.type) << c.label;
    EXPECT_EQ(DnsServerTypeLabel(GetDnsServerType(c.row)), c.label);
  }
  // Compares the whole list, which fixes both the wording and the order of kDnsServerTypes, the
  // order of the kind menu.
  Strings labels;
  for (DnsServerType t : kDnsServerTypes) labels.emplace_back(DnsServerTypeLabel(t));
  EXPECT_EQ(labels, (Strings{"Fake", "UDP/TCP", "HTTPS", "TLS", "QUIC", "Go", "Empty"}));
}

// --- Group forms ---

TEST(DnsGroupFormTest, TheIntervalChecks) {
  struct Case {
    std::string interval;
    std::optional<TextId> error;
    uint32_t stored;
  };
  // Zero is a valid interval, unlike an LRU size of 0. Surrounding spaces are dropped, fractions
  // and signs are refused, and the bound is that of the unsigned 32-bit field: 4294967295 passes
  // and one more fails. An empty text gets kDnsFieldRequired, where the single server form uses
  // kDnsFieldEmpty.
  const std::vector<Case> cases = {
      {"1", std::nullopt, 1},
      {"0", std::nullopt, 0},
      {" 30 ", std::nullopt, 30},
      {"4294967295", std::nullopt, 4294967295u},
      {"", TextId::kDnsFieldRequired, 0},
      {"1.5", TextId::kDnsInvalidInterval, 0},
      {"abc", TextId::kDnsInvalidInterval, 0},
      {"-1", TextId::kDnsInvalidInterval, 0},
      {"4294967296", TextId::kDnsInvalidInterval, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    DnsGroupForm form(DnsGroupKind::serial, {Single("a", "")});
    EXPECT_EQ(form.interval, "1");
    // Name and member are both supplied so that the interval alone decides whether SerialData
    // returns a message.
    form.name = "g";
    form.interval = c.interval;
    form.add("a");
    EXPECT_EQ(form.Validate().interval, c.error);
    auto data = form.SerialData();
    // Save must agree with Validate: a message for the interval means no data, and no message
    // means data. ASSERT keeps a mismatch from going on to the comparison below.
    ASSERT_EQ(data.has_value(), !c.error.has_value());
    if (data) {
      EXPECT_EQ(data->interval(), c.stored);
    }
  }
  // The concurrent form has no interval.
  DnsGroupForm concurrent(DnsGroupKind::concurrent, {});
  // The same text would be refused by the serial form; here the input is not used, so leftovers in
  // it must not block saving.
  concurrent.interval = "x";
  EXPECT_EQ(concurrent.Validate().interval, std::nullopt);
}

// Validate reports the missing name and the missing member together, so the user sees both at
// once. A name alone is still not enough, and " g " is stored as "g". The serial form saves its
// untouched interval, 1.
TEST(DnsGroupFormTest, SaveNeedsANameAndAMember) {
  for (DnsGroupKind kind : {DnsGroupKind::concurrent, DnsGroupKind::serial}) {
    DnsGroupForm form(kind, {Single("a", "")});
    DnsGroupFormErrors e = form.Validate();
    EXPECT_EQ(e.name, TextId::kDnsFieldRequired);
    EXPECT_TRUE(e.noMembers);
    EXPECT_FALSE(form.ConcurrentData() || form.SerialData());
    form.name = " g ";
    EXPECT_FALSE(form.ConcurrentData() || form.SerialData());
    form.add("a");
    if (kind == DnsGroupKind::concurrent) {
      auto g = form.ConcurrentData();
      ASSERT_TRUE(g);
      EXPECT_EQ(Dump(*g),
                Dump(Parse<kivo::dns::ConcurrentDnsServer>(R"pb(dns_servers: "a" name: "g")pb")));
    } else {
      auto g = form.SerialData();
      ASSERT_TRUE(g);
      EXPECT_EQ(Dump(*g), Dump(Parse<kivo::dns::SerialDnsServer>(R"pb(dns_servers: "a"
                                                                      interval: 1
                                                                      name: "g")pb")));
    }
  }
}

TEST(DnsGroupFormTest, TheMenuOffersWhatIsNotChosenAndTheButtonFollows) {
  DnsGroupForm form(DnsGroupKind::concurrent, {Single("a", R"pb(doh_dns_server {})pb"),
                                               Single("b", ""), Concurrent("other", {"a"})});
  // Groups are offered as members too. "other" is a concurrent group, and its label is "UDP/TCP"
  // because a row without a single-server message counts as plain.
  EXPECT_EQ(form.menuEntries(), (Strings{"a (HTTPS)", "b (UDP/TCP)", "other (UDP/TCP)"}));
  // Chosen out of the offered order on purpose: the members keep the order of choice (b, a,
  // other), while the menu keeps the offered order.
  form.add("b");
  form.add("a");
  form.add("other");
  EXPECT_FALSE(form.canAdd());
  EXPECT_TRUE(form.menuEntries().empty());
  // The index counts the chosen members, not the offered servers: the members are b, a, other, so
  // 1 is "a", though "a" is first among the offered. Once removed it is back in the menu, and the
  // others keep their order.
  form.removeAt(1);  // "a"
  EXPECT_TRUE(form.canAdd());
  EXPECT_EQ(form.menuEntries(), Strings{"a (HTTPS)"});
  EXPECT_EQ(form.members(), (Strings{"b", "other"}));
}

// A member whose server is no longer offered must survive an edit, otherwise opening and saving a
// group would silently change it. The stored interval of 0 also has to replace the form's default
// "1".
TEST(DnsGroupFormTest, EditingKeepsADeletedMemberAndItsOrder) {
  database::DnsServer edited = Serial("g", {"gone", "a", "b"}, 0);
  DnsGroupForm form(DnsGroupKind::serial, {Single("a", ""), Single("b", "")}, &edited);
  EXPECT_EQ(form.name, "g");
  EXPECT_EQ(form.interval, "0");
  EXPECT_EQ(form.members(), (Strings{"gone", "a", "b"}));
  // Both offered servers are already members, so nothing can be added; "gone" has no offered row
  // and does not count.
  EXPECT_FALSE(form.canAdd());
  // The key joins kind, member name and position. `add` accepts a name that is already there, and
  // the position keeps the keys of such rows apart.
  EXPECT_EQ(form.rowKey(0), "serial-gone-0");
  auto g = form.SerialData();
  ASSERT_TRUE(g);
  EXPECT_EQ(Dump(*g), Dump(Parse<kivo::dns::SerialDnsServer>(
                          R"pb(dns_servers: "gone"
                               dns_servers: "a"
                               dns_servers: "b"
                               interval: 0
                               name: "g")pb")));
}

TEST(DnsGroupFormTest, DraggingLandsWhereTheRowWasDropped) {
  struct Case {
    size_t from, to;
    Strings order;
  };
  // `to` counts rows before the dragged one is taken out. For 0 to 3, removing "a" leaves b, c and
  // the target becomes 2, giving b, c, a. For 1 to 2 the target becomes 1, so nothing moves. For 2
  // to 0 the target lies earlier and is used as it is. A start of 5 is past the three rows and
  // changes nothing.
  const std::vector<Case> cases = {
      {0, 3, {"b", "c", "a"}}, {0, 2, {"b", "a", "c"}}, {2, 0, {"c", "a", "b"}},
      {1, 1, {"a", "b", "c"}}, {1, 2, {"a", "b", "c"}}, {5, 0, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    DnsGroupForm form(DnsGroupKind::concurrent, {});
    for (const char* m : {"a", "b", "c"}) form.add(m);
    form.move(c.from, c.to);
    EXPECT_EQ(form.members(), c.order) << c.from << "->" << c.to;
  }
}

// --- Records ---

TEST(DnsRecordFormTest, FieldsGiveTheRecordOrTheMessages) {
  struct Case {
    const char* name;
    DnsRecordFields fields;
    std::string record;  // empty when refused
    std::optional<TextId> domain_error, ip_error;
  };
  // The domain is required and the addresses are optional. Unlike a server's name, the domain is
  // not trimmed: " probe.test " is stored with its spaces. Addresses are split at commas, with
  // spaces and blank pieces dropped, and must be bare, so a prefix length or a port refuses them.
  const std::vector<Case> cases =
      {
          {"a domain alone", {"probe.test", "", ""}, R"pb(domain: "probe.test")pb"},
          {"addresses and a proxied domain",
           {"probe.test", "192.0.2.7, 2001:db8::7", "cdn.probe.test"},
           R"pb(domain: "probe.test"
                ip: "192.0.2.7"
                ip: "2001:db8::7"
                proxied_domain: "cdn.probe.test")pb"},
          {"spaces and empty pieces",
           {"probe.test", " 192.0.2.7 ,, 192.0.2.8 ,", ""},
           R"pb(domain: "probe.test" ip: "192.0.2.7" ip: "192.0.2.8")pb"},
          {"the domain is kept as typed",
           {" probe.test ", "", ""},
           R"pb(domain: " probe.test ")pb"},
          {"a CIDR", {"probe.test", "192.0.2.0/24", ""}, "", std::nullopt, TextId::kDnsInvalidIp},
          {"an address with a port",
           {"probe.test", "192.0.2.7:53", ""},
           "",
           std::nullopt,
           TextId::kDnsInvalidIp},
          {"no domain", {"", "192.0.2.7", ""}, "", TextId::kDnsFieldEmpty, std::nullopt},
      };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DnsRecordFormData(c.fields);
    if (!c.record.empty()) {
      ASSERT_TRUE(std::holds_alternative<kivo::dns::Record>(got));
      EXPECT_EQ(Dump(std::get<kivo::dns::Record>(got)), Dump(Parse<kivo::dns::Record>(c.record)));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<DnsRecordErrors>(got));
    // Both messages are compared in each refused case, so an error on one input must not bring up
    // one on the other.
    EXPECT_EQ(std::get<DnsRecordErrors>(got).domain, c.domain_error);
    EXPECT_EQ(std::get<DnsRecordErrors>(got).ips, c.ip_error);
  }
  // Addresses are joined with ", ", while the server form joins with a bare comma. Either text can
  // be saved again, because the pieces are trimmed.
  DnsRecordFields filled = DnsRecordFieldsOf(Parse<kivo::dns::Record>(
      R"pb(domain: "d" ip: "192.0.2.7" ip: "2001:db8::7" proxied_domain: "p")pb"));
  EXPECT_EQ(filled.domain, "d");
  EXPECT_EQ(filled.ips, "192.0.2.7, 2001:db8::7");
  EXPECT_EQ(filled.proxiedDomain, "p");
}

// --- Rules ---

TEST(DnsRuleTest, TheSummaryRows) {
  const auto& en = l10n::AppLocalizations::Of(l10n::Language::en);
  struct Case {
    std::string rule;
    Strings rows;
  };
  // "Match All" stands for a rule without conditions. A rule with a plain domain does have one,
  // but plain domains have no summary row, so its list is empty and must not claim to match all.
  // Sets come before types, and the values within a row keep their stored order.
  const std::vector<Case> cases = {
      {"", {"Match All"}},
      {R"pb(domains { value: "example.com" })pb", {}},
      {R"pb(domain_tags: "cn" domain_tags: "ads")pb", {"Domain Set: cn, ads"}},
      {R"pb(included_types: DnsType_AAAA included_types: DnsType_A)pb",
       {"Type: DnsType_AAAA, DnsType_A"}},
      {R"pb(domain_tags: "cn" included_types: DnsType_HTTPS)pb",
       {"Domain Set: cn", "Type: DnsType_HTTPS"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DnsRuleSummary(Parse<kivo::dns::DnsRuleConfig>(c.rule), en), c.rows) << c.rule;
  }
  Strings names;
  for (auto t : DnsTypes()) names.push_back(DnsTypeName(t));
  // Fixes the number, the order and the shown names of the query types in one comparison.
  EXPECT_EQ(names,
            (Strings{"DnsType_A", "DnsType_AAAA", "DnsType_NS", "DnsType_CNAME", "DnsType_SOA",
                     "DnsType_PTR", "DnsType_MX", "DnsType_TXT", "DnsType_SRV", "DnsType_NAPTR",
                     "DnsType_CAA", "DnsType_SVCB", "DnsType_HTTPS", "DnsType_ANY"}));
}

TEST(DnsRuleTest, TypesAreKeptInTickingOrder) {
  DnsRuleForm form;
  EXPECT_EQ(form.enabledConditions(), 0);
  // The list goes MX, then MX A, then A after the third call removes MX, then A MX. Ticking again
  // puts a type at the end and not back in its old place.
  form.toggleType(kivo::dns::DnsType_MX);
  form.toggleType(kivo::dns::DnsType_A);
  form.toggleType(kivo::dns::DnsType_MX);
  form.toggleType(kivo::dns::DnsType_MX);
  EXPECT_EQ(Dump(form.working()),
            Dump(Parse<kivo::dns::DnsRuleConfig>(R"pb(included_types: DnsType_A
                                                      included_types: DnsType_MX)pb")));
  EXPECT_TRUE(form.typesEnabled());
  EXPECT_EQ(form.enabledConditions(), 1);
  form.mutableWorking().add_domain_tags("cn");
  // A change made through `mutableWorking` bypasses the form, so the condition flags stay as they
  // were until this call. `toggleType` needs no such call.
  form.updateNontrivial();
  EXPECT_EQ(form.enabledConditions(), 2);
  // Taking out the last type turns the types condition off by itself; the domain condition added
  // above stays.
  form.toggleType(kivo::dns::DnsType_A);
  form.toggleType(kivo::dns::DnsType_MX);
  EXPECT_EQ(form.enabledConditions(), 1);
  EXPECT_TRUE(form.domainEnabled());
}

TEST(DnsRuleTest, SaveNeedsANameAndAServer) {
  const auto rule = Parse<kivo::dns::DnsRuleConfig>(R"pb(dns_server_name: "b"
                                                         rule_name: "r"
                                                         domain_tags: "cn")pb");
  DnsRuleForm form(rule);
  EXPECT_EQ(form.ruleName, "r");
  EXPECT_EQ(form.enabledConditions(), 1);
  // Before the rows arrive nothing is selected.
  EXPECT_FALSE(form.formData());
  EXPECT_EQ(form.serverError(), TextId::kDnsSelectAtLeastOne);
  // Two rows are named "b", a group and a single server. The first match wins, so index 1 is
  // selected; the choice goes by name alone and ignores the type of row.
  form.serversLoaded({Single("a", ""), Concurrent("b", {"a"}), Single("b", "")});
  ASSERT_EQ(form.selected(), size_t{1});
  form.ruleName = "";
  EXPECT_FALSE(form.formData());
  EXPECT_EQ(form.nameError(), TextId::kDnsEnterRuleName);
  // Saved with its spaces, as the expected text shows, unlike the names of servers and groups.
  form.ruleName = " renamed ";
  // Selecting by index replaces the server the rule named: row 0 is "a", and that name is what
  // formData writes to dns_server_name.
  form.select(0);
  EXPECT_EQ(form.serverError(), std::nullopt);
  form.toggleType(kivo::dns::DnsType_A);
  auto saved = form.formData();
  ASSERT_TRUE(saved);
  EXPECT_EQ(Dump(*saved), Dump(Parse<kivo::dns::DnsRuleConfig>(
                              R"pb(dns_server_name: "a"
                                   domain_tags: "cn"
                                   included_types: DnsType_A
                                   rule_name: " renamed ")pb")));
  // The rule the form was opened with is untouched (a cancelled edit leaves it as it was).
  EXPECT_EQ(rule.included_types_size(), 0);
  EXPECT_EQ(rule.dns_server_name(), "b");
}

TEST(DnsRuleTest, ARuleNamingAMissingServerOpensWithNoneSelected) {
  DnsRuleForm form(Parse<kivo::dns::DnsRuleConfig>(R"pb(dns_server_name: "gone")pb"));
  form.serversLoaded({Single("a", "")});
  EXPECT_EQ(form.selected(), std::nullopt);
  // The name is filled in so that the missing server is the sole reason for the refusal.
  form.ruleName = "r";
  EXPECT_FALSE(form.formData());
  // A choice made before the rows arrived stays.
  DnsRuleForm early(Parse<kivo::dns::DnsRuleConfig>(R"pb(dns_server_name: "a")pb"));
  early.serversLoaded({Single("x", ""), Single("a", "")});
  // The first load selected index 1, the row named "a". The second load would find that row again,
  // so the result of 0 shows that an existing selection is not replaced.
  early.select(0);
  early.serversLoaded({Single("x", ""), Single("a", "")});
  EXPECT_EQ(early.selected(), size_t{0});
}

// Makes a mode whose rules carry just a name, enough to follow their order. The fixed id lets a
// test see that the reported mode is still the same row.
database::CustomRouteMode ModeWith(Strings rule_names, Strings internal = {}) {
  database::CustomRouteMode mode;
  mode.id = 7;
  mode.name = "m";
  for (const auto& n : rule_names) mode.dnsRules.add_rules()->set_rule_name(n);
  mode.internalDnsServers = std::move(internal);
  return mode;
}

Strings RuleNames(const database::CustomRouteMode& mode) {
  Strings out;
  for (const auto& r : mode.dnsRules.rules()) out.push_back(r.rule_name());
  return out;
}

TEST(ModeDnsEditorTest, RuleEditsReportTheMode) {
  struct Case {
    const char* name;
    std::function<void(ModeDnsEditor&)> edit;
    Strings order;
    // The number of calls to the owner. As the owner stores the mode on each one, an edit that
    // changes nothing must give 0.
    int reports;
  };
  auto rule = [](const char* n) {
    kivo::dns::DnsRuleConfig r;
    r.set_rule_name(n);
    return r;
  };
  const std::vector<Case> cases = {
      {"a new rule goes to the top",
       [&](auto& e) { e.addRule(rule("new")); },
       {"new", "a", "b", "c"},
       1},
      {"the first of three dragged to the end",
       [](auto& e) { e.moveRule(0, 3); },
       {"b", "c", "a"},
       1},
      {"the last dragged to the top", [](auto& e) { e.moveRule(2, 0); }, {"c", "a", "b"}, 1},
      {"an edit replaces in place",
       [&](auto& e) { e.replaceRule(1, rule("B")); },
       {"a", "B", "c"},
       1},
      {"delete", [](auto& e) { e.removeRule(0); }, {"b", "c"}, 1},
      {"out of range does nothing",
       [&](auto& e) {
         // With three rules the last valid index is 2, so 3 is the first one out of range. All
         // three edits are ignored without a report.
         e.removeRule(3);
         e.replaceRule(3, rule("x"));
         e.moveRule(4, 0);
       },
       {"a", "b", "c"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the editor because its callback holds references to both.
    int reports = 0;
    Strings reported;
    ModeDnsEditor editor(ModeWith({"a", "b", "c"}), [&](const database::CustomRouteMode& m) {
      ++reports;
      reported = RuleNames(m);
      EXPECT_EQ(m.id, 7);
    });
    c.edit(editor);
    // The order is checked in the editor and, below, in the mode handed to the callback: a report
    // sent before the edit would carry the old order.
    EXPECT_EQ(RuleNames(editor.mode()), c.order);
    EXPECT_EQ(reports, c.reports);
    if (reports > 0) {
      // Skipped without a report, since `reported` would then still be empty.
      EXPECT_EQ(reported, c.order);
    }
  }
}

// The list may hold a name twice, so removal takes one entry per call: from a, Hijack, a the first
// "a" goes and the later one stays. Two additions and one removal make three reports; removing a
// name that is not there adds none.
TEST(ModeDnsEditorTest, InternalServersTakeRepeatsAndLoseTheFirstOccurrence) {
  int reports = 0;
  ModeDnsEditor editor(ModeWith({}, {"a"}), [&](const auto&) { ++reports; });
  editor.addInternalServer("Hijack");
  editor.addInternalServer("a");
  EXPECT_EQ(editor.mode().internalDnsServers, (Strings{"a", "Hijack", "a"}));
  editor.removeInternalServer("a");
  EXPECT_EQ(editor.mode().internalDnsServers, (Strings{"Hijack", "a"}));
  editor.removeInternalServer("missing");
  EXPECT_EQ(reports, 3);
}

}  // namespace
}  // namespace corvane::dns
