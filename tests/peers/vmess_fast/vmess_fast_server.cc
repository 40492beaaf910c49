// A VMess server for tests and benchmarks only, in C++ on plain blocking sockets: two threads per
// connection, libcrypto and libgcrypt for the primitives. It serves what the client sends by
// default and the other body options: the sealed (AEAD) request header, the TCP command, the bodies
// AES128_GCM, CHACHA20_POLY1305, NONE (and ZERO, which is NONE without chunks) and LEGACY. The
// legacy header, UDP (command 2), Mux.Cool (command 3) and switch-account are refused with a log
// line: the Python server (vmess_server.py) is the peer for those.
//
//   vmess_fast_server --uuid UUID [--uuid UUID...] [--listen HOST:PORT] [--now UNIX_SECONDS]
//
// Once listening it prints "listening PORT" on standard output; every request and every refused
// connection is reported on standard error. --now pins the server's clock (for requests replayed
// from fixed bytes).

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/fast/batched_reads.h"
#include "tests/peers/vmess_fast/vmess_peer.h"

namespace {

using vmess_peer::Bytes;
using vmess_peer::Key16;

// A refused client's further bytes are read away (at most this many, for at most this long)
// before the connection closes, so that it ends with a FIN rather than a reset.
constexpr size_t kRefusalDrain = 1 << 20;
constexpr int kRefusalDrainSeconds = 5;
// Requests whose time is further from the server's than this are refused.
constexpr int64_t kTimeWindow = 120;
// Authentication ids remembered against replay: those of the last 2 windows, at most this many.
constexpr size_t kMaxSeenIds = 1 << 20;
// Room for the largest chunk a peer may send (a 16-bit size plus its sealed size field) and more.
constexpr size_t kReadBuffer = 256 << 10;
constexpr size_t kTargetRead = 256 << 10;

std::mutex log_mu;
void Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(log_mu);
  std::fprintf(stderr, "vmess_fast_server: %s\n", line.c_str());
  std::fflush(stderr);
}

class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class Ended : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Config {
  std::vector<vmess_peer::User> users;
  int64_t pinned_now = 0;  // 0: the system clock
  int64_t Now() const { return pinned_now ? pinned_now : static_cast<int64_t>(std::time(nullptr)); }
};

class ReplayGuard {
 public:
  // False when the id was seen before.
  bool Admit(const Key16& id, int64_t now) {
    std::lock_guard<std::mutex> lock(mu_);
    while (!order_.empty() &&
           (order_.front().first < now - 2 * kTimeWindow || order_.size() >= kMaxSeenIds)) {
      seen_.erase(order_.front().second);
      order_.pop_front();
    }
    if (!seen_.insert(id).second) return false;
    order_.emplace_back(now, id);
    return true;
  }

 private:
  std::mutex mu_;
  std::set<Key16> seen_;
  std::deque<std::pair<int64_t, Key16>> order_;
};

bool SendAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool SendAllV(int fd, std::vector<iovec>& iov) {
  size_t i = 0;
  while (i < iov.size()) {
    int count = static_cast<int>(std::min<size_t>(iov.size() - i, IOV_MAX));
    ssize_t k = writev(fd, iov.data() + i, count);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return false;
    size_t left = static_cast<size_t>(k);
    while (i < iov.size() && left >= iov[i].iov_len) left -= iov[i++].iov_len;
    if (left) {
      iov[i].iov_base = static_cast<uint8_t*>(iov[i].iov_base) + left;
      iov[i].iov_len -= left;
    }
  }
  return true;
}

// Bytes received from the client and not yet consumed, read straight into their place.
class InBuffer {
 public:
  explicit InBuffer(int fd) : fd_(fd), buf_(kReadBuffer) {}
  size_t size() const { return tail_ - head_; }
  uint8_t* data() { return buf_.data() + head_; }
  void Consume(size_t n) { head_ += n; }
  // Reads once more; the number of new bytes, 0 at the end of the stream.
  size_t Fill() {
    if (head_ == tail_) head_ = tail_ = 0;
    // Moves the unconsumed rest to the front when little room is left behind it, so that reads
    // stay large; the rest is always less than one chunk.
    if (buf_.size() - tail_ < buf_.size() / 4) {
      std::memmove(buf_.data(), buf_.data() + head_, tail_ - head_);
      tail_ -= head_;
      head_ = 0;
    }
    ssize_t k;
    if (batched_) {
      k = fast_peer::RecvBatch(fd_, buf_.data() + tail_, buf_.size() - tail_);
    } else {
      do {
        k = recv(fd_, buf_.data() + tail_, buf_.size() - tail_, 0);
      } while (k < 0 && errno == EINTR);
    }
    if (k < 0) throw Ended(std::string("client read: ") + std::strerror(errno));
    tail_ += static_cast<size_t>(k);
    return static_cast<size_t>(k);
  }
  // From here the stream is only relayed: it is read in batches (fast_peer::BatchReads).
  void Batch() {
    fast_peer::BatchReads(fd_);
    batched_ = true;
  }
  // Waits until n bytes are buffered.
  void Need(size_t n, const char* what) {
    while (size() < n) {
      if (Fill() == 0) throw Ended(std::string("the client ended before ") + what);
    }
  }

