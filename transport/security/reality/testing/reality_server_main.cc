// For tests only: the REALITY test server as a program, for end-to-end scripts.
//
//   reality_test_server --private-key HEX --short-id HEX [--short-id HEX ...] --dest HOST:PORT
//                       --target HOST:PORT [--server-name NAME ...] [--max-time-diff MS]
//                       [--port N]
//   reality_test_server --keygen          prints the private and public keys (hex, Base64url)
//
// Prints "listening PORT" once it accepts, then one line per connection on standard error.

#include <openssl/evp.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "transport/security/reality/testing/reality_server.h"

namespace {

std::string FromHex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

std::string Hex(const std::string& b) {
  std::string out;
  char t[3];
  for (unsigned char c : b) {
    std::snprintf(t, sizeof(t), "%02x", c);
    out += t;
  }
  return out;
}

std::string Base64Url(const std::string& b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b.data()), int(b.size()));
  out.resize(size_t(n));
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using quarl::reality::testing::Server;
  using quarl::reality::testing::ServerOptions;
  ServerOptions o;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--keygen") {
      auto [priv, pub] = quarl::reality::testing::NewX25519();
      std::printf("%s %s\n", Hex(priv).c_str(), Base64Url(pub).c_str());
      return 0;
    } else if (a == "--private-key") {
      o.private_key = FromHex(next());
    } else if (a == "--short-id") {
      std::string id = FromHex(next());
      id.resize(8, '\0');
      o.short_ids.insert(id);
    } else if (a == "--server-name") {
      o.server_names.insert(next());
    } else if (a == "--dest") {
      o.dest = next();
    } else if (a == "--target") {
      o.target = next();
    } else if (a == "--max-time-diff") {
      o.max_time_diff_ms = std::atoll(next().c_str());
    } else if (a == "--port") {
      port = std::atoi(next().c_str());
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (o.private_key.size() != 32 || o.dest.empty() || o.target.empty()) {
    std::fprintf(stderr, "--private-key (32 bytes), --dest and --target are required\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  Server s(o);
  int p = s.Listen(port);
  if (p < 0) {
    std::perror("listen");
    return 1;
  }
  s.Start();
  std::printf("listening %d\n", p);
  std::fflush(stdout);
  int seen_a = 0, seen_f = 0, seen_x = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int a = s.authenticated, f = s.fallbacks, x = s.failures;
    if (a != seen_a) std::fprintf(stderr, "reality_server: authenticated %d\n", a);
    if (f != seen_f) {
      std::fprintf(stderr, "reality_server: fallback %d: %s\n", f, s.LastReason().c_str());
    }
    if (x != seen_x)
      std::fprintf(stderr, "reality_server: failure %d: %s\n", x, s.LastReason().c_str());
    seen_a = a;
    seen_f = f;
    seen_x = x;
  }
}
