// A UDP relay for the tests that need a bad link (netem is not available here): every datagram
// between the clients and one target is dropped, delayed, reordered or duplicated by a generator
// seeded from the command line, so a run can be repeated. Each client address gets an upstream
// socket of its own (as a NAT would), so the target sees one peer per client socket.
//
//   lossy_udp_relay --target PORT [--listen PORT] [--seed N] [--loss PCT] [--delay MS]
//                   [--jitter MS] [--reorder PCT] [--duplicate PCT] [--seconds N]
//
// Prints "listening PORT" once it serves. It ends after --seconds (600 by default), and holds at
// most kMaxPending datagrams in flight: beyond them a datagram is dropped. All on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
volatile std::sig_atomic_t stopping = 0;
void Stop(int) { stopping = 1; }
constexpr size_t kMaxPending = 200000;
constexpr size_t kMaxClients = 4096;

struct Options {
  int listen_port = 0;
  int target_port = 0;
  uint64_t seed = 1;
  double loss = 0, reorder = 0, duplicate = 0;
  int delay_ms = 0, jitter_ms = 0;
  int seconds = 600;
};

struct Pending {
  Clock::time_point due;
  uint64_t order;
  int fd;
  sockaddr_in to;
  std::string bytes;
  bool operator>(const Pending& o) const { return due != o.due ? due > o.due : order > o.order; }
};

int UdpSocket(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

uint64_t KeyOf(const sockaddr_in& a) { return uint64_t(a.sin_addr.s_addr) << 16 | a.sin_port; }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--listen")
      o.listen_port = std::atoi(v);
    else if (k == "--target")
      o.target_port = std::atoi(v);
    else if (k == "--seed")
      o.seed = std::strtoull(v, nullptr, 10);
    else if (k == "--loss")
      o.loss = std::atof(v) / 100;
    else if (k == "--delay")
      o.delay_ms = std::atoi(v);
    else if (k == "--jitter")
      o.jitter_ms = std::atoi(v);
    else if (k == "--reorder")
      o.reorder = std::atof(v) / 100;
    else if (k == "--duplicate")
      o.duplicate = std::atof(v) / 100;
    else if (k == "--seconds")
      o.seconds = std::atoi(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (o.target_port <= 0) {
    std::fprintf(stderr, "--target PORT is required\n");
    return 2;
  }
  int front = UdpSocket(o.listen_port);
  if (front < 0) {
    std::perror("bind");
    return 1;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(uint16_t(o.target_port));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  std::mt19937_64 rng(o.seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> pending;
  uint64_t order = 0;
  std::map<uint64_t, int> upstream;      // client -> its socket towards the target
  std::map<int, sockaddr_in> client_of;  // upstream socket -> its client
  uint64_t relayed = 0, dropped = 0, duplicated = 0, reordered = 0;

  auto schedule = [&](int fd, const sockaddr_in& to, const char* data, size_t n) {
    if (unit(rng) < o.loss) {
      ++dropped;
      return;
    }
    int copies = unit(rng) < o.duplicate ? 2 : 1;
    if (copies == 2) ++duplicated;
    for (int c = 0; c < copies; ++c) {
      if (pending.size() >= kMaxPending) {
        ++dropped;
        return;
      }
      int ms = o.delay_ms;
      if (o.jitter_ms > 0) ms += int(rng() % uint64_t(o.jitter_ms + 1));
      // A reordered datagram is held back behind the ones that follow it.
      if (unit(rng) < o.reorder) {
        ms += 1 + o.delay_ms / 2 + o.jitter_ms;
        ++reordered;
      }
      pending.push(Pending{Clock::now() + std::chrono::milliseconds(ms), order++, fd, to,
                           std::string(data, n)});
    }
  };

  // The seed first, so a failing run can be replayed.
  std::printf("seed %llu\n", static_cast<unsigned long long>(o.seed));
  std::printf("listening %d\n", PortOf(front));
  std::fflush(stdout);
  // A polite stop still prints the counts.
  std::signal(SIGTERM, Stop);
  std::signal(SIGINT, Stop);
  const auto end = Clock::now() + std::chrono::seconds(o.seconds);
  std::vector<char> buf(65536);
  while (!stopping && Clock::now() < end) {
    // Send what is due.
    auto now = Clock::now();
    while (!pending.empty() && pending.top().due <= now) {
      const Pending& p = pending.top();
      sendto(p.fd, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&p.to),
             sizeof(p.to));
      ++relayed;
      pending.pop();
    }
    int timeout = 100;
    if (!pending.empty()) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(pending.top().due - now);
      timeout = int(std::max<int64_t>(0, std::min<int64_t>(wait.count(), 100)));
      if (timeout == 0 && pending.top().due > now) timeout = 1;
    }
    std::vector<pollfd> fds;
    fds.push_back({front, POLLIN, 0});
    for (auto& [fd, client] : client_of) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), timeout) <= 0) continue;
    for (auto& f : fds) {
      if (!(f.revents & POLLIN)) continue;
      for (int round = 0; round < 256; ++round) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n =
            recvfrom(f.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        if (f.fd == front) {
          auto it = upstream.find(KeyOf(from));
          if (it == upstream.end()) {
            if (upstream.size() >= kMaxClients) continue;
            int up = UdpSocket(0);
            if (up < 0) continue;
            it = upstream.emplace(KeyOf(from), up).first;
            client_of[up] = from;
          }
          schedule(it->second, target, buf.data(), size_t(n));
        } else {
          schedule(front, client_of[f.fd], buf.data(), size_t(n));
        }
      }
    }
  }
  std::fprintf(stderr, "relayed %llu dropped %llu duplicated %llu reordered %llu\n",
               (unsigned long long)relayed, (unsigned long long)dropped,
               (unsigned long long)duplicated, (unsigned long long)reordered);
  return 0;
}
