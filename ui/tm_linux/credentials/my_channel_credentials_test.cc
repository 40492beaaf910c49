// The API client's channel credentials against a TLS test server that asks for the client's
// certificate. The server terminates TLS itself (OpenSSL), records what each handshake showed it
// (the client's certificate, the ALPN names offered) and relays the bytes to a plain gRPC server
// behind it, so that a call succeeds only when the whole path works.

#include "ui/tm_linux/credentials/my_channel_credentials.h"

#include "kivo/api/api.grpc.pb.h"
#include "kivo/transport/security/tls/tls.pb.h"
#include "ui/tm_linux/bindings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::tm_linux::credentials {
namespace {

using kivo::transport::security::tls::Certificate;

// The DER of the first certificate in `pem`.
std::string Der(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return {};
  // A null `out` makes i2d_X509 allocate the buffer itself, hence the OPENSSL_free once the bytes
  // are copied.
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  std::string der(reinterpret_cast<char*>(out), n > 0 ? n : 0);
  OPENSSL_free(out);
  X509_free(cert);
  return der;
}

// Counts the calls that came through the relay. The counter is atomic because gRPC runs handlers
// on its own threads while the test reads it.
class Backend final : public kivo::api::Api::Service {
 public:
  grpc::Status UpdateTmStatus(grpc::ServerContext*, const kivo::api::UpdateTmStatusRequest*,
                              kivo::api::Receipt*) override {
    calls.fetch_add(1);
    return grpc::Status::OK;
  }
  std::atomic<int> calls{0};
};

// What one handshake showed the server.
struct Seen {
  bool handshake_ok = false;
  // In the client's order; stays empty when the client sends no ALPN extension.
  std::vector<std::string> alpn_offered;
  std::string client_der;
  size_t bytes_from_client = 0;  // relayed to the gRPC server after the handshake
};

// One thread accepts connections and handles them one at a time: handshake, record, relay to the
// backend. The test's thread shares only seen_ with it, under mu_, and ends it through the stop_
// eventfd.
class TlsTestServer {
 public:
  // Failures are gathered in ok_ instead of thrown, so a caller must check Ok() before relying on
  // Port().
  TlsTestServer(const Certificate& identity, int backend_port) : backend_port_(backend_port) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(identity.certificate().data(),
                              static_cast<int>(identity.certificate().size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(identity.key().data(), static_cast<int>(identity.key().size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    ok_ = cert && key && SSL_CTX_use_certificate(ctx_, cert) == 1 &&
          SSL_CTX_use_PrivateKey(ctx_, key) == 1;
    // The context holds its own references to the certificate and key, so the local ones are
    // released here.
    X509_free(cert);
    EVP_PKEY_free(key);
    // Ask for the client's certificate and insist on one; any certificate is taken, so that the
    // test sees exactly what the client presented.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       [](int, X509_STORE_CTX*) { return 1; });
    // The callback is static, so `this` travels as its argument and lets it reach offered_.
    SSL_CTX_set_alpn_select_cb(ctx_, &TlsTestServer::SelectAlpn, this);

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `a` is still zero, which lets the kernel choose a free one; getsockname then
    // writes the chosen port back into `a`.
    socklen_t len = sizeof(a);
    ok_ = ok_ && ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
          ::listen(listener_, 8) == 0 &&
          ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, because Serve uses ctx_, listener_ and stop_ from its first moments.
    thread_ = std::thread([this] { Serve(); });
  }
  ~TlsTestServer() {
    // An eventfd takes writes of eight bytes. Nobody reads the counter back, so stop_ stays
    // readable and every later poll on it sees the stop.
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof(one));
    // The thread must be gone before the descriptors it polls are closed and the context it uses
    // is freed.
    thread_.join();
    ::close(listener_);
    ::close(stop_);
    SSL_CTX_free(ctx_);
  }
  bool Ok() const { return ok_; }
  int Port() const { return port_; }
  // Returns a copy taken under the lock. A connection is added only when Handle is done with it,
  // so one still being relayed is not in the list.
  std::vector<Seen> Handshakes() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // The offer is a run of names, each after a length byte. For "grpc-exp" and "h2" inlen is 12:
  // the first entry fills bytes 0 to 8, the second bytes 9 to 11, and i reaches 12 and stops. The
  // bound i + 1 + in[i] <= inlen keeps a name from running past the end.
  static int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned int inlen, void* arg) {
    auto* self = static_cast<TlsTestServer*>(arg);
    std::vector<std::string> offered;
    for (unsigned int i = 0; i < inlen && i + 1 + in[i] <= inlen; i += 1 + in[i]) {
      offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), in[i]);
    }
    // Recorded before a protocol is chosen, so the offer is known even when the handshake is then
    // refused.
    self->offered_ = offered;
    for (unsigned int i = 0; i < inlen && i + 1 + in[i] <= inlen; i += 1 + in[i]) {
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == "h2") {
        *out = in + i + 1;
        *outlen = in[i];
        return SSL_TLSEXT_ERR_OK;
      }
    }
    // Without "h2" in the offer the handshake fails with an alert, so a client that omits it
    // cannot reach the backend.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }

