#include "app/dns/static.h"

#include <fmt/format.h>

#include "app/dns/server.h"
#include "common/log/log.h"

namespace quarl::dns {

namespace {

// The usual text of an IP address, IPv6 without brackets or zone.
std::string IPText(const net::Address& ip) {
  std::string s = net::IPAddress(ip.IP()).String();
  if (!s.empty() && s.front() == '[') s = s.substr(1, s.size() - 2);
  return s;
}

void AddAddresses(
    std::unordered_map<QuestionKey, dnsmsg::Message, QuestionKeyHash, QuestionKeyEq>& table,
    const std::string& domain, const std::vector<net::Address>& ips, uint16_t type,
    std::string_view type_text, const char* failure) {
  if (ips.empty()) return;
  dnsmsg::Message msg;
  msg.questions.push_back({dnsmsg::Fqdn(domain), type, dnsmsg::kClassINET});
  for (const auto& ip : ips) {
    auto rr = dnsmsg::ParseRR(fmt::format("{} 3600 IN {} {}", domain, type_text, IPText(ip)));
    if (!rr || !*rr) {
      log::Warn(failure, log::Err(rr ? errors::New("no record") : rr.error()),
                log::F("domain", domain));
      continue;
    }
    msg.answers.push_back(std::move(**rr));
  }
  QuestionKey key = QuestionKey::Of(msg.questions.front());
  table.insert_or_assign(std::move(key), std::move(msg));
}

}  // namespace

StaticDnsServer NewStaticDnsServer(
    const google::protobuf::RepeatedPtrField<kivo::dns::Record>& records,
    const google::protobuf::RepeatedPtrField<std::string>& record_strings) {
  StaticDnsServer s;
  auto& table = s.cache_;
  for (const auto& rec : records) {
    std::vector<net::Address> v4, v6;
    for (const auto& text : rec.ip()) {
      net::Address ip = net::ParseIPFromString(text);
      if (!ip.IsIP()) {
        log::Warn("invalid ip", log::F("ip", text));
        continue;
      }
      net::Address plain = net::IPAddress(ip.IP());
      (plain.IsIPv4() ? v4 : v6).push_back(std::move(plain));
    }
    AddAddresses(table, rec.domain(), v4, dnsmsg::kTypeA, "A", "failed to create A record");
    AddAddresses(table, rec.domain(), v6, dnsmsg::kTypeAAAA, "AAAA",
                 "failed to create AAAA record");
    if (!rec.proxied_domain().empty()) {
      auto rr =
          dnsmsg::ParseRR(fmt::format("{} 3600 IN CNAME {}", rec.domain(), rec.proxied_domain()));
      if (!rr || !*rr) {
        log::Warn("failed to create CNAME record",
                  log::Err(rr ? errors::New("no record") : rr.error()),
                  log::F("domain", rec.domain()));
      } else {
        dnsmsg::Message msg;
        msg.questions.push_back(
            {dnsmsg::Fqdn(rec.domain()), dnsmsg::kTypeCNAME, dnsmsg::kClassINET});
        msg.answers.push_back(std::move(**rr));
        QuestionKey key = QuestionKey::Of(msg.questions.front());
        table.insert_or_assign(std::move(key), std::move(msg));
      }
    }
  }
  for (const auto& text : record_strings) {
    auto rr = dnsmsg::ParseRR(text);
    if (!rr) {
      log::Warn("failed to create record", log::Err(rr.error()), log::F("record", text));
      continue;
    }
    if (!*rr) continue;
    QuestionKey key{(*rr)->name, (*rr)->type, (*rr)->rrclass};
    dnsmsg::Message msg;
    msg.answers.push_back(std::move(**rr));
    table.insert_or_assign(std::move(key), std::move(msg));
  }
  return s;
}

std::optional<dnsmsg::Message> StaticDnsServer::ReplyFor(const dnsmsg::Message& query) const {
  if (query.questions.empty()) return std::nullopt;
  auto it = cache_.find(QuestionKeyView::Of(query.questions.front()));
  if (it == cache_.end()) return std::nullopt;
  return MakeReply(query, it->second);
}

}  // namespace quarl::dns
