#pragma once

// The user's static DNS records, answered before any rule or server.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "app/dns/cache.h"
#include "common/dns/message/message.h"
#include "kivo/dns/dns.pb.h"

namespace quarl::dns {

class StaticDnsServer {
 public:
  // A reply when a stored answer matches the query's first question exactly (name byte for byte,
  // type, class): the query's id and question with the stored answer records.
  std::optional<dnsmsg::Message> ReplyFor(const dnsmsg::Message& query) const;

  size_t Size() const noexcept { return cache_.size(); }

 private:
  friend StaticDnsServer NewStaticDnsServer(
      const google::protobuf::RepeatedPtrField<kivo::dns::Record>& records,
      const google::protobuf::RepeatedPtrField<std::string>& record_strings);
  std::unordered_map<QuestionKey, dnsmsg::Message, QuestionKeyHash, QuestionKeyEq> cache_;
};

// Builds the table: each record's addresses as A (TTL 3600) and AAAA answers under the absolute
// domain, its proxied domain as a CNAME answer, then each record text as an answer of its own
// (a later entry for the same question replaces an earlier one). Bad entries are logged and
// skipped; it never fails.
StaticDnsServer NewStaticDnsServer(
    const google::protobuf::RepeatedPtrField<kivo::dns::Record>& records,
    const google::protobuf::RepeatedPtrField<std::string>& record_strings);

}  // namespace quarl::dns
