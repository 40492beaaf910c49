// The TLS 1.3 records the C++ test server keeps itself after OpenSSL's handshake, against
// OpenSSL's client: every TLS 1.3 suite, records of every size, key updates either way, the ends
// of the stream and a damaged record. The program is the one FAST_SERVER names; a Trojan request
// reaches an echo target started here.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kPassword[] = "fast server test";

std::string Sha224Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha224(), nullptr);
  std::string out;
  char b[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", md[i]);
    out += b;
  }
  return out;
}

// A self-signed P-256 certificate and its key, written to files in a folder of the test's own.
class Certificate {
 public:
  Certificate() {
    char dir[] = "/tmp/fast_server_test.XXXXXX";
    dir_ = mkdtemp(dir);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("proxy.test"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    FILE* f = std::fopen(cert().c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key_file().c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(key);
  }
  ~Certificate() {
    std::remove(cert().c_str());
    std::remove(key_file().c_str());
    rmdir(dir_.c_str());
  }
  std::string cert() const { return dir_ + "/server.pem"; }
  std::string key_file() const { return dir_ + "/server.key"; }

 private:
  std::string dir_;
};

// The server program, its port and the record lines it wrote to standard error.
class Server {
 public:
  explicit Server(const Certificate& c) {
    const char* program = std::getenv("FAST_SERVER");
    if (!program) return;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      execl(program, program, "--protocol", "trojan", "--password", kPassword, "--cert",
            c.cert().c_str(), "--key", c.key_file().c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    err_ = fdopen(err[0], "r");
    FILE* o = fdopen(out[0], "r");
    char line[64] = {};
    if (std::fgets(line, sizeof line, o)) std::sscanf(line, "listening %d", &port_);
    std::fclose(o);
  }
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (err_) std::fclose(err_);
  }
  int port() const { return port_; }
  // The next connection's record line.
  std::string Record() {
    char line[4096];
    while (err_ && std::fgets(line, sizeof line, err_)) {
      if (std::strncmp(line, "trojan_server: ", 15) == 0) return line;
    }
    return "";
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  FILE* err_ = nullptr;
};

// Echoes one connection's bytes back until its end.
class Echo {
 public:
  Echo() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::vector<char> buf(1 << 16);
      for (ssize_t n; (n = recv(c, buf.data(), buf.size(), 0)) > 0;) {
        if (send(c, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      close(c);
    });
  }
  ~Echo() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
  std::thread thread_;
};

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Counts the key updates the server sends.
void CountKeyUpdates(int write_p, int, int content_type, const void* buf, size_t len, SSL*,
                     void* arg) {
  if (!write_p && content_type == SSL3_RT_HANDSHAKE && len > 0 &&
      static_cast<const unsigned char*>(buf)[0] == SSL3_MT_KEY_UPDATE)
    ++*static_cast<int*>(arg);
}

// What a client does after its Trojan request.
enum class Step { kEcho, kKeyUpdate, kKeyUpdateAsked, kDamagedRecord };

struct Case {
  const char* name;
  const char* suite;
  std::vector<Step> steps;
  size_t echo_bytes;         // per echo step
  int server_key_updates;    // that the client sees
  const char* record_error;  // what the server's record must hold
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string Payload(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
  return s;
}

bool ReadExactly(SSL* ssl, std::string& out, size_t n) {
  out.clear();
  char buf[16384];
  while (out.size() < n) {
    int r = SSL_read(ssl, buf, static_cast<int>(std::min(sizeof buf, n - out.size())));
    if (r <= 0) return false;
    out.append(buf, static_cast<size_t>(r));
  }
  return true;
}

class FastServerTls : public ::testing::TestWithParam<Case> {};

TEST_P(FastServerTls, RecordsAfterTheHandshake) {
  const Case& c = GetParam();
  if (!std::getenv("FAST_SERVER")) GTEST_SKIP() << "FAST_SERVER is not set";
  Certificate cert;
  Server server(cert);
  ASSERT_GT(server.port(), 0);
  Echo echo;

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  ASSERT_EQ(SSL_CTX_set_ciphersuites(ctx, c.suite), 1);
  int key_updates = 0;
  SSL_CTX_set_msg_callback(ctx, CountKeyUpdates);
  SSL_CTX_set_msg_callback_arg(ctx, &key_updates);
  int fd = Connect(server.port());
  ASSERT_GE(fd, 0);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1) << ERR_error_string(ERR_get_error(), nullptr);
  ASSERT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)), c.suite);

