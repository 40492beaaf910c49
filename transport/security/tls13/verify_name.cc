/*
 * Picks the kind of identity from the text itself: a name that parses as an IP goes to the IP
 * check, any other non-empty one to the host check.
 */
#include "transport/security/tls13/verify_name.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <string>

#include "common/net/address.h"

namespace quarl::tls13 {

Error SetVerifyName(X509_VERIFY_PARAM* param, std::string_view name) {
  net::Address ip = net::ParseIPFromString(name);
  int ok = 0;
  if (ip.IP().size() > 0) {
    if (ip.Zone().empty()) {
      std::string text = ip.String();
      // "[::1]" has 5 characters, so substr(1, 3) leaves "::1".
      if (ip.IsIPv6()) text = text.substr(1, text.size() - 2);  // written in brackets
      ok = X509_VERIFY_PARAM_set1_ip_asc(param, text.c_str());
    }
  } else if (!name.empty()) {
    ok = X509_VERIFY_PARAM_set1_host(param, name.data(), name.size());
  }
  // A refused name can leave entries in the thread's OpenSSL error queue, where a later call on
  // this thread would read them as its own.
  ERR_clear_error();
  if (ok != 1) {
    return errors::New(
        fmt::format("tls: failed to verify certificate: cannot check a certificate for \"{}\"", name));
  }
  return Error();
}

}  // namespace quarl::tls13
