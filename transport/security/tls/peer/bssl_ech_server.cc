// A TLS 1.3 server with Encrypted Client Hello, on BoringSSL's libssl (Debian's
// android-libboringssl-dev), for the ECH tests and benchmark: an implementation of the server side
// that shares no code with the client under test. A program of its own, since BoringSSL's symbols
// clash with OpenSSL's.
//
//   bssl_ech_server PORT PUBLIC_CERT PUBLIC_KEY INNER_CERT INNER_KEY KEYS [--p256]
//
// KEYS is the hex of an ECH key set list (entries of a 2-byte length and the HPKE private key, a
// 2-byte length and the ECHConfig), or "gen:NAME" for a fresh X25519 key with public name NAME,
// whose ECHConfigList is printed first as "config HEX". Every configuration is also offered as a
// retry configuration. The public certificate answers hellos that name the public name (or no
// name), the inner one every other name. --p256 limits the key exchange to P-256.
//
// It listens on 127.0.0.1:PORT, prints "listening", and serves one connection at a time: after
// the handshake it prints "accepted ech=E sni=NAME group=G" (or "failed REASON") and echoes what
// it reads until the client closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/hpke.h>
#include <openssl/mem.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

bool FromHex(const std::string& s, Bytes& out) {
  out.clear();
  if (s.size() % 2 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(s.c_str() + i, "%2x", &v) != 1) return false;
    out.push_back(uint8_t(v));
  }
  return true;
}

std::string ToHex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 15]);
  }
  return s;
}

bool AddKey(SSL_ECH_KEYS* keys, const uint8_t* priv, size_t priv_len, const uint8_t* config,
            size_t config_len) {
  bssl::ScopedEVP_HPKE_KEY key;
  return EVP_HPKE_KEY_init(key.get(), EVP_hpke_x25519_hkdf_sha256(), priv, priv_len) == 1 &&
         SSL_ECH_KEYS_add(keys, 1, config, config_len, key.get()) == 1;
}

bool LoadKeys(const std::string& arg, SSL_ECH_KEYS* keys) {
  if (arg.rfind("gen:", 0) == 0) {
    std::string name = arg.substr(4);
    bssl::ScopedEVP_HPKE_KEY key;
    uint8_t* config = nullptr;
    size_t config_len = 0;
    if (EVP_HPKE_KEY_generate(key.get(), EVP_hpke_x25519_hkdf_sha256()) != 1 ||
        SSL_marshal_ech_config(&config, &config_len, 1, key.get(), name.c_str(), 0) != 1) {
      return false;
    }
    bool ok = SSL_ECH_KEYS_add(keys, 1, config, config_len, key.get()) == 1;
    Bytes list = {uint8_t(config_len >> 8), uint8_t(config_len)};
    list.insert(list.end(), config, config + config_len);
    OPENSSL_free(config);
    std::printf("config %s\n", ToHex(list.data(), list.size()).c_str());
    return ok;
  }
  Bytes b;
  if (!FromHex(arg, b)) return false;
  size_t i = 0;
  while (i < b.size()) {
    if (b.size() - i < 2) return false;
    size_t k = size_t(b[i]) << 8 | b[i + 1];
    if (b.size() - i < k + 4) return false;
    size_t c = size_t(b[i + 2 + k]) << 8 | b[i + 3 + k];
    if (b.size() - i < k + c + 4) return false;
    if (!AddKey(keys, &b[i + 2], k, &b[i + 4 + k], c)) return false;
    i += k + c + 4;
  }
  return true;
}

SSL_CTX* MakeCtx(const char* cert, const char* key, bool p256) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
    return nullptr;
  }
  if (p256) {
    int groups[] = {NID_X9_62_prime256v1};
    if (SSL_CTX_set1_curves(ctx, groups, 1) != 1) return nullptr;
  }
  return ctx;
}

struct Names {
  SSL_CTX* inner = nullptr;
  std::string public_name;
};

int OnServerName(SSL* ssl, int*, void* arg) {
  auto* names = static_cast<Names*>(arg);
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (sni != nullptr && names->public_name != sni) SSL_set_SSL_CTX(ssl, names->inner);
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr,
                 "usage: %s PORT PUBLIC_CERT PUBLIC_KEY INNER_CERT INNER_KEY KEYS [--p256]\n",
                 argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool p256 = argc > 7 && std::strcmp(argv[7], "--p256") == 0;
  SSL_CTX* outer = MakeCtx(argv[2], argv[3], p256);
  SSL_CTX* inner = MakeCtx(argv[4], argv[5], p256);
  bssl::UniquePtr<SSL_ECH_KEYS> keys(SSL_ECH_KEYS_new());
  if (outer == nullptr || inner == nullptr || !keys || !LoadKeys(argv[6], keys.get()) ||
      SSL_CTX_set1_ech_keys(outer, keys.get()) != 1) {
    std::fprintf(stderr, "setup failed\n");
    ERR_print_errors_fp(stderr);
    return 1;
  }
  // The public name of the (first) configuration: the name whose certificate the outer handshake
  // shows.
  Names names{inner, {}};
  {
    uint8_t* retry = nullptr;
    size_t retry_len = 0;
    if (SSL_ECH_KEYS_marshal_retry_configs(keys.get(), &retry, &retry_len) == 1) {
      // list length(2) version(2) length(2) id(1) kem(2) key<2> suites<2> max(1) name<1>
      size_t at = 2 + 4 + 1 + 2;
      if (at + 2 <= retry_len) at += 2 + (size_t(retry[at]) << 8 | retry[at + 1]);
      if (at + 2 <= retry_len) at += 2 + (size_t(retry[at]) << 8 | retry[at + 1]);
      at += 1;
      if (at < retry_len && at + 1 + retry[at] <= retry_len) {
        names.public_name.assign(reinterpret_cast<char*>(retry + at + 1), retry[at]);
      }
      OPENSSL_free(retry);
    }
  }
  SSL_CTX_set_tlsext_servername_callback(outer, OnServerName);
  SSL_CTX_set_tlsext_servername_arg(outer, &names);

  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 64) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("listening\n");
  for (;;) {
    int fd = accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    bssl::UniquePtr<SSL> ssl(SSL_new(outer));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) != 1) {
      char err[256];
      ERR_error_string_n(ERR_get_error(), err, sizeof err);
      std::printf("failed %s\n", err);
      ERR_clear_error();
      close(fd);
      continue;
    }
    const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
    std::printf("accepted ech=%d sni=%s group=%u\n", SSL_ech_accepted(ssl.get()), sni ? sni : "-",
                unsigned(SSL_get_curve_id(ssl.get())));
    char buf[16384];
    for (;;) {
      int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n <= 0 || SSL_write(ssl.get(), buf, n) != n) break;
    }
    SSL_shutdown(ssl.get());
    ERR_clear_error();
    close(fd);
  }
}
