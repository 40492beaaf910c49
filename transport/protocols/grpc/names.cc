/*
 * Turns the configured service name into the two halves of a call path, service and stream, which
 * CallPath joins. A name without a leading slash is escaped whole as one segment and gets the
 * fixed stream names. A name with one is cut at its last slash: the part before it is the service,
 * escaped segment by segment so that its slashes stay, and the part after it gives the stream
 * names.
 */
#include "transport/protocols/grpc/names.h"

#include <vector>

namespace quarl::grpctransport {

namespace {

bool Unreserved(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Keeps empty pieces and returns at least one, so callers may take the first without a check.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// The text after the last "/" of a name that begins with "/", split at "|".
std::vector<std::string_view> TailSegments(std::string_view s) {
  return Split(s.substr(s.rfind('/') + 1), '|');
}

}  // namespace

std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, since a negative char shifted right would index outside kHex.
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string GetServiceName(const GrpcConfig& config) {
  std::string_view s = config.service_name();
  if (s.empty() || s.front() != '/') return PathEscape(s);
  size_t last = s.rfind('/');
  // For "/solo" the last slash is at 0, and the max keeps the length from wrapping below zero: the
  // service is empty.
  std::string_view service = s.substr(1, std::max<size_t>(last, 1) - 1);
  std::string out;
  bool first = true;
  for (std::string_view segment : Split(service, '/')) {
    if (!first) out.push_back('/');
    first = false;
    out += PathEscape(segment);
  }
  return out;
}

std::string GetTunStreamName(const GrpcConfig& config) {
  std::string_view s = config.service_name();
  if (s.empty() || s.front() != '/') return "Tun";
  return PathEscape(TailSegments(s).front());
}

std::string GetTunMultiStreamName(const GrpcConfig& config) {
  std::string_view s = config.service_name();
  if (s.empty() || s.front() != '/') return "TunMulti";
  auto segments = TailSegments(s);
  // Without a "|" both modes share one path; segments past the second are ignored.
  return PathEscape(segments.size() == 1 ? segments[0] : segments[1]);
}

std::string CallPath(std::string_view service, std::string_view stream) {
  std::string out = "/";
  out += service;
  out += '/';
  out += stream;
  return out;
}

}  // namespace quarl::grpctransport
