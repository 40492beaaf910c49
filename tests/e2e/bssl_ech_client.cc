// A TLS 1.3 client on BoringSSL's libssl (Debian's android-libboringssl-dev) that offers Encrypted
// Client Hello, for the end-to-end tests of our ECH server: an independent client implementation.
//
//   bssl_ech_client PORT NAME CA_FILE ECH_CONFIG_LIST_BASE64 REQUEST
//
// Connects to 127.0.0.1:PORT with the inner server name NAME, verifies the server's chain against
// CA_FILE and the name, sends REQUEST and prints "ech accepted" and then what the server answered.
// A server that refuses the encrypted hello with retry configurations makes it print
// "retry_configs BASE64" and exit with 2; any other failure exits with 1. A configuration list of
// "-" offers no ECH.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/base64.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Fail(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  std::fprintf(stderr, "%s: %s\n", what, buf);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s PORT NAME CA_FILE ECH_CONFIG_LIST_BASE64 REQUEST\n", argv[0]);
    return 1;
  }
  const int port = std::atoi(argv[1]);
  const char* name = argv[2];
  const std::string b64 = argv[4];
  const std::string request = argv[5];

  size_t max = 0;
  if (b64 != "-" && !EVP_DecodedLength(&max, b64.size())) return Fail("ech config list");
  std::vector<uint8_t> list(max);
  size_t len = 0;
  if (b64 != "-" && !EVP_DecodeBase64(list.data(), &len, max,
                                      reinterpret_cast<const uint8_t*>(b64.data()), b64.size())) {
    return Fail("ech config list is not base64");
  }
  list.resize(len);

  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  if (SSL_CTX_load_verify_locations(ctx, argv[3], nullptr) != 1) return Fail("ca file");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    return 1;
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, name);
  X509_VERIFY_PARAM_set1_host(SSL_get0_param(ssl), name, std::strlen(name));
  if (b64 != "-" && SSL_set1_ech_config_list(ssl, list.data(), list.size()) != 1) {
    return Fail("ech config list");
  }

  if (SSL_connect(ssl) != 1) {
    uint32_t e = ERR_peek_error();
    if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_ECH_REJECTED) {
      const uint8_t* retry = nullptr;
      size_t retry_len = 0;
      SSL_get0_ech_retry_configs(ssl, &retry, &retry_len);
      if (retry_len == 0) return Fail("ech rejected without retry configs");
      size_t out_len = 0;
      EVP_EncodedLength(&out_len, retry_len);
      std::vector<uint8_t> out(out_len);
      EVP_EncodeBlock(out.data(), retry, retry_len);
      std::printf("retry_configs %s\n", reinterpret_cast<char*>(out.data()));
      return 2;
    }
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) {
      std::fprintf(stderr, "certificate: %s\n", X509_verify_cert_error_string(v));
    }
    return Fail("handshake");
  }
  std::printf("ech accepted %s\n", SSL_ech_accepted(ssl) ? "yes" : "no");
  if (SSL_write(ssl, request.data(), int(request.size())) != int(request.size())) {
    return Fail("write");
  }
  char buf[4096];
  for (;;) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    std::fwrite(buf, 1, size_t(n), stdout);
  }
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
  return 0;
}
