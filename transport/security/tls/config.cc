/*
 * Turns a TLS configuration into a ready OpenSSL context and serves the certificates, pins,
 * sessions and key logs its connections need. Builder::Build loads roots, certificates and options
 * into one Shared state and attaches it to the SSL_CTX, where the libssl callbacks find it again;
 * per-connection settings and errors travel through the ConnHooks attached to each SSL. During a
 * handshake the callbacks choose a certificate by server name, pick the ALPN protocol, verify the
 * peer and collect secrets. ServerCerts guards its list and index with a mutex, because
 * certificates can be issued and dropped while handshakes run. Client sessions and the system root
 * pool are shared across the process.
 */
#include "transport/security/tls/config.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <list>
#include <sstream>

#include "common/clock/clock.h"
#include "common/log/log.h"
#include "common/protocol/tls/cert/cert.h"
#include "transport/security/tls/ech.h"
#include "transport/security/tls/shared.h"

namespace quarl::tls {

namespace pb = kivo::transport::security::tls;

namespace detail {

KeyLog::~KeyLog() { ::close(fd); }

// The newline goes into the same buffer as the line, and the lock is held until the whole buffer
// is out, so lines from connections sharing this KeyLog cannot interleave.
void KeyLog::Write(const char* line) {
  std::string l(line);
  l.push_back('\n');
  std::lock_guard lock(mu);
  const char* p = l.data();
  size_t left = l.size();
  // A write may take only part of the buffer: with 100 bytes left and 60 written, the next turn
  // starts at byte 60. An interrupted call is retried; on another error the rest of the line is
  // dropped, so logging never fails a connection.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= size_t(n);
  }
}

// The entry owns one reference to the leaf, the key and each chain certificate. The OpenSSL free
// functions accept null, so an entry that LoadPair abandons halfway is released here too.
CertEntry::~CertEntry() {
  X509_free(leaf);
  EVP_PKEY_free(key);
  sk_X509_pop_free(chain, X509_free);
}

// Build stores the context here as soon as it exists, so its later error returns release it
// through this destructor.
Shared::~Shared() {
  SSL_CTX_free(ctx);
  X509_STORE_free(client_roots);
}

// The index is reserved once per process, on first use, and initialization of a function-local
// static is thread-safe. Setting and reading the hooks must go through this one index.
int HooksIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Gives null for an SSL that has had no hooks set; the callbacks test for that before using the
// result.
ConnHooks* HooksOf(const SSL* ssl) {
  return static_cast<ConnHooks*>(SSL_get_ex_data(ssl, HooksIndex()));
}

namespace {

int SharedIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Goes from the SSL to its context and from there to the pointer that Build stored. The pointer is
// borrowed, so the result is valid only while the Shared state lives.
const Shared* SharedOf(const SSL* ssl) {
  return static_cast<const Shared*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SharedIndex()));
}

// The process's client session cache.
struct SessionCache {
  std::mutex mu;
  std::list<std::pair<std::string, SSL_SESSION*>> lru;  // most recently used first
  // Maps a key to its node in lru. List iterators stay valid when nodes are spliced or other nodes
  // are erased, so moving an entry to the front needs no change here.
  std::unordered_map<std::string, std::list<std::pair<std::string, SSL_SESSION*>>::iterator> map;
};
SessionCache& Sessions() {
  static auto* c = new SessionCache();  // lives as long as the process
  return *c;
}

}  // namespace

// A hit also moves the entry to the front, so that eviction at the back takes the least recently
// used one. The caller receives its own reference and must free it.
SSL_SESSION* GetSession(const std::string& key) {
  auto& c = Sessions();
  std::lock_guard lock(c.mu);
  auto it = c.map.find(key);
  if (it == c.map.end()) return nullptr;
  c.lru.splice(c.lru.begin(), c.lru, it->second);
  SSL_SESSION* s = it->second->second;
  // The reference is taken while the lock is held; otherwise a concurrent PutSession could evict
  // and free the session before the caller has it.
  SSL_SESSION_up_ref(s);
  return s;
}

