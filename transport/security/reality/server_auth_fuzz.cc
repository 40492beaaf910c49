// The REALITY server's hello check fed hostile hellos: any bytes as the ClientHello message, with
// a listener that takes every server name and short id bound, so that a hello that opens reaches
// every check.

#include <cstddef>
#include <cstdint>
#include <string>

#include "transport/security/reality/server_auth.h"

using namespace quarl::reality;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ServerSettings settings = [] {
    ServerSettings s;
    s.private_key = std::string(32, '\x21');
    s.server_names = {"", "www.example.test"};
    s.short_ids = {{0, 0, 0, 0, 0, 0, 0, 0}};
    s.min_client_ver = "1.0.0";
    s.max_client_ver = "30.0.0";
    s.max_time_diff = std::chrono::minutes(1);
    return s;
  }();
  std::string_view hello(reinterpret_cast<const char*>(data), size);
  auto auth = AuthenticateHello(settings, hello, 0);
  if (auth && size > 0 && (data[0] & 1) != 0) AuthCertificate(auth->auth_key, auth->server_name);
  return 0;
}
