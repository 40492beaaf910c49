#include "app/dns/static.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log/log.h"

namespace quarl::dns {
namespace {

using ::testing::HasSubstr;

dnsmsg::Message Query(std::string name, uint16_t type, uint16_t id = 7) {
  dnsmsg::Message m;
  m.header.id = id;
  m.header.recursion_desired = true;
  m.questions.push_back({std::move(name), type, dnsmsg::kClassINET});
  return m;
}

// The answers of the reply as zone-file texts, or "<no match>".
std::vector<std::string> Answers(const StaticDnsServer& s, const dnsmsg::Message& q) {
  auto r = s.ReplyFor(q);
  if (!r) return {"<no match>"};
  std::vector<std::string> out;
  for (const auto& rr : r->answers) out.push_back(rr.String());
  return out;
}

class StaticDnsServerTest : public ::testing::Test {
 protected:
  void AddRecord(std::string domain, std::vector<std::string> ips, std::string proxied = "") {
    auto* r = config_.add_records();
    r->set_domain(std::move(domain));
    for (auto& ip : ips) r->add_ip(std::move(ip));
    r->set_proxied_domain(std::move(proxied));
  }
  void AddText(std::string text) { config_.add_record_strings(std::move(text)); }
  StaticDnsServer Build() {
    return NewStaticDnsServer(config_.records(), config_.record_strings());
  }
  std::string Logs() {
    std::string all;
    for (const auto& l : capture_.Lines()) all += l + "\n";
    return all;
  }

  kivo::dns::DnsConfig config_;
  log::Capture capture_{log::Level::kDebug};
};

TEST_F(StaticDnsServerTest, StructuredRecordsAnswerByFamilyWithTtl3600) {
  AddRecord("host.test", {"10.0.0.1", "fd00::1", "not-an-ip", "::ffff:10.0.0.2"});
  AddRecord("alias.test", {}, "target.test");
  AddRecord("both.test", {"10.0.0.9"}, "target.test");
  StaticDnsServer s = Build();
  EXPECT_THAT(Logs(), HasSubstr("invalid ip"));
  EXPECT_THAT(Logs(), HasSubstr("not-an-ip"));
  struct Case {
    std::string name;
    uint16_t type;
    std::vector<std::string> want;
  } cases[] = {
      {"host.test.",
       dnsmsg::kTypeA,
       {"host.test.\t3600\tIN\tA\t10.0.0.1", "host.test.\t3600\tIN\tA\t10.0.0.2"}},
      {"host.test.", dnsmsg::kTypeAAAA, {"host.test.\t3600\tIN\tAAAA\tfd00::1"}},
      {"HOST.test.", dnsmsg::kTypeA, {"<no match>"}},
      {"host.test", dnsmsg::kTypeA, {"<no match>"}},
      {"host.test.", dnsmsg::kTypeMX, {"<no match>"}},
      {"alias.test.", dnsmsg::kTypeCNAME, {"alias.test.\t3600\tIN\tCNAME\ttarget.test."}},
      {"alias.test.", dnsmsg::kTypeA, {"<no match>"}},
      {"both.test.", dnsmsg::kTypeA, {"both.test.\t3600\tIN\tA\t10.0.0.9"}},
      {"both.test.", dnsmsg::kTypeCNAME, {"both.test.\t3600\tIN\tCNAME\ttarget.test."}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Answers(s, Query(c.name, c.type)), c.want) << c.name << " " << c.type;
  }
}

TEST_F(StaticDnsServerTest, ReplyCarriesTheQueryIdAndQuestion) {
  AddRecord("host.test.", {"10.0.0.1"});
  StaticDnsServer s = Build();
  auto r = s.ReplyFor(Query("host.test.", dnsmsg::kTypeA, 4321));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.id, 4321);
  EXPECT_TRUE(r->header.response);
  EXPECT_TRUE(r->header.recursion_available);
  EXPECT_TRUE(r->header.recursion_desired);
  EXPECT_EQ(r->header.rcode, 0);
  ASSERT_EQ(r->questions.size(), 1u);
  EXPECT_EQ(r->questions[0].name, "host.test.");
  EXPECT_EQ(r->answers[0].ttl, 3600u);
  EXPECT_FALSE(s.ReplyFor(dnsmsg::Message{}));
}

TEST_F(StaticDnsServerTest, RecordTextsLaterOnesWinAndBadOnesAreSkipped) {
  AddRecord("host.test", {"10.0.0.1"});
  AddText("txt.test. 120 IN TXT \"first\"");
  AddText("");
  AddText("; only a comment");
  AddText("broken.test. 120 IN A not-an-address");
  AddText("txt.test. 90 IN TXT \"second\"");
  AddText("host.test 30 IN A 192.0.2.1");  // relative name, replaces the structured entry
  AddText("mx.test. 300 IN MX 10 mail.test.");
  StaticDnsServer s = Build();
  EXPECT_THAT(Logs(), HasSubstr("failed to create record"));
  EXPECT_THAT(Logs(), HasSubstr("broken.test."));
  struct Case {
    std::string name;
    uint16_t type;
    std::vector<std::string> want;
  } cases[] = {
      {"txt.test.", dnsmsg::kTypeTXT, {"txt.test.\t90\tIN\tTXT\t\"second\""}},
      {"host.test.", dnsmsg::kTypeA, {"host.test.\t30\tIN\tA\t192.0.2.1"}},
      {"mx.test.", dnsmsg::kTypeMX, {"mx.test.\t300\tIN\tMX\t10 mail.test."}},
      {"broken.test.", dnsmsg::kTypeA, {"<no match>"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Answers(s, Query(c.name, c.type)), c.want) << c.name;
  }
  EXPECT_EQ(s.Size(), 3u);
}

TEST_F(StaticDnsServerTest, BadDomainIsLoggedAndLeftOut) {
  AddRecord("bad domain.test", {"10.0.0.1"});
  AddRecord("ok.test", {"10.0.0.2"});
  StaticDnsServer s = Build();
  EXPECT_THAT(Logs(), HasSubstr("failed to create A record"));
  EXPECT_EQ(Answers(s, Query("ok.test.", dnsmsg::kTypeA)),
            std::vector<std::string>{"ok.test.\t3600\tIN\tA\t10.0.0.2"});
}

}  // namespace
}  // namespace quarl::dns