// Takes over the caller's reference to s. A known key gets its session swapped in place and moves
// to the front; a new key may push out the entry at the back.
void PutSession(const std::string& key, SSL_SESSION* s) {
  auto& c = Sessions();
  SSL_SESSION* dropped = nullptr;
  SSL_SESSION* replaced = nullptr;
  {
    std::lock_guard lock(c.mu);
    if (auto it = c.map.find(key); it != c.map.end()) {
      replaced = it->second->second;
      it->second->second = s;
      c.lru.splice(c.lru.begin(), c.lru, it->second);
    } else {
      c.lru.emplace_front(key, s);
      c.map[key] = c.lru.begin();
      if (c.lru.size() > kSessionCacheSize) {
        dropped = c.lru.back().second;
        // The map entry goes first, because the key used to erase it lives in the list node that
        // pop_back destroys.
        c.map.erase(c.lru.back().first);
        c.lru.pop_back();
      }
    }
  }
  // The sessions are freed after the lock is released, which keeps that work out of the critical
  // section. Both calls accept null, the case when nothing was replaced or evicted.
  SSL_SESSION_free(replaced);
  SSL_SESSION_free(dropped);
}

size_t SessionCount() {
  auto& c = Sessions();
  std::lock_guard lock(c.mu);
  return c.lru.size();
}

namespace {

// Formats in UTC, so the trailing Z is true: 0 gives 1970-01-01T00:00:00Z, 20 characters, which
// fit the 32-byte buffer.
std::string RFC3339(int64_t unix_seconds) {
  std::time_t t = unix_seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

// An unreadable date gives 0, which IsCertificateExpired treats as long past.
int64_t NotAfterOf(const X509* x) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(x), &tm) != 1) return 0;
  return int64_t(timegm(&tm));
}

// Collects the subject's first common name, then the DNS entries of the subject alternative name
// extension; other entry types, such as IP addresses, are skipped. A name present in both places
// appears twice, which is harmless because the index built from it holds one entry per name.
std::vector<std::string> NamesOf(X509* x) {
  std::vector<std::string> names;
  X509_NAME* subject = X509_get_subject_name(x);
  int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (i >= 0) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       size_t(ASN1_STRING_length(s)));
  }
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int k = 0; sans != nullptr && k < sk_GENERAL_NAME_num(sans); ++k) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, k);
    if (g->type != GEN_DNS) continue;
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                       size_t(ASN1_STRING_length(g->d.dNSName)));
  }
  GENERAL_NAMES_free(sans);
  return names;
}

// Expiring: its end of validity lies less than two minutes ahead. A certificate whose leaf cannot
// be read is never expiring.
bool IsCertificateExpired(const CertEntry& c) {
  if (!c.has_leaf) return false;
  // With the clock at 1000, an end of 1119 counts as expiring and an end of 1120 does not.
  return c.not_after < clock::UnixSeconds() + 120;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads the caller's bytes in place without copying them, so the text must outlive it.
BioPtr MemBio(std::string_view s) { return BioPtr(BIO_new_mem_buf(s.data(), int(s.size()))); }

// A chain and key in PEM as a certificate entry.
Result<std::shared_ptr<CertEntry>> LoadPair(std::string_view chain_pem, std::string_view key_pem) {
  auto e = std::make_shared<CertEntry>();
  auto cb = MemBio(chain_pem);
  e->leaf = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
  if (e->leaf == nullptr) {
    ERR_clear_error();
    return Err(errors::New("tls: failed to find any PEM data in certificate input"));
  }
  e->chain = sk_X509_new_null();
  // Reading goes on in the same BIO, so the first certificate in the text is the leaf and those
  // after it form the chain in their order. A text with three certificates gives a leaf and a
  // chain of two.
  while (X509* x = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr))
    sk_X509_push(e->chain, x);
  // The loop ends on a failed read, which leaves an error on the thread's OpenSSL queue. It is
  // cleared so that a later SSL call on this thread is not blamed for it.
  ERR_clear_error();
  auto kb = MemBio(key_pem);
  e->key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  if (e->key == nullptr) {
    ERR_clear_error();
    return Err(errors::New("tls: failed to find any PEM data in key input"));
  }
  // Catches a key that belongs to another certificate at load time, before a handshake could run
  // into it.
  if (X509_check_private_key(e->leaf, e->key) != 1) {
    ERR_clear_error();
    return Err(errors::New("tls: private key does not match public key"));
  }
  e->names = NamesOf(e->leaf);
  e->not_after = NotAfterOf(e->leaf);
  e->has_leaf = true;
  return e;
}

// The file is opened in binary mode and read through its buffer in one go. An empty file yields an
// empty string and no error.
Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(errors::New(fmt::format("open {}: {}", path, std::strerror(errno))));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Err(errors::New(fmt::format("read {}: failed", path)));
  return ss.str();
}

