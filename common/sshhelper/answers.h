#pragma once

// Readers of what managed servers print: answers of the probes, firewall listings and addresses.
// They take any text a server may send and never fail on it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarl::sshhelper {

// The text without leading and trailing white space (space, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);

// "id -u" printed the user id 0 ("0", white space around it allowed; "00" is not root).
bool RootAnswer(std::string_view output);
// The existence tests printed exactly "yes" and one line end.
bool YesAnswer(std::string_view output);
// The settings probes printed exactly "found" and one line end.
bool FoundAnswer(std::string_view output);
// The answer of "type NAME" when it ran: true unless it reports "not found".
bool TypeFoundAnswer(bool ok, std::string_view output);
// "sysctl net.ipv4.tcp_congestion_control" printed that BBR runs.
bool BbrAnswer(std::string_view output);

// The nftables ruleset was written by iptables-nft (lower-cased text holds "managed by
// iptables-nft" or "table ip filter").
bool NftRulesetLooksManagedByIptablesNft(std::string_view ruleset);

// Whether a firewalld or ufw listing holds the port rule "PORT/PROTO" as a whole word: "80/tcp"
// is not inside "8080/tcp". Words are separated by white space, commas and brackets.
bool ListingHasPort(std::string_view listing, uint32_t port, std::string_view proto);

// The name of the chain of table inet filter that is hooked to input, read from the JSON that
// "nft -j list chains inet" prints; none when there is no such chain or the text is no such JSON.
std::optional<std::string> NftInputChain(std::string_view json);

// MemoryCurrent of "systemctl show" in MiB, or 0 when it is empty, "[not set]" or no unsigned
// decimal number.
float MemoryMiB(std::string_view output);

// The parent of a path: an empty path gives empty; otherwise every trailing "/" goes and
// the text before the last remaining "/" is the parent (empty when there is none).
std::string RemoveLastPathSegment(std::string_view path);

// "host:port" with an IPv6 host in square brackets; none when the form is wrong or the port is not
// a number from 1 to 65535.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
std::optional<HostPort> SplitHostPort(std::string_view addr);

}  // namespace quarl::sshhelper
