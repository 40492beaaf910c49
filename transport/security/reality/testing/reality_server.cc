#include "transport/security/reality/testing/reality_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>

namespace quarl::reality::testing {

std::pair<std::string, std::string> X25519Pair() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  std::string priv(32, '\0'), pub(32, '\0');
  size_t n = 32;
  EVP_PKEY_get_raw_private_key(k, reinterpret_cast<unsigned char*>(priv.data()), &n);
  n = 32;
  EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pub.data()), &n);
  EVP_PKEY_free(k);
  return {priv, pub};
}

namespace {

using Bytes = std::string;

uint16_t Get16(const unsigned char* p) { return uint16_t(p[0] << 8 | p[1]); }

int Connect(const std::string& hostport) {
  size_t c = hostport.rfind(':');
  if (c == std::string::npos) return -1;
  std::string host = hostport.substr(0, c), port = hostport.substr(c + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd >= 0) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  return fd;
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Copies both ways between two sockets until both directions end.
void RelayRaw(int a, int b) {
  auto pump = [](int from, int to) {
    char buf[32 * 1024];
    for (;;) {
      ssize_t n = recv(from, buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !SendAll(to, buf, size_t(n))) break;
    }
    shutdown(to, SHUT_WR);
  };
  std::thread up(pump, a, b);
  pump(b, a);
  up.join();
}

// The first record without taking it from the socket: the kernel waits until the whole header,
// then the whole record, can be looked at.
bool PeekRecord(int fd, Bytes& rec) {
  unsigned char hdr[5];
  ssize_t n = recv(fd, hdr, 5, MSG_PEEK | MSG_WAITALL);
  if (n != 5 || hdr[0] != 22) return false;
  rec.resize(5 + Get16(hdr + 3));
  n = recv(fd, rec.data(), rec.size(), MSG_PEEK | MSG_WAITALL);
  return n == ssize_t(rec.size());
}

struct Hello {
  size_t msg_off = 0;  // of the handshake message in the record
  size_t msg_len = 0;
  Bytes random;
  size_t sid_off = 0;  // of the session id in the record
  Bytes session_id;
  Bytes x25519;  // the client's share
  Bytes sni;
};

bool ParseHello(const Bytes& rec, Hello& h, std::string& why) {
  const auto* p = reinterpret_cast<const unsigned char*>(rec.data());
  size_t n = rec.size();
  if (n < 9 || p[5] != 1) return why = "not a ClientHello", false;
  size_t mlen = size_t(p[6]) << 16 | size_t(p[7]) << 8 | p[8];
  if (9 + mlen > n) return why = "ClientHello spans records", false;
  h.msg_off = 5;
  h.msg_len = 4 + mlen;
  size_t i = 9 + 2;
  if (i + 32 + 1 > n) return why = "short hello", false;
  h.random.assign(rec, i, 32);
  i += 32;
  size_t sl = p[i++];
  h.sid_off = i;
  if (i + sl > n) return why = "short hello", false;
  h.session_id.assign(rec, i, sl);
  i += sl;
  if (i + 2 > n) return why = "short hello", false;
  i += 2 + Get16(p + i);
  if (i + 1 > n) return why = "short hello", false;
  i += 1 + p[i];
  if (i + 2 > n) return why = "short hello", false;
  size_t end = i + 2 + Get16(p + i);
  i += 2;
  if (end > 9 + mlen) return why = "bad extensions", false;
  while (i + 4 <= end) {
    uint16_t type = Get16(p + i);
    size_t len = Get16(p + i + 2);
    i += 4;
    if (i + len > end) return why = "bad extension", false;
    const unsigned char* e = p + i;
    if (type == 51 && len >= 2) {
      size_t j = 2;
      while (j + 4 <= len) {
        uint16_t group = Get16(e + j);
        size_t kl = Get16(e + j + 2);
        j += 4;
        if (j + kl > len) break;
        if (group == 0x001d && kl == 32) h.x25519.assign(reinterpret_cast<const char*>(e + j), 32);
        j += kl;
      }
    } else if (type == 0 && len >= 5 && e[2] == 0) {
      size_t nl = Get16(e + 3);
      if (5 + nl <= len) h.sni.assign(reinterpret_cast<const char*>(e + 5), nl);
    }
    i += len;
  }
  return true;
}

Bytes X25519(const Bytes& priv, const Bytes& pub) {
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(priv.data()), 32);
  EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(pub.data()), 32);
  Bytes out(32, '\0');
  size_t n = 32;
  EVP_PKEY_CTX* c = a ? EVP_PKEY_CTX_new(a, nullptr) : nullptr;
  bool ok = c && b && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, b) == 1 &&
            EVP_PKEY_derive(c, reinterpret_cast<unsigned char*>(out.data()), &n) == 1;
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  return ok ? out : Bytes();
}

