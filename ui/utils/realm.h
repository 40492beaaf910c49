#pragma once

// Realm addresses: where a Hysteria 2 server behind NAT registers at a rendezvous server, and
// where a client asks for it.
//
//   realm://TOKEN@HOST[:PORT]/REALM_ID        rendezvous over HTTPS
//   realm+http://TOKEN@HOST[:PORT]/REALM_ID   rendezvous over plain HTTP
//
// Share links of a realm client use the same authority and path under "hysteria2+realm" and
// "hysteria2+realm+http", with query parameters; `parseRealmAddr` reads those too.

#include "common/errors/errors.h"

#include <optional>
#include <string>
#include <string_view>

namespace corvane::utils {

// The two well-known rendezvous servers. Settings of the program: hosts are compared by exact
// text; tests point them at local fakes.
struct RealmRendezvous {
  // The public server and the fixed anonymous token it accepts.
  std::string publicRealmHost = "realm.kivo.app";
  std::string publicRealmToken = "public";
  // The maker's server: its token is the signed-in account's realm secret.
  std::string makerRealmHost = "rendezvous.kivo.app";
};

// The servers as this run's settings give them: KIVO_REALM_PUBLIC_HOST, KIVO_REALM_PUBLIC_TOKEN
// and KIVO_REALM_MAKER_HOST, each the default above when unset or empty.
RealmRendezvous RealmRendezvousFromEnvironment();

struct ParsedRealmAddr {
  bool plainHttp = false;
  // As written in the address (still percent-encoded).
  std::string token;
  // Lower case; an IPv6 literal without its brackets.
  std::string host;
  // One path segment, as written.
  std::string realmId;
  std::optional<std::string> port;

  bool operator==(const ParsedRealmAddr&) const = default;
};

// Percent-encoding of a URI component: every byte but ASCII letters, digits and -_.!~*'() as "%XX"
// with upper-case hex digits.
std::string EncodeUriComponent(std::string_view text);

// The address of `token` and `realm_id` at `host` (not encoded), with ":port" when one is given;
// "realm+http" when `insecure`. Never a query part.
std::string buildRealmAddr(std::string_view token, std::string_view realm_id, std::string_view host,
                           bool insecure = false, std::optional<int> port = std::nullopt);

// The parts of a realm address or realm share link; none for anything malformed (empty text,
// another scheme, no token, no host, a realm id that is empty or has more than one segment, a
// port that is not a number from 0 to 65535). Query and fragment are ignored.
std::optional<ParsedRealmAddr> parseRealmAddr(std::string_view text);

// The device id without its "-" (a UUID gives 32 hex digits).
std::string realmSlugFromDeviceId(std::string_view device_id);

// A new realm address for this device at `host`:
// - token: the public token for the public host, `rendezvous_password` for the maker's host
//   (which fails with "rendezvousPassword is required for <host>" without one), else 32 fresh
//   random hex digits;
// - realm id and port: those of `current` when it parses as a realm address, else the device's
//   slug and no port.
quarl::Result<std::string> generateRealmUrl(const RealmRendezvous& servers,
                                            std::string_view device_id, std::string_view current,
                                            std::string_view host, bool insecure,
                                            std::optional<std::string> rendezvous_password);

// The label this device offers its user's other devices: PRETTY_NAME of the os-release file under
// `root` ("" for the host; /etc first, then /usr/lib), else "Kivo device". Reads files: callers on
// the loop run it on a blocking thread.
std::string defaultRealmDeviceName(std::string_view root = "");

}  // namespace corvane::utils