  // A zero timeout makes this a check that does not wait, and it leaves the eventfd signalled.
  bool Stopping() {
    pollfd p{stop_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  void Serve() {
    while (true) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      // The stop is looked at before the listener, so a connection that is waiting at shutdown is
      // not accepted.
      if (p[1].revents) return;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Handle(fd);
      ::close(fd);
      if (Stopping()) return;
    }
  }

  void Handle(int fd) {
    Seen seen;
    // SelectAlpn does not run for a client without ALPN, which would otherwise seem to offer the
    // previous connection's names.
    offered_.clear();
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // SelectAlpn runs inside this call and fills offered_, which is copied below whether or not
    // the handshake succeeded.
    seen.handshake_ok = SSL_accept(ssl) == 1;
    seen.alpn_offered = offered_;
    if (seen.handshake_ok) {
      if (X509* peer = SSL_get_peer_certificate(ssl)) {
        unsigned char* out = nullptr;
        int n = i2d_X509(peer, &out);
        seen.client_der.assign(reinterpret_cast<char*>(out), n > 0 ? n : 0);
        OPENSSL_free(out);
        // SSL_get_peer_certificate returned a reference of its own, which has to be released.
        X509_free(peer);
      }
      seen.bytes_from_client = Relay(ssl, fd);
    }
    // OpenSSL queues errors per thread, and this thread also serves the next connection, so
    // leftovers are dropped here.
    ERR_clear_error();
    // SSL_set_fd did not hand over the descriptor; Serve closes it after this method returns.
    SSL_free(ssl);
    // The lock is taken only now, so Handshakes() does not wait for a relay to end.
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(seen));
  }

  // Copies both ways between the TLS connection and the gRPC server until either side ends or
  // the server stops; the number of bytes the client sent.
  size_t Relay(SSL* ssl, int fd) {
    int back = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(backend_port_));
    size_t from_client = 0;
    if (::connect(back, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      char buf[16384];
      bool open = true;
      while (open) {
        pollfd p[3] = {{fd, POLLIN, 0}, {back, POLLIN, 0}, {stop_, POLLIN, 0}};
        // Bytes that OpenSSL has already decrypted no longer show on the socket, so poll could
        // sleep while they wait. With such bytes pending the poll is skipped, the revents stay
        // zero, and this round only reads from the client.
        if (SSL_pending(ssl) == 0 && ::poll(p, 3, -1) < 0) continue;
        if (p[2].revents) break;
        if (SSL_pending(ssl) > 0 || p[0].revents) {
          int n = SSL_read(ssl, buf, sizeof(buf));
          if (n <= 0) break;
          from_client += static_cast<size_t>(n);
          // A short or failed send ends the relay. MSG_NOSIGNAL turns a closed backend into an
          // error instead of a SIGPIPE.
          open = ::send(back, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
        }
        // `open` is tested again because the send above may just have failed.
        if (open && p[1].revents) {
          ssize_t n = ::read(back, buf, sizeof(buf));
          open = n > 0 && SSL_write(ssl, buf, static_cast<int>(n)) == n;
        }
      }
    }
    ::close(back);
    return from_client;
  }

  SSL_CTX* ctx_ = nullptr;
  int backend_port_;
  int listener_ = -1;
  int stop_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::vector<std::string> offered_;  // of the handshake under way; the server's thread only
  std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
  std::thread thread_;
};

class MyChannelCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A client that drops the connection while the server writes must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    auto library = NativeLibrary::Open(KIVO_QUARL_SO);
    ASSERT_TRUE(library) << library.error().Message();
    QuarlApiLinuxBindings bindings(LookupIn(*library));
    // The client's identity, the server's, and one that no server presents: each a fresh one.
    for (Certificate* c : {&client_, &server_cert_, &stranger_}) {
      auto made = bindings.GenerateTls();
      ASSERT_TRUE(made) << made.error().Message();
      *c = std::move(*made);
    }
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &backend_port_);
    builder.RegisterService(&backend_);
    // backend_port_ is filled in here, when the server binds, so the TLS server that needs it is
    // made afterwards.
    grpc_server_ = builder.BuildAndStart();
    ASSERT_TRUE(grpc_server_);
    ASSERT_GT(backend_port_, 0);
    server_ = std::make_unique<TlsTestServer>(server_cert_, backend_port_);
    ASSERT_TRUE(server_->Ok());
  }
  void TearDown() override {
    // The TLS server goes first: its thread is joined and its connection to the backend closed
    // before Shutdown waits for the gRPC server. The check below covers a SetUp that stopped
    // early.
    server_.reset();
    if (grpc_server_) grpc_server_->Shutdown();
  }

  grpc::Status Call(const std::shared_ptr<grpc::ChannelCredentials>& credentials) {
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()), credentials);
    auto stub = kivo::api::Api::NewStub(channel);
    grpc::ClientContext context;
    // Bounds the test when a connection hangs; a refused handshake fails the call sooner.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    kivo::api::UpdateTmStatusRequest request;
    request.set_on(true);
    kivo::api::Receipt receipt;
    return stub->UpdateTmStatus(&context, request, &receipt);
  }

  Certificate client_, server_cert_, stranger_;
  // Declared before grpc_server_ and so destroyed after it, since the gRPC server keeps a pointer
  // to the service.
  Backend backend_;
  int backend_port_ = 0;
  std::unique_ptr<grpc::Server> grpc_server_;
  std::unique_ptr<TlsTestServer> server_;
};

