#pragma once

// The HTTP/1 sniffer: the host of the request at the start of a TCP session; and `ParseHost`, the
// split of a Host value that the HTTP proxy code shares.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/protocol/protocol.h"

namespace quarl::http {

struct SniffHeader : protocol::SniffResult {
  // The host of the request, lower case, without port; an IPv6 address without brackets.
  std::string host;

  std::string Protocol() const override { return "http"; }
  std::string Domain() const override { return host; }
};

// The bytes read so far from the start of a TCP session: the header with the host of the last Host
// line of the request head, protocol::ErrNoClue() while the data is too short to tell the method
// or no Host line has come yet, "not an HTTP method", or the error of `ParseHost` for the Host
// value.
Result<SniffHeader> SniffHTTP1Host(std::span<const std::byte> b);

// Splits a Host value into host and port: a value without a port takes `default_port`, an empty
// port after ":" too. The port is a decimal number, or one with a 0x, 0o or 0b prefix (a leading 0
// alone means octal), of at most 16 bits. The address is an IP when the host spells one (brackets
// allowed), else a domain; the network is TCP. Errors: the split's ("address ...: too many colons
// in address") or "invalid port range: <port>".
Result<net::Destination> ParseHost(std::string_view value, net::Port default_port);

// Whether a routing condition on the protocol matches a sniffed protocol name. The sniffer reports
// HTTP/1 as "http", while rules may name it "http" or "http1"; both spellings match it.
bool ProtocolNameMatches(std::string_view condition, std::string_view sniffed);

}  // namespace quarl::http