Bytes Hkdf(const Bytes& secret, const Bytes& salt, const Bytes& info) {
  Bytes out(32, '\0');
  size_t n = 32;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  bool ok =
      c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_CTX_set_hkdf_md(c, EVP_sha256()) == 1 &&
      EVP_PKEY_CTX_set1_hkdf_salt(c, (const unsigned char*)salt.data(), int(salt.size())) == 1 &&
      EVP_PKEY_CTX_set1_hkdf_key(c, (const unsigned char*)secret.data(), int(secret.size())) == 1 &&
      EVP_PKEY_CTX_add1_hkdf_info(c, (const unsigned char*)info.data(), int(info.size())) == 1 &&
      EVP_PKEY_derive(c, (unsigned char*)out.data(), &n) == 1;
  EVP_PKEY_CTX_free(c);
  return ok ? out : Bytes();
}

bool Open(const Bytes& key, const Bytes& nonce, const Bytes& sealed, const Bytes& aad,
          Bytes& plain) {
  if (sealed.size() < 16) return false;
  size_t cl = sealed.size() - 16;
  plain.assign(cl, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok =
      c && EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) == 1 &&
      EVP_DecryptInit_ex(c, nullptr, nullptr, (const unsigned char*)key.data(),
                         (const unsigned char*)nonce.data()) == 1 &&
      EVP_DecryptUpdate(c, nullptr, &n, (const unsigned char*)aad.data(), int(aad.size())) == 1 &&
      EVP_DecryptUpdate(c, (unsigned char*)plain.data(), &n, (const unsigned char*)sealed.data(),
                        int(cl)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(sealed.data()) + cl) ==
          1 &&
      EVP_DecryptFinal_ex(c, (unsigned char*)plain.data() + n, &n) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

// A self-signed Ed25519 certificate whose signature field is replaced by the HMAC of its public
// key under the shared key.
bool MakeCertificate(const Bytes& auth_key, const std::string& name, EVP_PKEY** key_out,
                     X509** cert_out) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return false;
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), long(std::rand()) + 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* n = X509_get_subject_name(x);
  std::string cn = name.empty() ? "reality" : name;
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, (const unsigned char*)cn.c_str(), -1, -1, 0);
  X509_set_issuer_name(x, n);
  X509_set_pubkey(x, key);
  X509_sign(x, key, nullptr);
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  X509_free(x);
  unsigned char pub[32];
  size_t pl = 32;
  EVP_PKEY_get_raw_public_key(key, pub, &pl);
  unsigned char mac[64];
  unsigned int ml = 0;
  HMAC(EVP_sha512(), auth_key.data(), int(auth_key.size()), pub, pl, mac, &ml);
  // The Ed25519 signature is the last 64 bytes of the certificate.
  if (len < 64 || ml != 64) {
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return false;
  }
  std::memcpy(der + len - 64, mac, 64);
  const unsigned char* q = der;
  X509* patched = d2i_X509(nullptr, &q, len);
  OPENSSL_free(der);
  if (patched == nullptr) {
    EVP_PKEY_free(key);
    return false;
  }
  *key_out = key;
  *cert_out = patched;
  return true;
}

// The browsers' hellos do not list Ed25519, which this server signs with: libssl is told they
// do, by writing it over the last entry of the list it parses. The transcript keeps the bytes
// that came, which libssl recorded when the message arrived.
int AllowEd25519(SSL* s, int*, void*) {
  const unsigned char* data = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(s, 13, &data, &len) != 1 || len < 4)
    return SSL_CLIENT_HELLO_SUCCESS;
  size_t list = Get16(data);
  if (list + 2 > len || list < 2) return SSL_CLIENT_HELLO_SUCCESS;
  for (size_t i = 2; i + 1 < 2 + list; i += 2) {
    if (Get16(data + i) == 0x0807) return SSL_CLIENT_HELLO_SUCCESS;
  }
  auto* w = const_cast<unsigned char*>(data);
  w[list] = 0x08;
  w[list + 1] = 0x07;
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Relays between a libssl connection and a plain socket on one thread.
void RelayTls(SSL* ssl, int client, int target) {
  char buf[16 * 1024];
  bool client_open = true, target_open = true;
  while (client_open || target_open) {
    if (client_open && SSL_pending(ssl) > 0) {
      int n = SSL_read(ssl, buf, sizeof(buf));
      if (n <= 0 || !SendAll(target, buf, size_t(n))) {
        client_open = false;
        shutdown(target, SHUT_WR);
      }
      continue;
    }
    pollfd fds[2] = {{client, short(client_open ? POLLIN : 0), 0},
                     {target, short(target_open ? POLLIN : 0), 0}};
    if (poll(fds, 2, 1000) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (client_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      int n = SSL_read(ssl, buf, sizeof(buf));
      if (n > 0) {
        if (!SendAll(target, buf, size_t(n))) break;
      } else if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) {
        client_open = false;
        shutdown(target, SHUT_WR);
      }
    }
    if (target_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = recv(target, buf, sizeof(buf), 0);
      if (n > 0) {
        if (SSL_write(ssl, buf, int(n)) <= 0) break;
      } else {
        target_open = false;
        SSL_shutdown(ssl);
      }
    }
  }
}

}  // namespace