TEST_F(MyChannelCredentialsTest, ThePinnedServerSeesTheGeneratedCertificateAndAlpnH2) {
  auto digest = CertificateSha256(server_cert_.certificate());
  ASSERT_TRUE(digest) << digest.error().Message();
  const struct {
    const char* name;
    ServerCertificatePin pin;
  } cases[] = {
      {"the whole certificate", {server_cert_.certificate(), ""}},
      {"its SHA-256", {"", *digest}},
  };
  int calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto credentials = MyChannelCredentials::Create(client_, c.pin);
    ASSERT_TRUE(credentials) << credentials.error().Message();
    grpc::Status status = Call(*credentials);
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    // The backend's count is cumulative, so it must be 1 after the first case and 2 after the
    // second.
    EXPECT_EQ(backend_.calls.load(), ++calls);
  }
  std::vector<Seen> seen = server_->Handshakes();
  ASSERT_FALSE(seen.empty());
  for (const Seen& s : seen) {
    EXPECT_TRUE(s.handshake_ok);
    // Compared as DER, the form sent in the handshake, so PEM formatting plays no part.
    EXPECT_EQ(s.client_der, Der(client_.certificate()));
    EXPECT_EQ(s.alpn_offered, (std::vector<std::string>{"grpc-exp", "h2"}));
  }
}

TEST_F(MyChannelCredentialsTest, AnUnpinnedServerCertificateFailsTheHandshake) {
  auto other = CertificateSha256(stranger_.certificate());
  ASSERT_TRUE(other);
  for (const ServerCertificatePin& pin :
       {ServerCertificatePin{stranger_.certificate(), ""}, ServerCertificatePin{"", *other}}) {
    // Create succeeds because the pin is well formed; that it names another certificate shows only
    // once a server answers.
    auto credentials = MyChannelCredentials::Create(client_, pin);
    ASSERT_TRUE(credentials) << credentials.error().Message();
    grpc::Status status = Call(*credentials);
    // A failed handshake leaves the channel without a connection, which gRPC reports as
    // UNAVAILABLE.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
  }
  EXPECT_EQ(backend_.calls.load(), 0);
  // The client gave up before any of its own bytes went over the connection.
  std::vector<Seen> seen = server_->Handshakes();
  ASSERT_FALSE(seen.empty());
  // The byte count, not handshake_ok, is the measure here: it shows that the client sent no
  // application data.
  for (const Seen& s : seen) EXPECT_EQ(s.bytes_from_client, 0u);
}

TEST(MyChannelCredentialsArgsTest, WithoutAUsablePinOrIdentityNothingIsBuilt) {
  Certificate unreadable;
  // The PEM frame is well formed but its content is no certificate, so CertificateSha256 fails on
  // it.
  unreadable.set_certificate("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  unreadable.set_key("key");
  const struct {
    const char* name;
    ServerCertificatePin pin;
    std::string want;
  } cases[] = {
      {"no pin", {}, "no server certificate is pinned"},
      {"a digest of the wrong size", {"", std::string(31, 'x')}, "no server certificate is pinned"},
      {"a certificate that is not one",
       {"not a certificate", ""},
       "no certificate in the PEM text"},
  };
  // The client identity is unreadable in each case, yet the pin's error is the one expected:
  // Create checks the pin first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto credentials = MyChannelCredentials::Create(unreadable, c.pin);
    ASSERT_FALSE(credentials);
    EXPECT_EQ(credentials.error().Message(), c.want);
  }
  // Any 32 bytes pass as a digest, one more than the rejected 31 above, so Create now gets as far
  // as the client certificate.
  auto credentials = MyChannelCredentials::Create(unreadable, {"", std::string(32, 'x')});
  ASSERT_FALSE(credentials);
  EXPECT_EQ(credentials.error().Message(), "the client certificate cannot be read");
}

}  // namespace
}  // namespace corvane::tm_linux::credentials