 private:
  int fd_;
  Bytes buf_;
  size_t head_ = 0, tail_ = 0;
  bool batched_ = false;
};

int ConnectTarget(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) throw Ended("resolving " + host + ": " + gai_strerror(rc));
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) throw Ended("connecting to " + host + ":" + service + " failed");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

class Connection {
 public:
  Connection(const Config& cfg, ReplayGuard& replay, int fd)
      : cfg_(cfg), replay_(replay), fd_(fd), in_(fd) {}
  ~Connection() {
    if (target_ >= 0) close(target_);
    close(fd_);
  }

  void Run() {
    try {
      Serve();
    } catch (const Refused& e) {
      Log(std::string("refused: ") + e.what());
      DrainAfterRefusal();
    } catch (const std::exception& e) {
      Log(std::string("connection ended: ") + e.what());
    }
  }

 private:
  void DrainAfterRefusal() {
    shutdown(fd_, SHUT_WR);
    timeval tv{kRefusalDrainSeconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    uint8_t scratch[16384];
    for (size_t total = 0; total < kRefusalDrain;) {
      ssize_t k = recv(fd_, scratch, sizeof(scratch), 0);
      if (k <= 0) break;
      total += static_cast<size_t>(k);
    }
  }

  const vmess_peer::User& Authenticate(const Key16& auth_id) {
    for (const auto& user : cfg_.users) {
      auto t = vmess_peer::OpenAuthId(user, auth_id);
      if (!t) continue;
      int64_t now = cfg_.Now();
      if (*t > now + kTimeWindow || *t < now - kTimeWindow) {
        throw Refused("authentication id out of the time window");
      }
      if (!replay_.Admit(auth_id, now)) throw Refused("replayed authentication id");
      return user;
    }
    throw Refused(
        "unknown user: no user's key opens the authentication id (the legacy header form is not "
        "served by this peer; use vmess_server.py)");
  }

  vmess_peer::Request ReadRequest() {
    in_.Need(16, "the authentication id");
    Key16 auth_id;
    std::memcpy(auth_id.data(), in_.data(), 16);
    const vmess_peer::User& user = Authenticate(auth_id);
    in_.Consume(16);
    in_.Need(vmess_peer::kSealedLengthSize + vmess_peer::kConnectionNonceSize, "the header length");
    const uint8_t* nonce = in_.data() + vmess_peer::kSealedLengthSize;
    auto length = vmess_peer::OpenHeaderLength(user, auth_id, in_.data(), nonce);
    if (!length) throw Refused("the header length does not open");
    Key16 nonce_copy;
    std::memcpy(nonce_copy.data(), nonce, vmess_peer::kConnectionNonceSize);
    in_.Consume(vmess_peer::kSealedLengthSize + vmess_peer::kConnectionNonceSize);
    size_t sealed = size_t{*length} + vmess_peer::kTagSize;
    in_.Need(sealed, "the header");
    auto plain = vmess_peer::OpenHeader(user, auth_id, nonce_copy.data(),
                                        vmess_peer::View(in_.data(), sealed));
    if (!plain) throw Refused("the header does not open");
    in_.Consume(sealed);
    auto parsed = vmess_peer::ParseInstruction(*plain);
    if (!parsed.request) throw Refused(parsed.error);
    return *parsed.request;
  }

  void Serve() {
    vmess_peer::Request r = ReadRequest();
    std::string bad = vmess_peer::CheckBodyOptions(r.security, r.option);
    if (!bad.empty()) throw Refused(bad);
    char line[512];
    std::snprintf(line, sizeof(line), "aead request, security %d, option 0x%02x, command %d, %s:%d",
                  r.security, r.option, r.command, r.address.c_str(), r.port);
    Log(line);
    vmess_peer::SessionKeys keys = vmess_peer::KeysFor(r);
    vmess_peer::BodyParams up{r.security,      r.option,         keys.request_key,
                              keys.request_iv, keys.request_key, keys.request_iv};
    vmess_peer::BodyParams down{r.security,       r.option,         keys.response_key,
                                keys.response_iv, keys.request_key, keys.request_iv};
    vmess_peer::BodyCodec reader(up);
    vmess_peer::BodyCodec writer(down);
    target_ = ConnectTarget(r.address, r.port);
    Bytes header = vmess_peer::SealResponseHeader(keys, r.response_byte, 0);
    if (!SendAll(fd_, header.data(), header.size())) throw Ended("client write failed");

    std::string down_error;
    std::thread downlink([&] { down_error = Downlink(writer); });
    std::string up_error = Uplink(reader);
    if (!up_error.empty()) {
      // Wakes the downlink, which may be waiting on the target.
      shutdown(target_, SHUT_RDWR);
      shutdown(fd_, SHUT_RDWR);
    }
    downlink.join();
    if (!up_error.empty()) throw Ended(up_error);
    if (!down_error.empty()) throw Ended(down_error);
  }

  // Client to target until the end marker or the client's end.
  std::string Uplink(vmess_peer::BodyCodec& codec) {
    std::vector<iovec> iov;
    std::string error;
    auto collect = [&iov](const uint8_t* p, size_t n) {
      if (n) iov.push_back({const_cast<uint8_t*>(p), n});
    };
    // Bytes that came with the header went through no stream cipher yet.
    size_t fresh = in_.size();
    in_.Batch();
    try {
      while (true) {
        codec.Decipher(in_.data() + in_.size() - fresh, fresh);
        iov.clear();
        auto used = codec.Read(in_.data(), in_.size(), collect, error);
        if (!used) return error;
        if (!iov.empty() && !SendAllV(target_, iov)) return "target write failed";
        in_.Consume(*used);
        if (codec.ended()) break;
        fresh = in_.Fill();
        if (fresh == 0) break;
      }
    } catch (const std::exception& e) {
      return e.what();
    }
    shutdown(target_, SHUT_WR);
    return "";
  }

  // Target to client until the target's end, then the end marker.
  std::string Downlink(vmess_peer::BodyCodec& codec) {
    Bytes in(kTargetRead), out;
    out.reserve(kTargetRead + kTargetRead / 8);
    fast_peer::BatchReads(target_);
    while (true) {
      ssize_t k = fast_peer::RecvBatch(target_, in.data(), in.size());
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return std::string("target read: ") + std::strerror(errno);
      out.clear();
      if (k == 0) {
        // A client that has gone already needs no end marker: not a fault.
        codec.WriteEnd(out);
        if (SendAll(fd_, out.data(), out.size())) shutdown(fd_, SHUT_WR);
        return "";
      }
      codec.Write(in.data(), static_cast<size_t>(k), out);
      if (!SendAll(fd_, out.data(), out.size())) {
        shutdown(target_, SHUT_RD);
        return "client write failed";
      }
    }
  }

  const Config& cfg_;
  ReplayGuard& replay_;
  int fd_;
  int target_ = -1;
  InBuffer in_;
};

int Usage(const char* why) {
  std::fprintf(stderr,
               "vmess_fast_server: %s\nusage: vmess_fast_server --uuid UUID [--uuid UUID...] "
               "[--listen HOST:PORT] [--now UNIX_SECONDS]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  std::string host = "127.0.0.1", port = "0";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage(("missing value after " + a).c_str());
    std::string v = argv[++i];
    if (a == "--uuid") {
      auto id = vmess_peer::ParseUuid(v);
      if (!id) return Usage(("not a UUID: " + v).c_str());
      cfg.users.emplace_back(*id);
    } else if (a == "--listen") {
      auto colon = v.rfind(':');
      if (colon == std::string::npos) return Usage("--listen takes HOST:PORT");
      host = v.substr(0, colon);
      port = v.substr(colon + 1);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
    } else if (a == "--now") {
      char* end = nullptr;
      cfg.pinned_now = std::strtoll(v.c_str(), &end, 10);
      if (*end != '\0' || cfg.pinned_now <= 0) return Usage("--now takes Unix seconds");
    } else {
      return Usage(("unknown option " + a).c_str());
    }
  }
  if (cfg.users.empty()) return Usage("at least one --uuid is needed");
  std::signal(SIGPIPE, SIG_IGN);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Usage(gai_strerror(rc));
  }
  int lfd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (lfd < 0 || bind(lfd, res->ai_addr, res->ai_addrlen) != 0 || listen(lfd, 128) != 0) {
    std::fprintf(stderr, "vmess_fast_server: cannot listen on %s:%s: %s\n", host.c_str(),
                 port.c_str(), std::strerror(errno));
    freeaddrinfo(res);
    return 1;
  }
  freeaddrinfo(res);
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&bound), &len);
  int bound_port =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  std::printf("listening %d\n", bound_port);
  std::fflush(stdout);

  ReplayGuard replay;
  while (true) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      std::fprintf(stderr, "vmess_fast_server: accept: %s\n", std::strerror(errno));
      return 1;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::thread([&cfg, &replay, fd] { Connection(cfg, replay, fd).Run(); }).detach();
  }
}
