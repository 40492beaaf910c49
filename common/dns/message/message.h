#pragma once

// DNS messages (RFC 1035 with AAAA, EDNS(0), client subnet, SVCB/HTTPS) as plain values, their
// wire form and the zone-file text of single records.
//
// Names are kept in presentation form, case preserved, absolute with their final dot
// ("example.test."; the root is "."). Label bytes that would be ambiguous in text (".", "\", the
// zone-file special characters, non-printable bytes) are escaped as "\." or "\DDD", so a name read
// from the wire goes back to the same bytes. `Pack` also takes a name without the final dot and
// treats it as absolute.
//
// Everything read from the wire is bounded: a name is at most 255 bytes on the wire, a label at
// most 63, a compression pointer must point before the place that refers to it (so a name is read
// in one pass and never loops), every length and count is checked against the bytes that are
// there, and a malformed message is an error value.

#include "common/errors/errors.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarl::dnsmsg {

// Record types with typed data; every other type is kept as `Raw` data.
inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNS = 2;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeSOA = 6;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeMX = 15;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kTypeSVCB = 64;
inline constexpr uint16_t kTypeHTTPS = 65;
inline constexpr uint16_t kTypeANY = 255;

inline constexpr uint16_t kClassINET = 1;
inline constexpr uint16_t kClassCHAOS = 3;
inline constexpr uint16_t kClassANY = 255;

inline constexpr uint8_t kOpcodeQuery = 0;

inline constexpr uint8_t kRcodeSuccess = 0;
inline constexpr uint8_t kRcodeFormatError = 1;
inline constexpr uint8_t kRcodeServerFailure = 2;
inline constexpr uint8_t kRcodeNameError = 3;
inline constexpr uint8_t kRcodeNotImplemented = 4;
inline constexpr uint8_t kRcodeRefused = 5;

// EDNS option code of the client subnet (RFC 7871).
inline constexpr uint16_t kEdnsClientSubnet = 8;
// SvcParamKeys (RFC 9460).
inline constexpr uint16_t kSvcMandatory = 0;
inline constexpr uint16_t kSvcAlpn = 1;
inline constexpr uint16_t kSvcNoDefaultAlpn = 2;
inline constexpr uint16_t kSvcPort = 3;
inline constexpr uint16_t kSvcIPv4Hint = 4;
inline constexpr uint16_t kSvcECH = 5;
inline constexpr uint16_t kSvcIPv6Hint = 6;

// The largest message `Pack` makes and the most a TCP length prefix can carry.
inline constexpr size_t kMaxMessageSize = 65535;
// Wire length bounds of names.
inline constexpr size_t kMaxNameLength = 255;
inline constexpr size_t kMaxLabelLength = 63;

struct Header {
  uint16_t id = 0;
  bool response = false;  // QR
  uint8_t opcode = 0;     // 4 bits
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool zero = false;  // the reserved Z bit, kept as it came
  bool authenticated_data = false;
  bool checking_disabled = false;
  // The 4-bit response code of the header; the upper bits of an extended code sit in the OPT
  // record's TTL field and are not merged here.
  uint8_t rcode = 0;

  bool operator==(const Header&) const = default;
};

struct Question {
  std::string name;
  uint16_t type = 0;
  uint16_t qclass = kClassINET;

  // "example.test.\tIN\tA"
  std::string String() const;
  bool operator==(const Question&) const = default;
};

// Typed record data.
struct A {
  std::array<uint8_t, 4> ip{};
  bool operator==(const A&) const = default;
};
struct AAAA {
  std::array<uint8_t, 16> ip{};
  bool operator==(const AAAA&) const = default;
};
struct CNAME {
  std::string target;
  bool operator==(const CNAME&) const = default;
};
struct NS {
  std::string host;
  bool operator==(const NS&) const = default;
};
struct PTR {
  std::string ptr;
  bool operator==(const PTR&) const = default;
};
struct MX {
  uint16_t preference = 0;
  std::string exchange;
  bool operator==(const MX&) const = default;
};
struct TXT {
  // Each character-string as its raw bytes (at most 255 each).
  std::vector<std::string> txt;
  bool operator==(const TXT&) const = default;
};
struct SOA {
  std::string ns;
  std::string mbox;
  uint32_t serial = 0;
  uint32_t refresh = 0;
  uint32_t retry = 0;
  uint32_t expire = 0;
  uint32_t minttl = 0;
  bool operator==(const SOA&) const = default;
};
struct SRV {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  std::string target;
  bool operator==(const SRV&) const = default;
};

// One SvcParam with its value in wire form (for "ech" the ECHConfigList bytes).
struct SvcParam {
  uint16_t key = 0;
  std::vector<uint8_t> value;
  bool operator==(const SvcParam&) const = default;
};

