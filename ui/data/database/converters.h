#pragma once

// Converters of the columns that hold structured values: schema messages stored as their bare
// Protocol Buffers encoding (a BLOB), lists of texts stored as a compact JSON array (TEXT), and the
// SSH authentication method stored as its index (INTEGER). The database layer applies them when it
// reads or writes such a column; nothing else encodes or decodes these columns.
//
// The message encoding is a file format shared with the core, which reads and writes the same
// columns: fields this build's schema does not know are kept on reading and written back.
//
// A converter never sees SQL NULL on writing: a nullable column goes through `Nullable<C>`, which
// maps an absent value and NULL to each other. Reading NULL through a bare converter fails. All of
// them are stateless and may be used from any thread.

#include "common/errors/errors.h"
#include "kivo/common/geo/geo.pb.h"
#include "kivo/dns/dns.pb.h"
#include "kivo/geo/geo.pb.h"
#include "kivo/outbound/outbound.pb.h"
#include "kivo/router/router.pb.h"
#include "kivo/router/selector.pb.h"
#include "ui/data/database/values.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::database {

inline constexpr int kMaxJsonDepth = 100;

namespace detail {
// The stored bytes of a BLOB column: a text reads as its characters, a number as its text form.
quarl::Result<std::string> StoredBytes(const SqlValue& v, std::string_view type_name);
quarl::Error ParseFailure(std::string_view type_name);
// Whether no array or object of the JSON text lies deeper than `limit` (a scan, no parse).
bool JsonDepthWithin(std::string_view text, int limit);
}  // namespace detail

template <class M>
struct MessageConverter {
  using Value = M;
  static SqlValue ToSql(const M& m) { return Blob{m.SerializeAsString()}; }
  static quarl::Result<M> FromSql(const SqlValue& v) {
    auto bytes = detail::StoredBytes(v, M::descriptor()->full_name());
    if (!bytes) return tl::unexpected(bytes.error());
    M m;
    if (!m.ParseFromString(*bytes)) {
      return tl::unexpected(detail::ParseFailure(M::descriptor()->full_name()));
    }
    return m;
  }
};

using OutboundConverter = MessageConverter<kivo::outbound::HandlerConfig>;
using SelectorConfigConverter = MessageConverter<kivo::router::SelectorConfig>;
using RouterConfigConverter = MessageConverter<kivo::router::RouterConfig>;
using DnsRulesConverter = MessageConverter<kivo::dns::DnsRules>;
using DnsServerConverter = MessageConverter<kivo::dns::DnsServerConfig>;
using SerialDnsServerConverter = MessageConverter<kivo::dns::SerialDnsServer>;
using ConcurrentDnsServerConverter = MessageConverter<kivo::dns::ConcurrentDnsServer>;
using DnsRecordConverter = MessageConverter<kivo::dns::Record>;
using GeoDomainConverter = MessageConverter<kivo::common::geo::Domain>;
using GeositeConfigConverter = MessageConverter<kivo::geo::GeositeConfig>;
using GeoIpConfigConverter = MessageConverter<kivo::geo::GeoIPConfig>;
using GreatDomainSetConverter = MessageConverter<kivo::geo::GreatDomainSetConfig>;
using GreatIpSetConverter = MessageConverter<kivo::geo::GreatIPSetConfig>;
using CidrConverter = MessageConverter<kivo::common::geo::CIDR>;
using AppIdConverter = MessageConverter<kivo::router::AppId>;

// An ordered list of texts as a JSON array: "[]" for an empty list. Reading takes any JSON array;
// an element that is not a string becomes its JSON text (1, true, null, [2]).
struct StringListConverter {
  using Value = std::vector<std::string>;
  static SqlValue ToSql(const Value& list);
  static quarl::Result<Value> FromSql(const SqlValue& v);
};

// How an SSH server is logged in to; stored as its index.
enum class AuthMethod { kPassword = 0, kSshKey = 1 };

struct AuthMethodIndexConverter {
  using Value = AuthMethod;
  static SqlValue ToSql(AuthMethod m) { return static_cast<int64_t>(m); }
  // Only 0 and 1; any other value fails the read with a range error.
  static quarl::Result<AuthMethod> FromSql(const SqlValue& v);
};

// A nullable column: NULL and an absent value map to each other, and only present values reach the
// converter. An empty message or list is present, and stored as such.
template <class C>
struct Nullable {
  using Value = std::optional<typename C::Value>;
  static SqlValue ToSql(const Value& v) {
    if (!v) return Null{};
    return C::ToSql(*v);
  }
  static quarl::Result<Value> FromSql(const SqlValue& v) {
    if (std::holds_alternative<Null>(v)) return Value{};
    auto inner = C::FromSql(v);
    if (!inner) return tl::unexpected(inner.error());
    return Value{std::move(*inner)};
  }
};

}  // namespace corvane::database
