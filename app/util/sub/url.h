#pragma once

// A lenient reader and writer of the URLs that share links are. Links come from many writers, so
// the reader takes forms a strict parser refuses: an IPv6 host without brackets (host and port
// split at the last colon), a user name or password with characters that should have been
// escaped. It is strict where leniency would change where a node dials: a port must be digits, and
// a control character or blank in the host is refused. Error texts never quote the link, which
// usually holds a secret.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/errors.h"

namespace quarl::sub::url {

// A query: its pairs in the order read, repeated keys kept.
class Values {
 public:
  // The first value of `key`, empty when it is absent.
  std::string Get(std::string_view key) const;
  std::vector<std::string> GetAll(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Replaces every value of `key` by this one.
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  bool Empty() const { return pairs_.empty(); }
  // Keys sorted (the values of one key keep their order), keys and values form-encoded.
  std::string Encode() const;
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Pairs separated by "&", each key=value with "+" a blank and %XX a byte. A pair that does not
// decode (a bad escape, a ";") is left out and the first such fault is returned beside the rest.
struct ParsedQuery {
  Values values;
  Error err;
};
ParsedQuery ParseQuery(std::string_view raw);

enum class Encoding { kPath, kPathSegment, kUserPassword, kQueryComponent, kFragment, kHost };
// Percent-encodes what `mode` asks for; a blank becomes "+" in a query component.
std::string Escape(std::string_view s, Encoding mode);
// Undoes %XX (and "+" in a query component); a "%" without two hexadecimal digits is an error.
Result<std::string> Unescape(std::string_view s, Encoding mode);

inline std::string QueryEscape(std::string_view s) { return Escape(s, Encoding::kQueryComponent); }

struct Url {
  std::string scheme;  // lower case
  std::string opaque;  // what follows "scheme:" when no "//" does
  bool has_user = false;
  std::string username;
  bool has_password = false;
  std::string password;
  std::string host;      // without the brackets of an IPv6 literal
  std::string port;      // digits, or empty
  std::string path;      // decoded
  std::string raw_path;  // as written, when it differs from the plain encoding of `path`
  bool force_query = false;
  std::string raw_query;
  std::string fragment;  // decoded
  bool has_authority = false;

  Values Query() const { return ParseQuery(raw_query).values; }
  // "host:port" (brackets around a host with a colon), or the host alone without a port.
  std::string HostPort() const;
  std::string EscapedPath() const;
  // The URL written again from its parts.
  std::string String() const;
};

// Reads a URL or a URL reference (no scheme).
Result<Url> Parse(std::string_view text);

}  // namespace quarl::sub::url