  std::string req = Sha224Hex(kPassword) + "\r\n\x01\x01";
  req += std::string("\x7f\x00\x00\x01", 4);
  req += static_cast<char>(echo.port() >> 8);
  req += static_cast<char>(echo.port() & 0xFF);
  req += "\r\n";
  ASSERT_EQ(SSL_write(ssl, req.data(), static_cast<int>(req.size())), static_cast<int>(req.size()));
  int seed = 0;
  for (Step step : c.steps) {
    switch (step) {
      case Step::kEcho: {
        std::string sent = Payload(c.echo_bytes, ++seed), got;
        ASSERT_EQ(SSL_write(ssl, sent.data(), static_cast<int>(sent.size())),
                  static_cast<int>(sent.size()));
        ASSERT_TRUE(ReadExactly(ssl, got, sent.size()));
        EXPECT_EQ(got, sent);
        break;
      }
      case Step::kKeyUpdate:
      case Step::kKeyUpdateAsked:
        ASSERT_EQ(SSL_key_update(ssl, step == Step::kKeyUpdate ? SSL_KEY_UPDATE_NOT_REQUESTED
                                                               : SSL_KEY_UPDATE_REQUESTED),
                  1);
        break;
      case Step::kDamagedRecord: {
        // An application-data record that no key opens, beneath OpenSSL.
        std::string rec("\x17\x03\x03\x00\x20", 5);
        rec += Payload(32, 99);
        ASSERT_EQ(send(fd, rec.data(), rec.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rec.size()));
        break;
      }
    }
  }
  bool damaged = c.steps.back() == Step::kDamagedRecord;
  if (!damaged) {
    SSL_shutdown(ssl);  // our close_notify: the end of the upload, then the server's
    char b;
    EXPECT_EQ(SSL_read(ssl, &b, 1), 0);
    EXPECT_EQ(SSL_get_error(ssl, 0), SSL_ERROR_ZERO_RETURN);
  }
  std::string record = server.Record();
  EXPECT_NE(record.find(c.record_error), std::string::npos) << record;
  EXPECT_EQ(key_updates, c.server_key_updates);
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
}

const std::vector<Step> kEchoes{Step::kEcho, Step::kEcho};
const std::vector<Step> kUpdates{
    Step::kEcho, Step::kKeyUpdate,      Step::kEcho, Step::kKeyUpdateAsked,
    Step::kEcho, Step::kKeyUpdateAsked, Step::kEcho};

INSTANTIATE_TEST_SUITE_P(
    Cases, FastServerTls,
    ::testing::Values(
        Case{"aes128_small", "TLS_AES_128_GCM_SHA256", kEchoes, 1, 0, "'error': None"},
        Case{"aes128_bulk", "TLS_AES_128_GCM_SHA256", kEchoes, 100000, 0, "'error': None"},
        Case{"aes256_bulk", "TLS_AES_256_GCM_SHA384", kEchoes, 100000, 0, "'error': None"},
        Case{"chacha_bulk", "TLS_CHACHA20_POLY1305_SHA256", kEchoes, 100000, 0, "'error': None"},
        Case{"aes128_key_updates", "TLS_AES_128_GCM_SHA256", kUpdates, 20000, 2, "'error': None"},
        Case{"chacha_key_updates", "TLS_CHACHA20_POLY1305_SHA256", kUpdates, 20000, 2,
             "'error': None"},
        Case{"aes256_damaged",
             "TLS_AES_256_GCM_SHA384",
             {Step::kEcho, Step::kDamagedRecord},
             100,
             0,
             "'error': 'ended: a record does not open (bad record MAC)'"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
