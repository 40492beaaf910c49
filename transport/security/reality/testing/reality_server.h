#pragma once

// For tests only: a REALITY server on libssl, written from the wire description rather than from
// the client. It looks at the first TLS record of each connection without taking it from the
// socket, and authenticates the client from it: the X25519 share of the ClientHello and the
// server's private key give the shared key, which opens the sealed session id (the whole hello,
// session id zeroed, is the associated data); the short id and the time in it must be accepted.
// An authenticated client is handshaken by libssl with a certificate made for the connection: an
// Ed25519 key whose signature field carries HMAC-SHA512(shared key, public key). Its decrypted
// stream is relayed to the target. Every other connection is relayed, bytes unchanged, to the
// real site (`dest`).
//
// Blocking sockets and one thread per connection: a test peer, not a production server.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quarl::reality::testing {

// A fresh X25519 key pair as raw bytes: (private key, public key), 32 bytes each.
std::pair<std::string, std::string> X25519Pair();

struct ServerOptions {
  std::string private_key;             // 32 bytes, X25519
  std::set<std::string> short_ids;     // 8 bytes each
  std::set<std::string> server_names;  // empty: any
  std::string dest;                    // host:port of the real site
  std::string target;                  // host:port the authenticated streams go to
  int64_t max_time_diff_ms = 0;        // 0: any time
  // false: every client is handshaken as if authenticated (a plain TLS 1.3 server with the same
  // per-connection certificate), for comparisons with other clients.
  bool authenticate = true;
};

class Server {
 public:
  explicit Server(ServerOptions o) : o_(std::move(o)) {}
  ~Server();
  // Listens on 127.0.0.1 (port 0: any); the port, or -1.
  int Listen(int port = 0);
  // Accepts until Stop (on a thread of its own).
  void Start();
  void Stop();

  std::atomic<int> authenticated{0};
  std::atomic<int> fallbacks{0};
  std::atomic<int> failures{0};
  // Why the last fallback happened (for test messages).
  std::string LastReason();

 private:
  void Serve(int fd);
  void Fallback(int fd, const std::string& why);
  void Handshake(int fd, const std::string& auth, const std::string& sni);
  ServerOptions o_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::set<int> open_fds_;  // shut down by Stop
  std::string last_reason_;
};

// X25519 key pair from 32 random bytes: the private and public keys.
std::pair<std::string, std::string> NewX25519();

}  // namespace quarl::reality::testing