std::pair<std::string, std::string> NewX25519() {
  std::string priv(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(priv.data()), 32);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(priv.data()), 32);
  std::string pub(32, '\0');
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pub.data()), &n);
  EVP_PKEY_free(k);
  return {priv, pub};
}

Server::~Server() { Stop(); }

int Server::Listen(int port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      listen(listen_fd_, 128) != 0) {
    return -1;
  }
  socklen_t l = sizeof(a);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

void Server::Start() {
  // libssl writes to the sockets with write(): a client gone must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  acceptor_ = std::thread([this] {
    while (!stop_) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      std::lock_guard lock(mu_);
      if (stop_) {
        close(fd);
        return;
      }
      open_fds_.insert(fd);
      conns_.emplace_back([this, fd] {
        Serve(fd);
        std::lock_guard lock(mu_);
        open_fds_.erase(fd);
        close(fd);
      });
    }
  });
}

void Server::Stop() {
  if (stop_.exchange(true)) return;
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::string Server::LastReason() {
  std::lock_guard lock(mu_);
  return last_reason_;
}

void Server::Fallback(int fd, const std::string& why) {
  ++fallbacks;
  {
    std::lock_guard lock(mu_);
    last_reason_ = why;
  }
  int site = Connect(o_.dest);
  if (site < 0) return;
  RelayRaw(fd, site);
  close(site);
}

void Server::Serve(int fd) {
  if (!o_.authenticate) return Handshake(fd, Bytes(32, '\0'), "");
  Bytes rec;
  if (!PeekRecord(fd, rec)) return Fallback(fd, "no TLS record");
  Hello h;
  std::string why;
  if (!ParseHello(rec, h, why)) return Fallback(fd, why);
  if (!o_.server_names.empty() && !o_.server_names.count(h.sni)) {
    return Fallback(fd, "server name not accepted: " + h.sni);
  }
  if (h.session_id.size() != 32) return Fallback(fd, "no 32-byte session id");
  if (h.x25519.empty()) return Fallback(fd, "no X25519 share");
  Bytes shared = X25519(o_.private_key, h.x25519);
  if (shared.empty()) return Fallback(fd, "no shared secret");
  Bytes auth = Hkdf(shared, h.random.substr(0, 20), "REALITY");
  Bytes aad = rec.substr(h.msg_off, h.msg_len);
  std::memset(aad.data() + (h.sid_off - h.msg_off), 0, 32);
  Bytes plain;
  if (!Open(auth, h.random.substr(20, 12), h.session_id, aad, plain) || plain.size() != 16) {
    return Fallback(fd, "session id does not open");
  }
  if (!o_.short_ids.count(plain.substr(8, 8))) return Fallback(fd, "short id not accepted");
  if (o_.max_time_diff_ms > 0) {
    const auto* t = reinterpret_cast<const unsigned char*>(plain.data() + 4);
    int64_t sent =
        int64_t(uint32_t(t[0]) << 24 | uint32_t(t[1]) << 16 | uint32_t(t[2]) << 8 | t[3]);
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    if (std::llabs(now - sent) * 1000 > o_.max_time_diff_ms)
      return Fallback(fd, "time too far off");
  }
  Handshake(fd, auth, h.sni);
}

void Server::Handshake(int fd, const std::string& auth, const std::string& sni) {
  Hello h;
  h.sni = sni;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  if (!MakeCertificate(auth, h.sni, &key, &cert)) {
    ++failures;
    return;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  SSL_CTX_set_client_hello_cb(ctx, AllowEd25519, nullptr);
  X509_free(cert);
  EVP_PKEY_free(key);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    ++failures;
    {
      std::lock_guard lock(mu_);
      char e[256];
      ERR_error_string_n(ERR_get_error(), e, sizeof(e));
      last_reason_ = std::string("handshake failed: ") + e;
    }
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return;
  }
  ++authenticated;
  int target = Connect(o_.target);
  if (target >= 0) {
    RelayTls(ssl, fd, target);
    close(target);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

}  // namespace quarl::reality::testing