// Makes a short-lived certificate signed by the given CA, with the name as both common name and
// DNS name. Validity starts an hour back, so a peer whose clock runs slightly behind still accepts
// it, and ends an hour ahead; with the two-minute margin of IsCertificateExpired it is replaced
// after about 58 minutes.
Result<std::shared_ptr<CertEntry>> IssueCertificate(const pb::Certificate& ca,
                                                    const std::string& name) {
  auto parent = cert::ParseCertificate(ca.certificate(), ca.key());
  if (!parent) return Err(errors::Wrap("failed to parse raw certificate {}", parent.error()));
  auto now = clock::WallNow();
  auto made = cert::Generate(&*parent, {cert::CommonName(name), cert::DNSNames({name}),
                                        cert::NotBefore(now - std::chrono::hours(1)),
                                        cert::NotAfter(now + std::chrono::hours(1))});
  if (!made) {
    return Err(errors::Wrap("failed to generate new certificate for {} {}", name, made.error()));
  }
  // Passing through PEM lets LoadPair check the key and fill in names and expiry the same way as
  // for a configured certificate.
  auto [c, k] = made->ToPEM();
  return LoadPair(c, k);
}

}  // namespace

// The caller holds mu exclusively, or is the only one to know the object, as in Build. Call it
// after every change to list, or index keeps handing out entries that were dropped.
void ServerCerts::RebuildIndexLocked() {
  index.clear();
  for (const auto& c : list) {
    for (const auto& n : c->names) index[n] = c;  // the later certificate wins a name
  }
}

// Looks for an exact name under a shared lock, and returns at once when that entry is not
// expiring. Otherwise it clears out expiring entries and asks the issuing CAs in order, returning
// the first certificate that can be made; if none can, the result is an error. The returned
// pointer keeps its entry alive even after the list drops it.
Result<CertPtr> ServerCerts::GetCertificate(const std::string& name) {
  bool expiring = false;
  {
    std::shared_lock lock(mu);
    if (auto it = index.find(name); it != index.end()) {
      if (!IsCertificateExpired(*it->second)) return it->second;
      expiring = true;
    }
  }
  if (expiring) {
    // The shared lock was released before this one is taken, so the list may have changed in
    // between. Every entry is therefore tested again, and the earlier lookup result is not reused.
    std::unique_lock lock(mu);
    std::vector<CertPtr> kept;
    for (auto& c : list) {
      // Configured certificates are dropped here as well as issued ones, unlike in the pass after
      // issuing, which drops only issued ones.
      if (IsCertificateExpired(*c)) {
        log::Info(fmt::format("old certificate for {} (expire on {}) discard", name,
                              RFC3339(c->not_after)));
      } else {
        kept.push_back(std::move(c));
      }
    }
    list = std::move(kept);
    RebuildIndexLocked();
  }
  // Issuing runs outside the lock: two handshakes for one new name may both issue, and the index
  // then names the one appended last.
  for (const auto& ca : issue_cas) {
    auto issued = IssueCertificate(ca, name);
    if (!issued) {
      log::Warn("failed to issue new certificate", log::F("domain", name),
                log::Err(issued.error()));
      continue;
    }
    (*issued)->issued = true;
    log::Info(fmt::format("new certificate for {} (expire on {}) issued", name,
                          RFC3339((*issued)->not_after)));
    CertPtr c = std::move(*issued);
    std::unique_lock lock(mu);
    // Dropped when expired, and the oldest issued one goes beyond the bound, so that clients
    // naming ever new hosts cannot grow the list without end.
    std::vector<CertPtr> kept;
    size_t issued_count = 0;
    // Moving entries out leaves null pointers in list, which is why the exclusive lock is held
    // until kept has replaced it.
    for (auto& e : list) {
      if (e->issued && IsCertificateExpired(*e)) continue;
      if (e->issued) ++issued_count;
      kept.push_back(std::move(e));
    }
    // New entries are appended, so the first issued one is the oldest. With a bound of 3 and A, B,
    // C issued, adding D removes A and leaves B, C, D. Configured certificates neither count nor
    // get removed here.
    if (issued_count >= kMaxIssuedCertificates) {
      for (auto it = kept.begin(); it != kept.end(); ++it) {
        if ((*it)->issued) {
          kept.erase(it);
          break;
        }
      }
    }
    kept.push_back(c);
    list = std::move(kept);
    RebuildIndexLocked();
    return c;
  }
  return Err(errors::New(fmt::format("failed to create a new certificate for {}", name)));
}

