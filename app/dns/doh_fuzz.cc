// Hostile reply bodies of a DNS-over-HTTPS server, fed to the decoding step as the server hands
// them over: decoded and checked against a query for "a.test." (type A), then, when accepted,
// rewritten for the next asker from the cache and recorded in the IP-to-domain map as a reply is.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "app/dns/cache.h"
#include "app/dns/doh.h"
#include "app/dns/ip_to_domain.h"
#include "common/dns/message/message.h"

namespace {

using namespace quarl;

dnsmsg::Message MakeQuery() {
  dnsmsg::Message q;
  q.header.id = 1;
  q.header.recursion_desired = true;
  q.questions.push_back({"a.test.", dnsmsg::kTypeA, dnsmsg::kClassINET});
  return q;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const dnsmsg::Message query = MakeQuery();
  static auto cache = std::make_shared<dns::RRCache>(0, std::chrono::seconds(30));
  static auto map = std::make_shared<dns::IPToDomain>();
  if (size > dns::kMaxDohBody) return 0;  // the client never hands out more
  auto reply = dns::DecodeDohReply(query, std::span<const uint8_t>(data, size));
  if (!reply) return 0;
  if (reply->header.rcode == dnsmsg::kRcodeSuccess && !reply->header.truncated) cache->Set(*reply);
  map->SetDomain(*reply, net::Address::Domain("https://doh.test/dns-query"));
  if (auto stored = cache->Get(query.questions.front())) {
    auto again = dns::MakeReply(query, *stored);
    (void)dnsmsg::Pack(again);
  }
  return 0;
}