// The data of SVCB and HTTPS records (the same layout; the record's type tells them apart).
struct SVCB {
  uint16_t priority = 0;
  std::string target = ".";
  // In the order they came (the wire order is ascending by key).
  std::vector<SvcParam> params;

  // The value of the "ech" parameter, when there is one.
  std::optional<std::vector<uint8_t>> ECH() const;
  bool operator==(const SVCB&) const = default;
};

struct EdnsOption {
  uint16_t code = 0;
  std::vector<uint8_t> data;
  bool operator==(const EdnsOption&) const = default;
};

// The client subnet option (RFC 7871) in its decoded form.
struct ClientSubnet {
  uint16_t family = 1;  // 1 IPv4, 2 IPv6
  uint8_t source_prefix = 0;
  uint8_t scope_prefix = 0;
  // The address bytes as sent: ceil(source_prefix / 8) bytes, bits past the prefix zero.
  std::vector<uint8_t> address;

  // An option for `ip` (4 or 16 bytes) cut to `prefix` bits; fails on another length or a prefix
  // longer than the address.
  static Result<ClientSubnet> ForAddress(std::span<const uint8_t> ip, uint8_t prefix);
  // Decodes the option's data; fails when the layout or lengths do not hold.
  static Result<ClientSubnet> FromOption(const EdnsOption& opt);
  EdnsOption ToOption() const;
  bool operator==(const ClientSubnet&) const = default;
};

// The data of the OPT pseudo-record. Its record's class field is the advertised UDP payload size
// and its TTL field holds the extended response code, the version and the DO bit.
struct OPT {
  std::vector<EdnsOption> options;
  bool operator==(const OPT&) const = default;
};

// Data of any other type, as the bytes came (re-encoded unchanged).
struct Raw {
  std::vector<uint8_t> data;
  bool operator==(const Raw&) const = default;
};

using RData = std::variant<Raw, A, AAAA, CNAME, NS, PTR, MX, TXT, SOA, SRV, SVCB, OPT>;

struct RR {
  std::string name;
  uint16_t type = 0;
  uint16_t rrclass = kClassINET;
  uint32_t ttl = 0;
  // Must be the typed data for `type` (SVCB for both SVCB and HTTPS) or `Raw`; `Pack` refuses a
  // mismatch.
  RData data;

  // The zone-file text of the record, for logs:
  // "example.test.\t300\tIN\tA\t1.2.3.4".
  std::string String() const;
  bool operator==(const RR&) const = default;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<RR> answers;
  std::vector<RR> authorities;
  std::vector<RR> additionals;

  bool operator==(const Message&) const = default;
};

// Decodes one message. Bytes after the last record are ignored.
Result<Message> Unpack(std::span<const uint8_t> wire);

// Encodes a message with name compression (owner names, question names, and the names inside NS,
// CNAME, PTR, MX and SOA data). Fails on a bad name, data that does not match the record's type,
// a field too long for its length, or a result above kMaxMessageSize.
Result<std::vector<uint8_t>> Pack(const Message& msg);
// The same into `out`; returns the length used, fails when it does not fit.
Result<size_t> PackInto(const Message& msg, std::span<uint8_t> out);

// Parses one zone-file record (RFC 1035 master-file syntax): owner, optional TTL and class in
// either order, type and data. Names without a final dot are taken relative to the root; a
// missing TTL is 3600. Types with typed data take their usual text form; every type also takes
// the generic form "\# <length> <hex>" (RFC 3597), and unknown types are written "TYPE<n>".
// Returns no record for a text that holds none (empty or only a comment).
Result<std::optional<RR>> ParseRR(std::string_view text);

// Helpers for logs and for the callers' tables.
std::string TypeToString(uint16_t type);    // "A", "HTTPS", "TYPE999"
std::string ClassToString(uint16_t klass);  // "IN", "CLASS7"
std::string RcodeToString(uint8_t rcode);   // "NOERROR", "NXDOMAIN", "RCODE11"
// The message in dig-like text, for logs.
std::string ToString(const Message& msg);

// `name` with a final dot added when it has none (the root stays ".").
std::string Fqdn(std::string_view name);
bool IsFqdn(std::string_view name);

// Fields of the OPT record's TTL and class.
struct EdnsHeader {
  uint16_t udp_size = 0;
  uint8_t extended_rcode = 0;  // upper 8 bits of the 12-bit response code
  uint8_t version = 0;
  bool dnssec_ok = false;
  uint16_t z = 0;  // the other 15 flag bits
};
EdnsHeader EdnsHeaderOf(const RR& opt);
// An OPT record (owner ".") with these fields and options.
RR MakeOPT(const EdnsHeader& h, std::vector<EdnsOption> options);

}  // namespace quarl::dnsmsg