// With issuing CAs it hands over to GetCertificate, before taking any lock, since that method
// locks mu itself. Otherwise it tries the exact name, then the wildcard, then falls back to the
// first certificate. An empty list gives a null pointer and no error, so callers must test for
// both.
Result<CertPtr> ServerCerts::Select(const std::string& name) {
  if (!issue_cas.empty()) return GetCertificate(name);
  std::shared_lock lock(mu);
  if (list.empty()) return CertPtr();
  if (!name.empty()) {
    if (auto it = index.find(name); it != index.end()) return it->second;
    // A wildcard certificate covers one label.
    if (auto dot = name.find('.'); dot != std::string::npos) {
      // For a.example.com this looks up *.example.com; for x.a.example.com it looks up
      // *.a.example.com, so a certificate for *.example.com does not match there.
      if (auto it = index.find("*" + name.substr(dot)); it != index.end()) return it->second;
    }
  }
  return list.front();
}

namespace {

// ---- libssl callbacks ----

std::vector<std::string_view> DerChain(STACK_OF(X509) * sk, std::vector<std::string>& storage) {
  storage.clear();
  for (int i = 0; i < sk_X509_num(sk); ++i) {
    unsigned char* der = nullptr;
    int n = i2d_X509(sk_X509_value(sk, i), &der);
    if (n <= 0) continue;
    storage.emplace_back(reinterpret_cast<const char*>(der), size_t(n));
    OPENSSL_free(der);
  }
  return {storage.begin(), storage.end()};
}

// Chain and name verification (unless skipped), then pinning, which runs in either case.
int VerifyCallback(X509_STORE_CTX* sctx, void*) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  ConnHooks* hooks = ssl ? HooksOf(ssl) : nullptr;
  const Shared* shared = ssl ? SharedOf(ssl) : nullptr;
  if (hooks == nullptr || shared == nullptr) return 0;
  // Only a client can skip the chain check; a server that verifies client certificates still runs
  // it whatever the flag says.
  bool skip = !SSL_is_server(ssl) && hooks->config->insecure_skip_verify;
  if (!skip && X509_verify_cert(sctx) <= 0) {
    int code = X509_STORE_CTX_get_error(sctx);
    hooks->error = errors::New(
        fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(code)));
    return 0;
  }
  if (shared->pins.empty()) return 1;
  std::vector<std::string> storage;
  // Pins are compared with the chain as the peer sent it, not with the path built during
  // verification, so that path's choice of roots does not change the hash.
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(sctx);
  std::vector<std::string_view> chain;
  if (sent != nullptr && sk_X509_num(sent) > 0) {
    chain = DerChain(sent, storage);
  } else if (X509* leaf = X509_STORE_CTX_get0_cert(sctx)) {
    STACK_OF(X509)* one = sk_X509_new_null();
    sk_X509_push(one, leaf);
    chain = DerChain(one, storage);
    // Frees only the stack; the leaf is borrowed from the store context.
    sk_X509_free(one);
  }
  if (Error e = VerifyPeerCert(shared->pins, chain)) {
    hooks->error = e;
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// Runs on the server for each ClientHello. It either leaves the context's certificate in place or
// puts the one that Select finds for the name on this SSL; a failure is kept in hooks->error and
// ends the handshake with an internal error alert.
int ServerNameCallback(SSL* ssl, int* alert, void*) {
  ConnHooks* hooks = HooksOf(ssl);
  const Shared* shared = SharedOf(ssl);
  if (hooks == nullptr || shared == nullptr) return SSL_TLSEXT_ERR_NOACK;
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::string name = sni ? sni : "";
  // Without a name the default certificate serves, unless only issuing CAs are configured.
  size_t configured = 0;
  {
    std::shared_lock lock(shared->certs->mu);
    configured = shared->certs->list.size();
  }
  if (shared->certs->issue_cas.empty()) {
    // One certificate, or no name to choose by: the context's own (the first) serves.
    if (configured <= 1 || name.empty()) return SSL_TLSEXT_ERR_OK;
  } else if (name.empty() && configured > 0) {
    return SSL_TLSEXT_ERR_OK;
  }
  auto c = shared->certs->Select(name);
  if (!c) {
    hooks->error = c.error();
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  // The final 1 lets this override the certificate inherited from the context. OpenSSL takes its
  // own references, so the entry may leave the list while the connection goes on. A null entry
  // leaves the SSL as it was.
  if (*c && SSL_use_cert_and_key(ssl, (*c)->leaf, (*c)->key, (*c)->chain, 1) != 1) {
    ERR_clear_error();
    hooks->error = errors::New("tls: failed to use the selected certificate");
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return SSL_TLSEXT_ERR_OK;
}

// The client's list is a run of length-prefixed names: 2 "h2" 8 "http/1.1" is 12 bytes, with names
// starting at offsets 1 and 4. If the server prefers http/1.1, that one wins although the client
// named h2 first. Without a common name the handshake goes on without ALPN.
int AlpnSelectCallback(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                       const unsigned char* in, unsigned int inlen, void*) {
  ConnHooks* hooks = HooksOf(ssl);
  if (hooks == nullptr || hooks->config->next_protos.empty()) return SSL_TLSEXT_ERR_NOACK;
  // The server's preference order decides.
  for (const auto& p : hooks->config->next_protos) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int n = in[i];
      // A length running past the end stops the scan, which keeps the comparison inside the
      // buffer.
      if (i + 1 + n > inlen) break;
      if (n == p.size() && std::memcmp(in + i + 1, p.data(), n) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

namespace {

// The secret of a key log line "LABEL <client random> <secret>" when its label is `label`. The
// line is libssl's own, so the secret runs to its end.
bool SecretOf(const char* line, std::string_view label, std::string& out) {
  std::string_view l(line);
  // The space check makes the whole label match, so a longer label that merely begins with it is
  // refused.
  if (l.size() <= label.size() || !l.starts_with(label) || l[label.size()] != ' ') return false;
  long len = 0;
  unsigned char* bytes = OPENSSL_hexstr2buf(line + l.rfind(' ') + 1, &len);
  if (bytes == nullptr) return false;
  out.assign(reinterpret_cast<const char*>(bytes), size_t(len));
  // Wipes the decoded secret from the temporary buffer before releasing it.
  OPENSSL_clear_free(bytes, size_t(len));
  return true;
}

}  // namespace

// Runs even when no log file is set, because a client needs its application traffic secrets from
// here. The lines of a TLS 1.2 handshake carry neither label, so both secrets then stay as they
// were.
void KeyLogCallback(const SSL* ssl, const char* line) {
  const Shared* shared = SharedOf(ssl);
  if (shared != nullptr && shared->key_log) shared->key_log->Write(line);
  // A TLS 1.3 client seals and opens its records itself once the handshake is done.
  ConnHooks* hooks = HooksOf(ssl);
  if (hooks == nullptr || SSL_is_server(ssl)) return;
  if (!SecretOf(line, "CLIENT_TRAFFIC_SECRET_0", hooks->client_app_secret)) {
    SecretOf(line, "SERVER_TRAFFIC_SECRET_0", hooks->server_app_secret);
  }
}

// Only clients with a session key store anything. The copy's reference passes to PutSession, and
// returning 0 tells libssl that the callback kept no reference to s.
int NewSessionCallback(SSL* ssl, SSL_SESSION* s) {
  ConnHooks* hooks = HooksOf(ssl);
  if (hooks == nullptr || SSL_is_server(ssl) || hooks->session_key.empty()) return 0;
  // A copy: libssl marks the connection's own session unresumable when the connection ends
  // without close_notify, which most do.
  SSL_SESSION* copy = SSL_SESSION_dup(s);
  if (copy != nullptr) PutSession(hooks->session_key, copy);
  return 0;
}

// ---- roots ----

struct RootCache {
  std::mutex mu;
  X509_STORE* pool = nullptr;
};
RootCache& Roots() {
  static auto* r = new RootCache();  // lives as long as the process
  return *r;
}

Result<X509_STORE*> LoadSystemPool() {
  X509_STORE* s = X509_STORE_new();
  if (s == nullptr || X509_STORE_set_default_paths(s) != 1) {
    X509_STORE_free(s);
    ERR_clear_error();
    return Err(errors::New("failed to load the system's trusted roots"));
  }
  return s;
}

// Appends every certificate of a PEM text; how many it held.
int AppendPEM(X509_STORE* store, std::string_view pem) {
  auto b = MemBio(pem);
  int n = 0;
  while (X509* x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, x) == 1) ++n;
    X509_free(x);
  }
  ERR_clear_error();
  return n;
}

// Every successful path gives the caller one reference to release. Disabled system roots leave
// just the configured ones, and an empty list then gives a store that trusts nobody. Without
// configured roots the process-wide system pool is shared.
Result<X509_STORE*> GetRootCA(const TlsConfig* c) {
  std::vector<std::string> roots;
  if (c != nullptr) roots.assign(c->root_cas().begin(), c->root_cas().end());
  if (c != nullptr && c->disable_system_root()) return CertsToCertPool(roots);
  if (roots.empty()) {
    auto& rc = Roots();
    std::lock_guard lock(rc.mu);
    if (rc.pool == nullptr) {
      QUARL_ASSIGN_OR_RETURN(rc.pool, LoadSystemPool());
    }
    X509_STORE_up_ref(rc.pool);
    return rc.pool;
  }
  // Extra roots go into a freshly loaded pool; adding them to the cached one would make every
  // configuration that shares it trust them.
  auto pool = LoadSystemPool();
  if (!pool) return Err(errors::Wrap("system root {}", pool.error()));
  for (const auto& r : roots) {
    if (AppendPEM(*pool, r) == 0) {
      X509_STORE_free(*pool);
      return Err(errors::New("failed to append cert to root"));
    }
  }
  return *pool;
}

int OpenKeyLogFd(const std::string& path) {
  // O_APPEND puts each write at the current end of the file, O_NOFOLLOW refuses a path whose last
  // part is a symbolic link, and mode 0600 limits a newly created file to its owner.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// A file that cannot be opened costs only the key log: the failure is logged and null is returned.
// OpenKeyLogWriter hands the same failure to its caller instead.
std::shared_ptr<KeyLog> OpenKeyLog(const std::string& path) {
  int fd = OpenKeyLogFd(path);
  if (fd < 0) {
    log::Warn("failed to open master key log file",
              log::Err(errors::New(fmt::format("open {}: {}", path, std::strerror(errno)))));
    return nullptr;
  }
  return std::make_shared<KeyLog>(fd);
}

// Counting starts at 1, which leaves 0 for ConfigId to report a Config without shared state.
std::atomic<uint64_t> next_id{1};

}  // namespace
}  // namespace detail

SSL_CTX* Config::Ctx() const { return shared_ ? shared_->ctx : nullptr; }

// Fills the list only when it is still empty. Build copies the configured protocols before it runs
// the options, so configured ones win.
Option WithNextProtocol(std::vector<std::string> protos) {
  return [protos = std::move(protos)](Config& c) {
    if (c.next_protos.empty()) c.next_protos = protos;
  };
}

// The name is worked out once, when the option is made. A bracketed address loses its brackets:
// [::1] becomes ::1.
Option WithDestination(const net::Destination& dst) {
  std::string name;
  if (dst.address.IsDomain()) {
    name = std::string(dst.address.Domain());
  } else if (dst.address) {
    name = dst.address.String();
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
    }
  }
  return [name = std::move(name)](Config& c) {
    if (c.server_name.empty()) c.server_name = name;
  };
}

// The caller owns the returned store. No texts give an empty store, while one text without a
// usable certificate fails the whole call.
Result<X509_STORE*> CertsToCertPool(const std::vector<std::string>& pems) {
  X509_STORE* s = X509_STORE_new();
  for (const auto& p : pems) {
    if (detail::AppendPEM(s, p) == 0) {
      X509_STORE_free(s);
      return Err(errors::New("failed to append cert"));
    }
  }
  return s;
}

// Folds the chain into 32 raw bytes. For certificates a, b, c the result is H(H(H(a) + H(b)) +
// H(c)), with + joining bytes, so order and length both matter.
std::string GenerateCertChainHash(const std::vector<std::string_view>& der_chain) {
  if (der_chain.empty()) return {};
  unsigned char h[64];
  SHA256(reinterpret_cast<const unsigned char*>(der_chain[0].data()), der_chain[0].size(), h);
  for (size_t i = 1; i < der_chain.size(); ++i) {
    // The first half of h holds the running hash and the second half the next certificate's;
    // hashing all 64 bytes writes the new running hash over the first half.
    SHA256(reinterpret_cast<const unsigned char*>(der_chain[i].data()), der_chain[i].size(),
           h + 32);
    SHA256(h, 64, h);
  }
  return std::string(reinterpret_cast<const char*>(h), 32);
}

Error VerifyPeerCert(const std::vector<std::string>& pins,
                     const std::vector<std::string_view>& der_chain) {
  if (pins.empty()) return {};
  std::string h = GenerateCertChainHash(der_chain);
  for (const auto& p : pins) {
    // Pins are raw hash bytes, not text. The size test comes first because the comparison reads
    // h.size() bytes from both sides.
    if (p.size() == h.size() && CRYPTO_memcmp(p.data(), h.data(), h.size()) == 0) return {};
  }
  // For 32 bytes this reserves 4 * 11 + 1 = 45: 44 characters and the terminating zero that
  // EVP_EncodeBlock adds. The resize then cuts the zero off.
  std::string b64(4 * ((h.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(h.data()), int(h.size()));
  b64.resize(size_t(n));
  return errors::New("peer cert is unrecognized: " + b64);
}

struct Builder {
  static Result<std::shared_ptr<Config>> Build(const TlsConfig* c, const std::vector<Option>& opts,
                                               BuildOptions build);
};

// Works in a fixed order: roots and context, callbacks, settings, options, certificates, then
// server name and key log. Any failure returns early, and what was already built is released
// through shared.
Result<std::shared_ptr<Config>> Builder::Build(const TlsConfig* c, const std::vector<Option>& opts,
                                               BuildOptions build) {
  auto shared = std::make_shared<detail::Shared>();
  shared->certs = std::make_shared<detail::ServerCerts>();
  shared->id = detail::next_id.fetch_add(1);
  QUARL_ASSIGN_OR_RETURN(X509_STORE * roots, detail::GetRootCA(c));

  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) {
    X509_STORE_free(roots);
    return Err(errors::New("tls: failed to create a context"));
  }
  shared->ctx = ctx;
  // The context holds a bare pointer, since Shared owns the context. Whoever uses an SSL made from
  // it must keep the shared state alive for as long as callbacks can run.
  SSL_CTX_set_ex_data(ctx, detail::SharedIndex(), shared.get());
  SSL_CTX_set_cert_store(ctx, roots);  // takes our reference
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A peer that closes without close_notify ends the stream, as most servers do.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_cert_verify_callback(ctx, detail::VerifyCallback, nullptr);
  SSL_CTX_set_tlsext_servername_callback(ctx, detail::ServerNameCallback);
  SSL_CTX_set_alpn_select_cb(ctx, detail::AlpnSelectCallback, nullptr);
  SSL_CTX_set_keylog_callback(ctx, detail::KeyLogCallback);
  // Client mode is what makes libssl call NewSessionCallback on clients. With internal storing
  // off, sessions for reuse live only in the process's own cache.
  SSL_CTX_set_session_cache_mode(
      ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, detail::NewSessionCallback);

  auto config = std::make_shared<Config>();
  config->shared_ = shared;
  if (c == nullptr) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // Under TLS 1.3 the option alone only switches to stateful tickets; a count of 0 stops the
    // server from sending them.
    SSL_CTX_set_num_tickets(ctx, 0);
    // A caller without settings still names its server and ALPN list through options; dropping
    // them would verify the peer against no name.
    for (const auto& o : opts) o(*config);
    return config;
  }

  std::vector<std::string> root_cas(c->root_cas().begin(), c->root_cas().end());
  // Holds only the configured roots, without the system's, and is a separate store from the one in
  // the context.
  QUARL_ASSIGN_OR_RETURN(shared->client_roots, CertsToCertPool(root_cas));

  config->insecure_skip_verify = c->allow_insecure();
  config->next_protos.assign(c->next_protocol().begin(), c->next_protocol().end());
  config->session_tickets_disabled = !c->enable_session_resumption();
  if (config->session_tickets_disabled) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
  }
  shared->pins.assign(c->pinned_peer_certificate_chain_sha256().begin(),
                      c->pinned_peer_certificate_chain_sha256().end());

  if (!c->ech_key().empty()) {
    const std::string& list = c->ech_key();
    // The parsed keys serve only as a check that the list is well formed; the raw bytes are what
    // the Config keeps.
    auto keys = ConvertToECHKeys({reinterpret_cast<const uint8_t*>(list.data()), list.size()});
    if (!keys) return Err(errors::Wrap("failed to unmarshal ECHKeySetList: {}", keys.error()));
    // libssl has no server side of ECH: a server with keys runs on the own TLS 1.3 server.
    config->ech_key_set.assign(list.begin(), list.end());
  }

  for (const auto& o : opts) o(*config);

  for (const auto& cert : c->certificates()) {
    std::string chain = cert.certificate();
    std::string key = cert.key();
    bool paths = !cert.certificate_filepath().empty() || !cert.key_filepath().empty();
    // Only a configuration the user wrote may read local files. Otherwise the inline certificate
    // and key are used, and if they are empty LoadPair fails the build. A permitted file replaces
    // just its own half of the pair.
    if (paths && !build.user_written) {
      log::Warn("certificate files are ignored in a configuration from a subscription or link");
    } else {
      if (!cert.certificate_filepath().empty()) {
        QUARL_ASSIGN_OR_RETURN(chain, detail::ReadWhole(cert.certificate_filepath()));
      }
      if (!cert.key_filepath().empty()) {
        QUARL_ASSIGN_OR_RETURN(key, detail::ReadWhole(cert.key_filepath()));
      }
    }
    QUARL_ASSIGN_OR_RETURN(auto entry, detail::LoadPair(chain, key));
    shared->certs->list.push_back(std::move(entry));
  }
  shared->certs->RebuildIndexLocked();
  if (!shared->certs->list.empty()) {
    // The first certificate becomes the context's default, matching Select's fallback and the
    // cases where ServerNameCallback changes nothing.
    const auto& first = shared->certs->list.front();
    if (SSL_CTX_use_cert_and_key(ctx, first->leaf, first->key, first->chain, 1) != 1) {
      ERR_clear_error();
      return Err(errors::New("tls: failed to use the certificate"));
    }
  }
  // Filled before the Config is handed out, so handshakes can read it without taking mu.
  shared->certs->issue_cas.assign(c->issue_cas().begin(), c->issue_cas().end());

  std::string_view name = c->server_name();
  // The prefix is 15 characters long, so experiment:8357example.com becomes example.com.
  if (name.starts_with("experiment:8357")) name.remove_prefix(15);
  // This runs after the options, so a configured name replaces one set by WithDestination; an
  // empty one leaves that in place.
  if (!name.empty()) config->server_name = std::string(name);

  shared->verify_client_certificate = c->verify_client_certificate();

  const std::string& key_log = c->master_key_log();
  if (!key_log.empty() && key_log != "none") {
    if (!build.user_written) {
      log::Warn("master key log is ignored in a configuration from a subscription or link");
    } else {
      shared->key_log = detail::OpenKeyLog(key_log);
    }
  }
  return config;
}

