#pragma once

// What the XHTTP client and server agree on: the effective settings, the path and query of every
// request, the request and response headers with their padding, the server's padding check, the
// HTTP version a security setting implies and the mode a client picks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/http2/http2.h"
#include "kivo/transport/protocols/splithttp/splithttp.pb.h"

namespace quarl::tls {
struct Config;
}

namespace quarl::splithttp {

using SplitHttpConfig = kivo::transport::protocols::splithttp::SplitHttpConfig;
using RangeConfig = kivo::transport::protocols::splithttp::RangeConfig;
using XmuxConfig = kivo::transport::protocols::splithttp::XmuxConfig;
using DownConfig = kivo::transport::protocols::splithttp::DownConfig;
using RealityConfig = kivo::transport::security::reality::RealityConfig;

struct Range {
  int32_t from = 0;
  int32_t to = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// The effective ranges: the configured one when its `to` is set, else the default.
Range GetNormalizedXPaddingBytes(const SplitHttpConfig& c);
Range GetNormalizedScMaxEachPostBytes(const SplitHttpConfig& c);
Range GetNormalizedScMinPostsIntervalMs(const SplitHttpConfig& c);
Range GetNormalizedScStreamUpServerSecs(const SplitHttpConfig& c);
// 30 when unset (0).
int64_t GetNormalizedScMaxBufferedPosts(const SplitHttpConfig& c);

// Fills the defaults of the connection-reuse limits in place (see XmuxConfig).
void Init(XmuxConfig& x);
Range GetNormalizedMaxConcurrency(const XmuxConfig& x);
Range GetNormalizedMaxConnections(const XmuxConfig& x);
Range GetNormalizedCMaxReuseTimes(const XmuxConfig& x);
Range GetNormalizedHMaxRequestTimes(const XmuxConfig& x);
Range GetNormalizedHMaxReusableSecs(const XmuxConfig& x);

// A value drawn between the bounds, both included.
int64_t Rand(Range r);

// Refuses settings that cannot be drawn from or applied: a range whose `from` exceeds its `to`
// (after Init for the reuse limits), a negative scMaxBufferedPosts, downloadSettings without the
// download leg's own settings. Run when a dialer or listener is made.
Error Validate(const SplitHttpConfig& c);

// "" -> "/", "up" -> "/up/", "/up?ed=2048" -> "/up/".
std::string GetNormalizedPath(const SplitHttpConfig& c);
// The text after the first "?" of the path; empty when there is none.
std::string GetNormalizedQuery(const SplitHttpConfig& c);

// The parts of a URL the transport reads and writes.
struct Url {
  std::string scheme;
  std::string host;  // with the port when one was written
  std::string path;
  std::optional<std::string> query;  // absent: no "?"
  std::string String() const;
};
// Parses an absolute URL ("http://host/path?query") or a path with query ("/path?query"). Refuses
// control characters, spaces and broken percent escapes.
Result<Url> ParseUrl(std::string_view text);

// The URL of one request: https with TLS or REALITY; `path` is P, P + S or P + S + "/" + N.
std::string RequestUrl(bool secure, std::string_view host, std::string_view path,
                       std::string_view query);
// The URL host: the configured host, else the TLS server name, else REALITY's server name, else
// the destination's address.
std::string RequestHost(const SplitHttpConfig& c, const tls::Config* tls,
                        const RealityConfig* reality, std::string_view dest_address);

// The configured headers in canonical form ("x-my-header" -> "X-My-Header").
std::string CanonicalHeaderKey(std::string_view key);
// The headers of every request to `url`: the configured ones, and a Referer that is the URL with
// its query replaced by fresh padding.
Result<http2::Headers> GetRequestHeader(const SplitHttpConfig& c, std::string_view url);

// The answer kinds, by the headers they carry besides the common ones.
enum class Answer {
  kPlain,     // an error or a packet-up POST
  kStreamUp,  // the answer to a stream-up upload
  kDownload,  // a download or stream-one answer
};
// Appends the server's response headers: the common ones with fresh padding, then those of the
// answer kind.
void WriteResponseHeader(const SplitHttpConfig& c, http2::Headers& out,
                         Answer kind = Answer::kPlain);

// The padding length a request carries: the first x_padding value of the Referer's query when
// the request has a Referer (0 when it does not parse), else of the request URL's query.
size_t PaddingLength(const std::string* referer, std::string_view request_target);
// Whether the length lies within the server's padding range.
bool PaddingValid(const SplitHttpConfig& c, size_t length);

// "1.1", "2" or "3".
std::string DecideHTTPVersion(const tls::Config* tls, const RealityConfig* reality);

enum class Mode { kStreamOne, kStreamUp, kPacketUp };
// The client's mode: "auto" or empty picks by security, other texts not naming a stream mode
// mean packet-up.
Mode ChooseMode(const SplitHttpConfig& c, bool reality);
std::string_view ModeName(Mode m);

// The session id and sequence text of a request path below the base path; nullopt when the path
// does not begin with it.
struct SessionPath {
  std::string session;
  std::optional<std::string> seq;
};
std::optional<SessionPath> SplitSessionPath(std::string_view request_path, std::string_view base);
// The decimal sequence number of a packet-up POST.
Result<uint64_t> ParseSeq(std::string_view text);

}  // namespace quarl::splithttp