Result<std::shared_ptr<Config>> GetTLSConfig(const TlsConfig* config,
                                             const std::vector<Option>& opts, BuildOptions build) {
  return Builder::Build(config, opts, build);
}

const std::vector<std::string>& PinnedChains(const Config& c) {
  static const std::vector<std::string> none;
  return c.SharedState() ? c.SharedState()->pins : none;
}

// The returned function shares ownership of the log, so the file stays open even if the Config
// goes away first. Without a key log the function is empty and must be tested before a call.
std::function<void(const char* line)> KeyLogSink(const Config& c) {
  if (!c.SharedState() || !c.SharedState()->key_log) return {};
  return [log = c.SharedState()->key_log](const char* line) { log->Write(line); };
}

uint64_t ConfigId(const Config& c) { return c.SharedState() ? c.SharedState()->id : 0; }

// Gives the chain in DER with the leaf first. No matching entry is not an error: the result then
// has an empty chain and no key.
Result<ServerCertificate> SelectServerCertificate(const Config& c, const std::string& name) {
  ServerCertificate out;
  if (!c.SharedState()) return out;
  QUARL_ASSIGN_OR_RETURN(detail::CertPtr entry, c.SharedState()->certs->Select(name));
  if (!entry || entry->leaf == nullptr || entry->key == nullptr) return out;
  auto der = [&out](X509* x) {
    unsigned char* p = nullptr;
    int n = i2d_X509(x, &p);
    if (n > 0) out.chain.emplace_back(reinterpret_cast<const char*>(p), size_t(n));
    OPENSSL_free(p);
  };
  der(entry->leaf);
  for (int i = 0; entry->chain != nullptr && i < sk_X509_num(entry->chain); ++i) {
    der(sk_X509_value(entry->chain, i));
  }
  // The key lives as long as the entry, which the pointer keeps.
  out.key = std::shared_ptr<EVP_PKEY>(entry, entry->key);
  return out;
}

Result<std::function<void(std::string_view line)>> OpenKeyLogWriter(const std::string& path) {
  int fd = detail::OpenKeyLogFd(path);
  if (fd < 0) return Err(errors::New(fmt::format("open {}: {}", path, std::strerror(errno))));
  auto file = std::make_shared<detail::KeyLog>(fd);
  // Write expects a zero-terminated string, which a view need not be, hence the copy.
  return [file](std::string_view line) { file->Write(std::string(line).c_str()); };
}

std::vector<std::string> IndexedNames(const Config& c) {
  std::vector<std::string> out;
  if (!c.SharedState()) return out;
  std::shared_lock lock(c.SharedState()->certs->mu);
  for (const auto& [n, _] : c.SharedState()->certs->index) out.push_back(n);
  return out;
}

// Issued entries that have expired still count until a later GetCertificate call drops them.
size_t IssuedCount(const Config& c) {
  if (!c.SharedState()) return 0;
  std::shared_lock lock(c.SharedState()->certs->mu);
  size_t n = 0;
  for (const auto& e : c.SharedState()->certs->list) n += e->issued ? 1 : 0;
  return n;
}

}  // namespace quarl::tls
