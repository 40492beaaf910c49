// loopbench: the load tool behind scripts/bench. One program plays both ends of a loopback test so
// that a direct connection, quarl and any other SOCKS5 or HTTP CONNECT proxy are measured by the
// same code:
//
//   loopbench serve --listen 127.0.0.1:0 [--threads 4]
//   loopbench relay --listen 127.0.0.1:0 [--threads 8]
//   loopbench bulk  --target A:P [--socks A:P | --http-connect A:P] [--streams 1] [--seconds 3]
//                   [--warmup 0.5]
//   loopbench rps   --target A:P [--socks A:P | --http-connect A:P] [--workers 8] [--seconds 3]
//                   [--warmup 0.5] [--size 64] [--count N]
//   loopbench startup --target A:P [--runs 20] [--settle 0.3] -- PROGRAM ARGS...
//   loopbench idle  --target A:P [--socks A:P | --http-connect A:P] --flows N --rss-pid PID
//                   [--settle 1]
//   loopbench wait  --target A:P [--timeout 10]
//   loopbench freeport
//
// rps with --count makes exactly N exchanges (no warm-up, no time limit), for counting what a
// fixed number of flows costs the proxy. startup runs PROGRAM --runs times and measures from its
// exec to the first accepted connection on --target, then reads the process's resident memory
// and thread count --settle seconds later and stops it with SIGTERM.
//
// Every request starts with a 16-byte header (magic, flags, byte count, big-endian); the server
// answers with that many bytes and then half-closes, or keeps the connection open when the client
// asks it to hold. Results are printed as one line of key=value fields for the script to pick up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

namespace {

using Clock = std::chrono::steady_clock;
// Failures travel up as readable text; main prints that text and turns it into the exit status, so
// the modes return an error rather than print one.
template <typename T>
using Result = tl::expected<T, std::string>;

constexpr uint32_t kMagic = 0x4b564231;  // "KVB1"
// Set by Idle and tested in Server::Send, where it stops the half-close, so the flow stays open
// after its bytes have arrived.
constexpr uint32_t kFlagHold = 1;
// Four bytes of magic, four of flags and eight of count. EncodeRequest and DecodeRequest rely on
// the offsets 0, 4 and 8, so the three must change together.
constexpr size_t kHeaderSize = 16;
// Large enough that loopback throughput is limited by the path under test, not by syscalls here.
constexpr size_t kChunk = 256 * 1024;
// A stuck proxy must fail the run, not hang it.
constexpr int kIoTimeoutSeconds = 10;

// Reads errno at the moment of the call, so call it straight after the failing system call, before
// anything else can overwrite the value.
std::string ErrnoText(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// --- command line ------------------------------------------------------------------------------

class Options {
 public:
  // Starts at argv[2] because argv[1] is the mode, and walks in steps of two. For "bulk --streams
  // 4 -- a b" it stores streams=4 and leaves a and b, untouched, in rest_. A repeated option keeps
  // its last value.
  static Result<Options> Parse(int argc, char** argv) {
    Options o;
    for (int i = 2; i < argc; i += 2) {
      std::string_view key = argv[i];
      if (key == "--") {
        for (int j = i + 1; j < argc; ++j) o.rest_.emplace_back(argv[j]);
        break;
      }
      // The second half catches a trailing option without a value. A value is taken as it stands,
      // even when it starts with "--" itself.
      if (key.substr(0, 2) != "--" || i + 1 >= argc) {
        return tl::unexpected("expected --name value, got \"" + std::string(key) + "\"");
      }
      o.values_[std::string(key.substr(2))] = argv[i + 1];
    }
    return o;
  }

  // Looking up a present key also marks it as used, which is what CheckAllUsed later relies on. An
  // absent key leaves no mark.
  std::optional<std::string> Get(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    used_.push_back(key);
    return it->second;
  }

  // Passing std::nullopt as the default makes the option mandatory.
  Result<uint64_t> Int(const std::string& key, std::optional<uint64_t> def) const {
    auto v = Get(key);
    if (!v) {
      if (def) return *def;
      return tl::unexpected("--" + key + " is required");
    }
    uint64_t out = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
    // from_chars takes no sign and no leading space for an unsigned type, and the end check
    // refuses trailing text: "12x" stops at the x. A value too large for 64 bits is reported
    // through ec.
    if (ec != std::errc() || end != v->data() + v->size()) {
      return tl::unexpected("--" + key + ": not a number: \"" + *v + "\"");
    }
    return out;
  }

  Result<double> Seconds(const std::string& key, double def) const {
    auto v = Get(key);
    if (!v) return def;
    char* end = nullptr;
    double out = std::strtod(v->c_str(), &end);
    // Written as !(out >= 0) so that NaN, which fails every comparison, is refused along with
    // negative numbers. The upper bound of one hour also refuses infinity.
    if (end != v->c_str() + v->size() || !(out >= 0) || out > 3600) {
      return tl::unexpected("--" + key + ": not a duration in seconds: \"" + *v + "\"");
    }
    return out;
  }

  // What follows "--".
  const std::vector<std::string>& Rest() const { return rest_; }

  // Catches misspelt options, which would otherwise silently fall back to a default.
  Result<void> CheckAllUsed() const {
    // Call this after the mode has looked up all its options, since an option not yet read counts
    // as unknown. The modes that call it do so before they open a socket or start a thread, so a
    // typing error costs no run.
    for (const auto& [k, v] : values_) {
      if (std::find(used_.begin(), used_.end(), k) == used_.end()) {
        return tl::unexpected("unknown option --" + k);
      }
    }
    return {};
  }

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> rest_;
  // Mutable because the lookups are const: the modes receive a const Options& and still have to
  // leave their marks here.
  mutable std::vector<std::string> used_;
};

// Address and port are held in network byte order, ready for connect and bind and for copying
// straight into a SOCKS message.
struct Endpoint {
  sockaddr_in addr{};
};

Result<Endpoint> ParseEndpoint(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return tl::unexpected("not host:port: \"" + text + "\"");
  Endpoint e;
  e.addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &e.addr.sin_addr) != 1) {
    return tl::unexpected("not an IPv4 address: \"" + text + "\"");
  }
  unsigned port = 0;
  auto port_text = std::string_view(text).substr(colon + 1);
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return tl::unexpected("bad port in \"" + text + "\"");
  }
  e.addr.sin_port = htons(static_cast<uint16_t>(port));
  return e;
}

// There are three outcomes: an error for a malformed value, an empty optional when the option was
// not given, and the endpoint otherwise. Callers must test the Result before the optional inside
// it.
Result<std::optional<Endpoint>> OptionalEndpoint(const Options& o, const std::string& key) {
  auto v = o.Get(key);
  if (!v) return std::optional<Endpoint>();
  return ParseEndpoint(*v).map([](Endpoint e) { return std::optional<Endpoint>(e); });
}

// --- wire ----------------------------------------------------------------------------------------

void PutU32(uint8_t* p, uint32_t v) {
  // Fills from the last byte backwards, taking the low eight bits each time: 0x01020304 ends up as
  // 01 02 03 04 in memory, whatever the byte order of the host.
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
// Reverse of PutU32 and PutU64 for n bytes, with n at most 8; beyond that the first bytes would be
// shifted out. The bytes 00 00 01 00 give 256.
uint64_t GetBig(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

struct Request {
  uint64_t count = 0;
  uint32_t flags = 0;
};

// out must have room for kHeaderSize bytes.
void EncodeRequest(const Request& r, uint8_t* out) {
  PutU32(out, kMagic);
  PutU32(out + 4, r.flags);
  PutU64(out + 8, r.count);
}

// Expects all kHeaderSize bytes to be present. The magic alone decides whether the header is
// accepted; flags and count are passed on unchecked.
std::optional<Request> DecodeRequest(const uint8_t* in) {
  if (GetBig(in, 4) != kMagic) return std::nullopt;
  return Request{GetBig(in + 8, 8), static_cast<uint32_t>(GetBig(in + 4, 4))};
}

// Meant for blocking sockets: it repeats partial writes until everything is handed to the kernel.
// When the send timeout set in Dial runs out, send fails with EAGAIN, which is returned as an
// error and not retried.
Result<void> WriteFull(int fd, const void* data, size_t n) {
  auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
    // end the whole process instead of returning EPIPE.
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(ErrnoText("write"));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Succeeds with exactly n bytes or fails; an end of stream before that is an error too. With n
// equal to 0 it returns at once. A receive timeout surfaces as an error, as in WriteFull.
Result<void> ReadFull(int fd, void* data, size_t n) {
  auto* p = static_cast<uint8_t*>(data);
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(ErrnoText("read"));
    }
    if (r == 0) return tl::unexpected(std::string("connection closed early"));
    p += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

// Sole owner of a descriptor, which it closes on destruction; -1 means it holds none. Declaring
// the moves removes the copies, so two objects cannot close the same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  // Setting -1 afterwards makes a second call do nothing, so it cannot close a number the kernel
  // has since given to another socket.
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Runs the SOCKS5 handshake on a connected, blocking socket and consumes the reply to its last
// byte, so that the next byte read from fd belongs to the tunnelled stream.
Result<void> SocksConnect(int fd, const Endpoint& target) {
  // Version 5, one method offered, and that method is 0, no authentication.
  const uint8_t greeting[] = {5, 1, 0};
  if (auto r = WriteFull(fd, greeting, sizeof greeting); !r) return r;
  uint8_t choice[2];
  if (auto r = ReadFull(fd, choice, 2); !r) return tl::unexpected("socks greeting: " + r.error());
  if (choice[0] != 5 || choice[1] != 0) {
    return tl::unexpected(std::string("socks: proxy refused the no-authentication method"));
  }
  // Version, CONNECT, reserved byte, IPv4 address type; the six zero bytes behind them are filled
  // in next. Both values are already in network order, so they are copied without a swap.
  uint8_t req[10] = {5, 1, 0, 1};
  std::memcpy(req + 4, &target.addr.sin_addr, 4);
  std::memcpy(req + 8, &target.addr.sin_port, 2);
  if (auto r = WriteFull(fd, req, sizeof req); !r) return r;
  uint8_t head[4];
  if (auto r = ReadFull(fd, head, 4); !r) return tl::unexpected("socks reply: " + r.error());
  if (head[0] != 5) return tl::unexpected(std::string("socks reply: bad version"));
  if (head[1] != 0)
    return tl::unexpected("socks: connect failed, reply " + std::to_string(head[1]));
  // The reply carries a bound address whose length depends on its type, followed by a two-byte
  // port. It is of no use here, but it has to be read out, or the caller would take it for
  // payload. An IPv4 reply leaves 4 + 2 = 6 bytes.
  size_t rest = 0;
  switch (head[3]) {
    case 1:
      rest = 4 + 2;
      break;
    case 4:
      rest = 16 + 2;
      break;
    case 3: {
      uint8_t len;
      if (auto r = ReadFull(fd, &len, 1); !r) return r;
      rest = len + 2u;
      break;
    }
    default:
      return tl::unexpected(std::string("socks reply: bad address type"));
  }
  // Large enough for the longest case, a name of 255 bytes and a port: 257 bytes.
  uint8_t skip[258];
  return ReadFull(fd, skip, rest);
}

// Opens a tunnel with an HTTP CONNECT request. The answer head is read a byte at a time, so that
// nothing behind it is taken from the stream.
Result<void> HttpConnect(int fd, const Endpoint& target) {
  char addr[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &target.addr.sin_addr, addr, sizeof addr);
  const std::string authority =
      std::string(addr) + ":" + std::to_string(ntohs(target.addr.sin_port));
  const std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  if (auto r = WriteFull(fd, req.data(), req.size()); !r) return r;
  std::string head;
  // Runs until the last four bytes are the blank line that closes the answer head; the size test
  // in front keeps the subtraction from wrapping while the head is still short.
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    // Stops a peer that keeps sending without ever finishing its head; the receive timeout would
    // not, as bytes keep arriving.
    if (head.size() > 8192)
      return tl::unexpected(std::string("http connect: answer head too long"));
    char c;
    if (auto r = ReadFull(fd, &c, 1); !r) return tl::unexpected("http connect: " + r.error());
    head.push_back(c);
  }
  // In "HTTP/1.1 200 OK" the space is at index 8 and the code is the three characters from index
  // 9. Any other code is an error that quotes the status line.
  const size_t sp = head.find(' ');
  if (!head.starts_with("HTTP/1.") || sp == std::string::npos ||
      head.compare(sp + 1, 3, "200") != 0) {
    return tl::unexpected("http connect: " + head.substr(0, head.find('\r')));
  }
  return {};
}

// At most one of socks and http is set, which ReadPaths enforces; with neither set the connection
// goes directly to target.
struct Paths {
  Endpoint target;
  std::optional<Endpoint> socks;
  std::optional<Endpoint> http;  // an HTTP proxy that opens tunnels with CONNECT
};

// Connects to target, through the SOCKS5 or HTTP proxy when one is given, and sends the request
// header.
Result<Fd> Dial(const Paths& paths, const Request& req) {
  const Endpoint& target = paths.target;
  const std::optional<Endpoint>& socks = paths.socks;
  // The Fd owns the socket from here on, so each early return below closes it.
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return tl::unexpected(ErrnoText("socket"));
  // Set before connect because on Linux the send timeout bounds the connect as well. Later reads
  // and writes on the returned socket, in Bulk, Exchange and Idle, inherit the same limits.
  timeval tv{kIoTimeoutSeconds, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  // Handshake messages and the header are small writes; with Nagle's algorithm on, one could wait
  // for the acknowledgement of the one before and add that delay to the measurement.
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The TCP connection goes to the proxy when there is one; target then travels inside the
  // handshake.
  const Endpoint& first = socks ? *socks : paths.http ? *paths.http : target;
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&first.addr), sizeof first.addr) < 0) {
    return tl::unexpected(ErrnoText("connect"));
  }
  if (socks) {
    if (auto r = SocksConnect(fd.get(), target); !r) return tl::unexpected(r.error());
  } else if (paths.http) {
    if (auto r = HttpConnect(fd.get(), target); !r) return tl::unexpected(r.error());
  }
  // Written after the handshake, so the header passes through the tunnel and reaches the server at
  // target, not the proxy.
  uint8_t header[kHeaderSize];
  EncodeRequest(req, header);
  if (auto r = WriteFull(fd.get(), header, sizeof header); !r) return tl::unexpected(r.error());
  return fd;
}

// Shared by bulk, rps and idle, so that they accept the same routing options. It marks those
// options as used, and so has to run before CheckAllUsed.
Result<Paths> ReadPaths(const Options& o) {
  auto target_text = o.Get("target");
  if (!target_text) return tl::unexpected(std::string("--target is required"));
  auto target = ParseEndpoint(*target_text);
  if (!target) return tl::unexpected(target.error());
  auto socks = OptionalEndpoint(o, "socks");
  if (!socks) return tl::unexpected(socks.error());
  auto http = OptionalEndpoint(o, "http-connect");
  if (!http) return tl::unexpected(http.error());
  if (*socks && *http) {
    return tl::unexpected(std::string("--socks and --http-connect exclude each other"));
  }
  return Paths{*target, *socks, *http};
}

void SleepFor(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The first error among several parsed options, or an empty text when all of them parsed.
template <typename... R>
std::string FirstFailure(const R&... results) {
  // The fold runs from left to right and stops recording once out holds text, so the leftmost
  // failure wins. An empty text can stand for success because Int and Seconds put words in all
  // their errors.
  std::string out;
  ((out.empty() && !results ? void(out = results.error()) : void()), ...);
  return out;
}

// Uses a steady clock, so setting the system time during a run does not distort the result.
double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// --- server --------------------------------------------------------------------------------------

const uint8_t kZeros[kChunk] = {};

// State of one accepted connection. The epoll entry holds the raw pointer to it, and Close is
// where it is freed. A connection moves from header to sending to draining and never back.
struct Conn {
  enum class State { kHeader, kSending, kDraining };
  int fd;
  State state = State::kHeader;
  uint8_t header[kHeaderSize];
  size_t got = 0;
  // Bytes of the answer still to be sent; taken from the request and counted down by Send.
  uint64_t left = 0;
  uint32_t flags = 0;
  // Copy of the mask registered in epoll, which lets Want skip needless calls. Its initial value
  // has to match the mask Accept registers.
  uint32_t events = EPOLLIN;
};

// One instance runs on each thread with its own listener and epoll set, so connections are never
// shared between threads and need no lock. The listening descriptor is borrowed; Serve owns it.
class Server {
 public:
  explicit Server(int listen_fd) : listen_fd_(listen_fd) {}

  // Never returns. The listener is registered with a null pointer and connections with their Conn,
  // which is how the loop tells them apart.
  void Run() {
    ep_ = Fd(epoll_create1(EPOLL_CLOEXEC));
    epoll_event ev{EPOLLIN, {.ptr = nullptr}};
    epoll_ctl(ep_.get(), EPOLL_CTL_ADD, listen_fd_, &ev);
    epoll_event events[256];
    for (;;) {
      // A failed wait, for example one interrupted by a signal, returns -1; the inner loop then
      // runs zero times and the wait is repeated.
      int n = epoll_wait(ep_.get(), events, 256, -1);
      for (int i = 0; i < n; ++i) {
        // Each connection has a single descriptor and so at most one event in a batch. Handle may
        // therefore free its Conn at once, without leaving a stale pointer further on in events.
        if (events[i].data.ptr == nullptr) {
          Accept();
        } else {
          Handle(static_cast<Conn*>(events[i].data.ptr), events[i].events);
        }
      }
    }
  }

 private:
  // Takes all pending connections in one go. The listener must be non-blocking, or the last
  // accept4 would block the thread and stall its other connections.
  void Accept() {
    for (;;) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // EAGAIN, or out of descriptors: try again on the next wake-up
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto* c = new Conn{fd};
      epoll_event ev{EPOLLIN, {.ptr = c}};
      if (epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev) < 0) Close(c);
    }
  }

  // The Conn is gone after this call, so callers must return without touching it; that is why it
  // is used as "return Close(c)".
  void Close(Conn* c) {
    close(c->fd);  // also drops it from the epoll set
    delete c;
  }

  void Want(Conn* c, uint32_t events) {
    if (c->events == events) return;
    c->events = events;
    epoll_event ev{events, {.ptr = c}};
    epoll_ctl(ep_.get(), EPOLL_CTL_MOD, c->fd, &ev);
  }

  void Handle(Conn* c, uint32_t events) {
    // An error or hang-up with nothing left to read ends the connection here. When EPOLLIN is set
    // as well, the state's own code goes on and learns the outcome from its next call.
    if ((events & (EPOLLERR | EPOLLHUP)) && !(events & EPOLLIN)) return Close(c);
    switch (c->state) {
      case Conn::State::kHeader: {
        // Asks for no more than what is missing, as the header may come in pieces: after a first
        // read of 10 bytes, the next asks for 16 - 10 = 6.
        ssize_t r = recv(c->fd, c->header + c->got, kHeaderSize - c->got, 0);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (r <= 0) return Close(c);
        c->got += static_cast<size_t>(r);
        if (c->got < kHeaderSize) return;
        auto req = DecodeRequest(c->header);
        if (!req) return Close(c);  // not one of ours
        c->left = req->count;
        c->flags = req->flags;
        c->state = Conn::State::kSending;
        // Sends right away instead of waiting for EPOLLOUT, since a new socket normally has buffer
        // space; this saves a trip through epoll for each short exchange.
        return Send(c);
      }
      case Conn::State::kSending:
        return Send(c);
      case Conn::State::kDraining: {
        // Whatever the client sends now is read and thrown away until it closes. Closing first
        // with unread data would make the kernel send a reset, which can destroy the end of the
        // answer on its way. The buffer can be shared by all connections of the thread because its
        // contents are never used.
        static thread_local uint8_t scratch[4096];
        for (;;) {
          ssize_t r = recv(c->fd, scratch, sizeof scratch, 0);
          if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
          if (r <= 0) return Close(c);
        }
      }
    }
  }

  // Sends what the socket takes, then either waits for room or finishes the answer. A request for
  // 0 bytes skips the loop and finishes at once.
  void Send(Conn* c) {
    // Bounded per wake-up, so that one endless stream cannot starve the others on this thread.
    for (int round = 0; round < 16 && c->left > 0; ++round) {
      size_t n = c->left < kChunk ? static_cast<size_t>(c->left) : kChunk;
      // The data comes from one constant block, so nothing is filled or allocated per send. At
      // most 16 rounds of 256 KiB, 4 MiB in all, go out per wake-up.
      ssize_t w = send(c->fd, kZeros, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        return Close(c);
      }
      c->left -= static_cast<uint64_t>(w);
    }
    // Also reached when the rounds are used up on a socket that still has room. The epoll entry is
    // level-triggered, so the next wait reports it again and no progress is lost.
    if (c->left > 0) return Want(c, EPOLLOUT);
    // The half-close is the end mark that Exchange reads up to. With the hold flag the client sees
    // no end and the flow stays idle until the client closes it.
    if (!(c->flags & kFlagHold)) shutdown(c->fd, SHUT_WR);
    c->state = Conn::State::kDraining;
    Want(c, EPOLLIN);
  }

  int listen_fd_;
  Fd ep_;
};

// Returns a non-blocking listener, which the accept loops of Server and Relay depend on.
Result<Fd> Listen(const Endpoint& at) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return tl::unexpected(ErrnoText("socket"));
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Must be set before bind, and on all sockets that are to share the port; Serve binds several to
  // one port.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&at.addr), sizeof at.addr) < 0) {
    return tl::unexpected(ErrnoText("bind"));
  }
  if (listen(fd.get(), 4096) < 0) return tl::unexpected(ErrnoText("listen"));
  return fd;
}

Result<void> Serve(const Options& o) {
  auto listen_text = o.Get("listen");
  if (!listen_text) return tl::unexpected(std::string("--listen is required"));
  auto at = ParseEndpoint(*listen_text);
  if (!at) return tl::unexpected(at.error());
  auto threads = o.Int("threads", 4);
  if (!threads) return tl::unexpected(threads.error());
  if (*threads < 1 || *threads > 64) return tl::unexpected(std::string("--threads: 1 to 64"));
  if (auto r = o.CheckAllUsed(); !r) return r;

  // One listener per thread on the same port (SO_REUSEPORT): the kernel spreads the connections.
  std::vector<Fd> listeners;
  for (uint64_t i = 0; i < *threads; ++i) {
    auto l = Listen(*at);
    if (!l) return tl::unexpected(l.error());
    // With port 0 the first bind lets the kernel choose. Its choice is written back into at, so
    // the remaining listeners bind that same number rather than each getting one of its own.
    if (i == 0) {
      socklen_t len = sizeof at->addr;
      getsockname(l->get(), reinterpret_cast<sockaddr*>(&at->addr), &len);
    }
    listeners.push_back(std::move(*l));
  }
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &at->addr.sin_addr, ip, sizeof ip);
  std::printf("listening %s:%u\n", ip, ntohs(at->addr.sin_port));
  // Stdout is fully buffered when it is a pipe, and the workers never finish, so without the flush
  // a script waiting for this line would not see the port.
  std::fflush(stdout);
  std::vector<std::thread> workers;
  for (auto& l : listeners) {
    // The thread receives the bare descriptor number; listeners keeps ownership and has to outlive
    // the thread.
    workers.emplace_back([fd = l.get()] { Server(fd).Run(); });
  }
  // Server::Run does not return, so this blocks for the life of the process and keeps listeners in
  // scope.
  for (auto& w : workers) w.join();
  return {};
}

// --- relay ---------------------------------------------------------------------------------------

// The least a SOCKS5 relay can do for one flow, for the ceiling of a proxy on the same loop shape
// as quarl's: worker threads with an epoll each, all waiting on the one listening socket as
// exclusive waiters, and a flow served to its end on the thread that accepted it, the target
// socket beside the accepted one. No authentication, CONNECT to an IPv4 address only; the reply
// goes out before the target's connect completes, as quarl's does. Reads are tried before any
// wait (a message usually arrives before the loop is back), each direction holds one buffer, and
// the end of one side half-closes the other.
class Relay {
 public:
  explicit Relay(int listen_fd) : listen_fd_(listen_fd) {}

  // Never returns. A null pointer in an event means the listener; anything else is the Side whose
  // descriptor is ready, and its flow pointer leads to the rest.
  void Run() {
    ep_ = Fd(epoll_create1(EPOLL_CLOEXEC));
    epoll_event ev{EPOLLIN | EPOLLEXCLUSIVE, {.ptr = nullptr}};
    if (epoll_ctl(ep_.get(), EPOLL_CTL_ADD, listen_fd_, &ev) < 0) {
      ev.events = EPOLLIN;  // an older kernel: every thread wakes for each connection
      epoll_ctl(ep_.get(), EPOLL_CTL_ADD, listen_fd_, &ev);
    }
    epoll_event events[256];
    for (;;) {
      int n = epoll_wait(ep_.get(), events, 256, -1);
      for (int i = 0; i < n; ++i) {
        auto* s = static_cast<Side*>(events[i].data.ptr);
        if (s == nullptr) {
          Accept();
        } else if (!s->flow->closed) {
          Handle(s->flow, s == &s->flow->target, events[i].events);
        }
      }
      // Freed only now: the other side of a flow closed above may have an event in this batch.
      for (Flow* f : closed_) delete f;
      // Emptied after each batch, so no flow is freed twice.
      closed_.clear();
    }
  }

 private:
  static constexpr uint32_t kIn = EPOLLIN;
  static constexpr uint32_t kOut = EPOLLOUT;
  struct Flow;
  // One end of a flow. Its address is registered in epoll, so a Side must not move; flows are
  // created on the heap and stay where they are.
  struct Side {
    Flow* flow;
    int fd = -1;
    uint32_t events = 0;  // registered in the epoll; 0 while not registered
    uint8_t out[16384];   // bytes waiting to be written to this side
    // The unsent bytes are out[off] up to out[off + len). After 1000 bytes were read and 400
    // written, off is 400 and len is 600. Only a len of 0 allows the buffer to be refilled.
    size_t off = 0, len = 0;
    bool read_ended = false;  // this side sent its end
    bool shut = false;        // its write half is closed
  };
  struct Flow {
    // A flow passes through these in order. In kConnecting the client has already been told of
    // success, and its data may wait in the target's buffer.
    enum class State { kGreeting, kRequest, kConnecting, kRelay };
    State state = State::kGreeting;
    Side client{this};
    Side target{this};
    uint8_t head[32];
    // Bytes of the current handshake message read so far; ReadHead sets it back to 0 when the
    // message is complete.
    size_t got = 0;
    bool closed = false;
  };

  void Accept() {
    for (;;) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The new flow is not in the epoll set yet: Step either registers it through Want or closes
      // it, and from there closed_ takes care of freeing it.
      auto* f = new Flow;
      f->client.fd = fd;
      // The greeting is usually there already.
      Step(f);
    }
  }

  // Reads a handshake message of exactly `want` bytes; false until it is complete.
  bool ReadHead(Flow* f, size_t want, bool& failed) {
    // Never asks for more than the message still lacks, so payload that a client sends early stays
    // in the socket for Pull. An end of stream or an error sets failed, which lets the caller tell
    // it from a message that is merely incomplete.
    while (f->got < want) {
      ssize_t r = recv(f->client.fd, f->head + f->got, want - f->got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EAGAIN) return false;
      if (r <= 0) {
        failed = true;
        return false;
      }
      f->got += static_cast<size_t>(r);
    }
    f->got = 0;
    return true;
  }

  // Drives the handshake as far as the received bytes allow. The state tests are separate ifs, so
  // one call can pass from the greeting through the request to the connect; if bytes run out, it
  // waits and resumes in the same state.
  void Step(Flow* f) {
    bool failed = false;
    if (f->state == Flow::State::kGreeting) {
      if (!ReadHead(f, 3, failed)) return failed ? Close(f) : Want(f->client, EPOLLIN);
      // Accepts exactly one offered method, no authentication, which is the greeting SocksConnect
      // sends.
      if (f->head[0] != 5 || f->head[1] != 1 || f->head[2] != 0) return Close(f);
      const uint8_t choice[] = {5, 0};
      // Two bytes on a fresh connection fit its send buffer, so a short send is treated as a
      // failure rather than resumed.
      if (send(f->client.fd, choice, 2, MSG_NOSIGNAL) != 2) return Close(f);
      f->state = Flow::State::kRequest;
    }
    if (f->state == Flow::State::kRequest) {
      // Ten bytes is the length of a request with an IPv4 address: 4 of head, 4 of address and 2
      // of port.
      if (!ReadHead(f, 10, failed)) return failed ? Close(f) : Want(f->client, EPOLLIN);
      if (f->head[0] != 5 || f->head[1] != 1 || f->head[3] != 1) return Close(f);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      std::memcpy(&to.sin_addr, f->head + 4, 4);
      std::memcpy(&to.sin_port, f->head + 8, 2);
      // Reports success with an all-zero bound address. As it goes out before the connect, a later
      // connect failure can only show to the client as a closed connection.
      const uint8_t reply[10] = {5, 0, 0, 1};
      if (send(f->client.fd, reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply) return Close(f);
      f->target.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (f->target.fd < 0) return Close(f);
      int one = 1;
      setsockopt(f->target.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // EINPROGRESS is the normal answer of a non-blocking connect. A connect that succeeds at
      // once takes the same path: the socket is then writable, and Handle finds no error on it.
      if (connect(f->target.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 &&
          errno != EINPROGRESS) {
        return Close(f);
      }
      f->state = Flow::State::kConnecting;
      // The client's first bytes are taken while the connect completes.
      if (!Pull(f->client, f->target)) return Close(f);
      // The target becoming writable is the signal that the connect has finished, with or without
      // success.
      Want(f->target, kOut);
      // A client whose data already fills the one buffer is left out of the epoll set. With
      // level-triggered events it would otherwise wake the loop again and again with nothing to be
      // done.
      return Want(f->client, f->client.read_ended || f->target.len ? 0 : kIn);
    }
  }

  // Reads what `from` has into `to`'s buffer and writes it on to `to` once connected; the end of
  // `from` half-closes `to` once its buffer is written. False on a failure.
  bool Pull(Side& from, Side& to) {
    // Runs until the source has no more, has ended, or the destination stops taking bytes. Before
    // the connect completes nothing is flushed, so the first successful read fills the buffer and
    // ends the loop.
    Flow* f = from.flow;
    while (!from.read_ended && to.len == 0) {
      ssize_t r = recv(from.fd, to.out, sizeof to.out, 0);
      if (r < 0 && errno == EINTR) continue;
      // Breaks rather than returns, so that the half-close check below still runs.
      if (r < 0 && errno == EAGAIN) break;
      if (r < 0) return false;
      if (r == 0) {
        from.read_ended = true;
        break;
      }
      to.off = 0;
      to.len = static_cast<size_t>(r);
      if (f->state == Flow::State::kRelay && !Flush(to)) return false;
    }
    // Waits for an empty buffer so that the last bytes go out before the end mark, and shut keeps
    // it from being sent twice. If bytes are still waiting, a later call gets here again after
    // Flush has emptied the buffer.
    if (f->state == Flow::State::kRelay && from.read_ended && to.len == 0 && !to.shut) {
      shutdown(to.fd, SHUT_WR);
      to.shut = true;
    }
    return true;
  }

  // True means no failure, not that everything was written; callers look at len for that. Any
  // remainder stays in place behind off, and Rearm then asks for EPOLLOUT.
  bool Flush(Side& to) {
    while (to.len > 0) {
      ssize_t w = send(to.fd, to.out + to.off, to.len, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) return true;
      if (w < 0) return false;
      to.off += static_cast<size_t>(w);
      to.len -= static_cast<size_t>(w);
    }
    return true;
  }

  void Handle(Flow* f, bool is_target, uint32_t events) {
    if (f->state == Flow::State::kGreeting || f->state == Flow::State::kRequest) return Step(f);
    Side& s = is_target ? f->target : f->client;
    if (f->state == Flow::State::kConnecting) {
      if (is_target) {
        // SO_ERROR holds the result of the non-blocking connect, 0 for success. Writability alone
        // does not tell the two apart.
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return Close(f);
        // Control goes on into the relay block below, which writes out whatever the client sent
        // during the connect.
        f->state = Flow::State::kRelay;
      } else if (!Pull(f->client, f->target)) {
        return Close(f);
      }
    }
    if (f->state == Flow::State::kRelay) {
      // Flushing comes first because Pull reads only into an empty buffer; in the other order a
      // buffer freed by this very event would not be refilled until a later wake-up.
      if (!Flush(f->target) || !Flush(f->client)) return Close(f);
      if (!Pull(f->client, f->target) || !Pull(f->target, f->client)) return Close(f);
      if ((events & EPOLLERR) && !(events & EPOLLIN)) return Close(f);
      // Both ends have been read to their end and passed on, so no byte can move in either
      // direction any more.
      if (f->client.shut && f->target.shut) return Close(f);
    }
    // Reached only by flows that are still open, since each Close above returns; arming a closed
    // one would register a descriptor that is no longer its own.
    Rearm(f);
  }

  // What each side waits for: to read while the other side's buffer is free, to write while its
  // own holds bytes (or its connect is pending).
  void Rearm(Flow* f) {
    const bool relay = f->state == Flow::State::kRelay;
    // If 600 bytes wait for the target, the client loses kIn and the target gets kOut; once they
    // are written, both change back. This holds a fast sender to the pace of a slow receiver with
    // one buffer per direction.
    Want(f->client,
         (!f->client.read_ended && f->target.len == 0 ? kIn : 0) | (f->client.len ? kOut : 0));
    if (f->target.fd >= 0) {
      Want(f->target, !relay ? kOut
                             : (!f->target.read_ended && f->client.len == 0 ? kIn : 0) |
                                   (f->target.len ? kOut : 0));
    }
  }

  // The single place that changes the epoll registration, so Side::events stays in step with the
  // kernel. A mask of 0 removes the descriptor instead of registering an empty mask, as epoll
  // reports errors and hang-ups whatever the mask and would keep waking the loop.
  void Want(Side& s, uint32_t events) {
    if (s.events == events) return;
    epoll_event ev{events, {.ptr = &s}};
    if (s.events == 0 && events != 0) {
      epoll_ctl(ep_.get(), EPOLL_CTL_ADD, s.fd, &ev);
    } else if (events == 0) {
      epoll_ctl(ep_.get(), EPOLL_CTL_DEL, s.fd, &ev);
    } else {
      epoll_ctl(ep_.get(), EPOLL_CTL_MOD, s.fd, &ev);
    }
    s.events = events;
  }

  // Call once per flow: a second call would queue it for deletion twice. Run skips events of flows
  // marked closed, and the object itself remains valid until the end of the batch.
  void Close(Flow* f) {
    if (f->client.fd >= 0) close(f->client.fd);  // also drops it from the epoll set
    if (f->target.fd >= 0) close(f->target.fd);
    f->closed = true;
    closed_.push_back(f);
  }

  int listen_fd_;
  Fd ep_;
  std::vector<Flow*> closed_;
};

// Differs from Serve in that one listener is shared by all threads, while each thread has a Relay
// and an epoll set of its own.
Result<void> RelayMode(const Options& o) {
  auto listen_text = o.Get("listen");
  if (!listen_text) return tl::unexpected(std::string("--listen is required"));
  auto at = ParseEndpoint(*listen_text);
  if (!at) return tl::unexpected(at.error());
  auto threads = o.Int("threads", 8);
  if (!threads) return tl::unexpected(threads.error());
  if (*threads < 1 || *threads > 64) return tl::unexpected(std::string("--threads: 1 to 64"));
  if (auto r = o.CheckAllUsed(); !r) return r;
  auto l = Listen(*at);
  if (!l) return tl::unexpected(l.error());
  socklen_t len = sizeof at->addr;
  getsockname(l->get(), reinterpret_cast<sockaddr*>(&at->addr), &len);
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &at->addr.sin_addr, ip, sizeof ip);
  std::printf("listening %s:%u\n", ip, ntohs(at->addr.sin_port));
  std::fflush(stdout);
  std::vector<std::thread> workers;
  for (uint64_t i = 0; i < *threads; ++i) {
    workers.emplace_back([fd = l->get()] { Relay(fd).Run(); });
  }
  // Relay::Run does not return, so the listener l stays open as long as the workers use it.
  for (auto& w : workers) w.join();
  return {};
}

// --- clients -------------------------------------------------------------------------------------

struct alignas(64) Counter {
  // The struct's 64-byte alignment keeps neighbouring counters in a vector off each other's usual
  // cache line, so the worker threads do not slow each other down by counting.
  std::atomic<uint64_t> value{0};
};

// Collects failures from several threads and keeps the text of the first, since later ones are
// often just consequences. The flag is atomic so that workers can poll it without taking the lock.
class FirstError {
 public:
  void Set(std::string e) {
    std::lock_guard lock(mu_);
    if (text_.empty()) text_ = std::move(e);
    failed_.store(true);
  }
  bool failed() const { return failed_.load(); }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::atomic<bool> failed_{false};
};

// Not a snapshot, as the workers go on counting while it adds up. The callers use the difference
// of two sums taken seconds apart, where this hardly matters. Relaxed loads suffice because no
// other data depends on the counters.
uint64_t Sum(const std::vector<Counter>& cs) {
  uint64_t s = 0;
  for (const auto& c : cs) s += c.value.load(std::memory_order_relaxed);
  return s;
}

Result<void> Bulk(const Options& o) {
  auto paths = ReadPaths(o);
  if (!paths) return tl::unexpected(paths.error());
  auto streams = o.Int("streams", 1);
  auto seconds = o.Seconds("seconds", 3);
  auto warmup = o.Seconds("warmup", 0.5);
  if (auto e = FirstFailure(streams, seconds, warmup); !e.empty()) {
    return tl::unexpected(e);
  }
  if (*streams < 1 || *streams > 256) return tl::unexpected(std::string("--streams: 1 to 256"));
  if (auto r = o.CheckAllUsed(); !r) return r;

  // Sized once before the threads start: each thread writes its own element by index, and the
  // atomics inside cannot be moved by a resize.
  std::vector<Counter> bytes(*streams);
  std::atomic<uint64_t> ready{0};
  std::atomic<bool> stop{false};
  FirstError error;
  std::vector<std::thread> threads;
  for (uint64_t i = 0; i < *streams; ++i) {
    threads.emplace_back([&, i] {
      // Asks for 2^62 bytes, far more than a run can move, so the stream never ends by itself and
      // an end of stream below counts as an error.
      auto fd = Dial(*paths, Request{uint64_t{1} << 62, 0});
      // Counted even when Dial failed; otherwise the wait for all streams to be ready would never
      // end.
      ready.fetch_add(1);
      if (!fd) return error.Set(fd.error());
      std::vector<uint8_t> buf(kChunk);
      while (!stop.load(std::memory_order_relaxed)) {
        ssize_t r = recv(fd->get(), buf.data(), buf.size(), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return error.Set(r == 0 ? "stream ended early" : ErrnoText("read"));
        bytes[i].value.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
      }
    });
  }
  while (ready.load() < *streams) SleepFor(0.01);
  // Leaves connection set-up and the growth of the TCP windows out of the measured interval.
  SleepFor(*warmup);
  uint64_t start_bytes = Sum(bytes);
  auto start = Clock::now();
  SleepFor(*seconds);
  uint64_t end_bytes = Sum(bytes);
  // The rate is divided by the measured time, not the requested one, so a sleep that overruns does
  // not inflate it.
  double elapsed = Since(start);
  // Each thread sees the flag after its current recv returns, so a stalled stream can hold up the
  // join until its receive timeout.
  stop.store(true);
  for (auto& t : threads) t.join();
  // An error in any stream, even during warm-up, voids the whole result, as the figure would then
  // cover fewer streams than it states.
  if (error.failed()) return tl::unexpected(error.text());
  std::printf("bulk streams=%llu seconds=%.3f bytes=%llu bytes_per_second=%.0f\n",
              static_cast<unsigned long long>(*streams), elapsed,
              static_cast<unsigned long long>(end_bytes - start_bytes),
              static_cast<double>(end_bytes - start_bytes) / elapsed);
  return {};
}

// One whole flow: connect, handshake, request, answer and close. It reads until the server's
// half-close, so the request must go without the hold flag, and then compares the length to detect
// a truncated or overlong answer.
Result<void> Exchange(const Paths& paths, uint64_t size) {
  auto fd = Dial(paths, Request{size, 0});
  if (!fd) return tl::unexpected(fd.error());
  uint8_t buf[4096];
  uint64_t got = 0;
  for (;;) {
    ssize_t r = recv(fd->get(), buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return tl::unexpected(ErrnoText("read"));
    if (r == 0) break;
    got += static_cast<uint64_t>(r);
  }
  if (got != size) {
    return tl::unexpected("short reply: " + std::to_string(got) + " of " + std::to_string(size));
  }
  return {};
}

// Exactly `count` exchanges over `workers` threads; every one must succeed.
Result<void> RpsCount(const Paths& paths, uint64_t workers, uint64_t size, uint64_t count) {
  // Hands out tickets: fetch_add returns the old value, so with count 100 the tickets 0 to 99 lead
  // to an exchange and any higher one ends its worker. The first failure makes the others stop
  // before they take another ticket.
  std::atomic<uint64_t> claimed{0};
  FirstError error;
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (uint64_t i = 0; i < workers; ++i) {
    threads.emplace_back([&] {
      while (!error.failed() && claimed.fetch_add(1) < count) {
        if (auto r = Exchange(paths, size); !r) error.Set(r.error());
      }
    });
  }
  for (auto& t : threads) t.join();
  double elapsed = Since(start);
  if (error.failed()) return tl::unexpected(error.text());
  // failed=0 is a constant because a run with a failure has already returned above.
  std::printf("rps workers=%llu seconds=%.3f done=%llu failed=0 per_second=%.0f\n",
              static_cast<unsigned long long>(workers), elapsed,
              static_cast<unsigned long long>(count), static_cast<double>(count) / elapsed);
  return {};
}

Result<void> Rps(const Options& o) {
  auto paths = ReadPaths(o);
  if (!paths) return tl::unexpected(paths.error());
  auto workers = o.Int("workers", 8);
  auto size = o.Int("size", 64);
  auto seconds = o.Seconds("seconds", 3);
  auto warmup = o.Seconds("warmup", 0.5);
  auto count = o.Int("count", 0);
  if (auto e = FirstFailure(workers, size, seconds, warmup, count); !e.empty()) {
    return tl::unexpected(e);
  }
  if (*workers < 1 || *workers > 256) return tl::unexpected(std::string("--workers: 1 to 256"));
  if (*size > (1u << 20)) return tl::unexpected(std::string("--size: at most 1048576"));
  if (auto r = o.CheckAllUsed(); !r) return r;
  // A count of 0, the default, selects the timed run below; --seconds and --warmup are still
  // parsed and checked but have no effect with a count.
  if (*count > 0) return RpsCount(*paths, *workers, *size, *count);

  std::vector<Counter> done(*workers);
  std::vector<Counter> failed(*workers);
  std::atomic<bool> stop{false};
  FirstError error;
  std::vector<std::thread> threads;
  for (uint64_t i = 0; i < *workers; ++i) {
    threads.emplace_back([&, i] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (auto r = Exchange(*paths, *size); r) {
          done[i].value.fetch_add(1, std::memory_order_relaxed);
        } else {
          // Unlike in RpsCount, a failure is counted and the worker carries on.
          failed[i].value.fetch_add(1, std::memory_order_relaxed);
          error.Set(r.error());
        }
      }
    });
  }
  SleepFor(*warmup);
  uint64_t start_done = Sum(done);
  uint64_t start_failed = Sum(failed);
  auto start = Clock::now();
  SleepFor(*seconds);
  uint64_t end_done = Sum(done);
  uint64_t end_failed = Sum(failed);
  double elapsed = Since(start);
  stop.store(true);
  for (auto& t : threads) t.join();
  // Exchanges that end during the warm-up or after the second sample are in neither figure. With
  // 500 done at the start and 3500 at the end, ok is 3000.
  uint64_t ok = end_done - start_done;
  uint64_t bad = end_failed - start_failed;
  // A few failures under load are reported in the figures; a run where nothing works is an error.
  if (ok == 0) return tl::unexpected(error.failed() ? error.text() : "no exchange completed");
  std::printf("rps workers=%llu seconds=%.3f done=%llu failed=%llu per_second=%.0f%s%s\n",
              static_cast<unsigned long long>(*workers), elapsed,
              static_cast<unsigned long long>(ok), static_cast<unsigned long long>(bad),
              static_cast<double>(ok) / elapsed, bad ? " first_error=" : "",
              bad ? error.text().c_str() : "");
  return {};
}

Result<uint64_t> RssKiB(uint64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return tl::unexpected("no such process: " + std::to_string(pid));
  std::string line;
  while (std::getline(in, line)) {
    // The line looks like "VmRSS:     1234 kB". The label is 6 characters long; strtoull skips the
    // blanks after it and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return tl::unexpected("no VmRSS for process " + std::to_string(pid));
}

// Compares the resident memory of process --rss-pid before and after opening the flows, and holds
// all of them open in between.
Result<void> Idle(const Options& o) {
  auto paths = ReadPaths(o);
  if (!paths) return tl::unexpected(paths.error());
  auto flows = o.Int("flows", std::nullopt);
  auto pid = o.Int("rss-pid", std::nullopt);
  auto settle = o.Seconds("settle", 1);
  if (auto e = FirstFailure(flows, pid, settle); !e.empty()) {
    return tl::unexpected(e);
  }
  if (*flows < 1 || *flows > 1000000) return tl::unexpected(std::string("--flows: 1 to 1000000"));
  if (auto r = o.CheckAllUsed(); !r) return r;

  // Has to be read before the first flow is opened, since it is the base of the difference.
  auto before = RssKiB(*pid);
  if (!before) return tl::unexpected(before.error());
  constexpr uint64_t kOpeners = 4;
  // Owns the open flows until the function returns, which is after the second reading. Each opener
  // appends to its own inner vector, so no lock is needed.
  std::vector<std::vector<Fd>> held(kOpeners);
  FirstError error;
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < kOpeners; ++t) {
    threads.emplace_back([&, t] {
      // Deals the flow numbers out in turn: with 10 flows, opener 1 takes 1, 5 and 9.
      for (uint64_t i = t; i < *flows && !error.failed(); i += kOpeners) {
        // The one byte the server sends proves the flow is relayed end to end, not merely
        // accepted by the proxy.
        auto fd = Dial(*paths, Request{1, kFlagHold});
        if (!fd) return error.Set("flow " + std::to_string(i) + ": " + fd.error());
        uint8_t b;
        if (auto r = ReadFull(fd->get(), &b, 1); !r) {
          return error.Set("flow " + std::to_string(i) + ": " + r.error());
        }
        held[t].push_back(std::move(*fd));
      }
    });
  }
  for (auto& t : threads) t.join();
  if (error.failed()) return tl::unexpected(error.text());
  SleepFor(*settle);
  auto after = RssKiB(*pid);
  if (!after) return tl::unexpected(after.error());
  // Computed in double because memory may also have shrunk, and an unsigned difference would wrap.
  // From 5000 to 13000 KiB over 1000 flows gives 8000 * 1024 / 1000 = 8192 bytes per flow.
  double per_flow = (static_cast<double>(*after) - static_cast<double>(*before)) * 1024.0 /
                    static_cast<double>(*flows);
  std::printf("idle flows=%llu rss_before_kib=%llu rss_after_kib=%llu bytes_per_flow=%.0f\n",
              static_cast<unsigned long long>(*flows), static_cast<unsigned long long>(*before),
              static_cast<unsigned long long>(*after), per_flow);
  return {};
}

// Polls until a TCP connect to the target succeeds. The connection is closed at once and carries
// no request.
Result<void> Wait(const Options& o) {
  auto target_text = o.Get("target");
  if (!target_text) return tl::unexpected(std::string("--target is required"));
  auto target = ParseEndpoint(*target_text);
  if (!target) return tl::unexpected(target.error());
  auto timeout = o.Seconds("timeout", 10);
  if (!timeout) return tl::unexpected(timeout.error());
  if (auto r = o.CheckAllUsed(); !r) return r;
  auto start = Clock::now();
  for (;;) {
    // A new socket for each attempt, as one whose connect has failed is not portably reusable; the
    // old one closes at the end of the iteration.
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&target->addr), sizeof target->addr) ==
        0) {
      return {};
    }
    // Checked after the attempt, so even a timeout of 0 tries once.
    if (Since(start) > *timeout) return tl::unexpected("nothing listens on " + *target_text);
    SleepFor(0.05);
  }
}

// One field of /proc/PID/status, in its unit (kB for memory).
Result<uint64_t> StatusField(pid_t pid, std::string_view name) {
  // A process that is already gone is not treated apart: the file does not open, the loop reads no
  // line, and the error below is returned.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
        line[name.size()] == ':') {
      return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10);
    }
  }
  return tl::unexpected("no " + std::string(name) + " for process " + std::to_string(pid));
}

Result<void> Startup(const Options& o) {
  auto target_text = o.Get("target");
  if (!target_text) return tl::unexpected(std::string("--target is required"));
  auto target = ParseEndpoint(*target_text);
  if (!target) return tl::unexpected(target.error());
  auto runs = o.Int("runs", 20);
  auto settle = o.Seconds("settle", 0.3);
  if (auto e = FirstFailure(runs, settle); !e.empty()) return tl::unexpected(e);
  if (*runs < 1 || *runs > 1000) return tl::unexpected(std::string("--runs: 1 to 1000"));
  if (o.Rest().empty()) return tl::unexpected(std::string("the program follows --"));
  if (auto r = o.CheckAllUsed(); !r) return r;
  std::vector<char*> argv;
  // The pointers refer to the strings inside o, which outlives the runs. The cast is there because
  // execv takes char* const[], although it does not modify the text.
  for (const auto& a : o.Rest()) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<double> ms;
  uint64_t rss_kib = 0;
  uint64_t threads = 0;
  for (uint64_t run = 0; run < *runs; ++run) {
    // Taken before fork, so the figure includes creating the process as well as the exec.
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid < 0) return tl::unexpected(ErrnoText("fork"));
    if (pid == 0) {
      // Does not search PATH, so the program has to be given with its path.
      execv(argv[0], argv.data());
      // Reached only when execv failed. _exit skips the exit handlers and stdio buffers copied
      // from the parent; the parent notices the ended child in its polling loop.
      _exit(127);
    }
    bool up = false;
    while (!up) {
      Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&target->addr),
                  sizeof target->addr) == 0) {
        up = true;
        break;
      }
      int status = 0;
      // WNOHANG makes this a mere look. Without it, a program that dies on start would be polled
      // for until the 10-second limit.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        return tl::unexpected("the program ended before it accepted (status " +
                              std::to_string(status) + ")");
      }
      if (Since(start) > 10) {
        // The child is killed and also reaped, so that neither a running program nor a zombie is
        // left behind.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return tl::unexpected("nothing accepted on " + *target_text + " within 10 s");
      }
      // The pause of 100 microseconds between attempts limits how finely the start-up time is
      // resolved.
      usleep(100);
    }
    ms.push_back(Since(start) * 1000);
    // The memory and threads of the last run, once the start-up work has settled.
    if (run + 1 == *runs) {
      SleepFor(*settle);
      auto rss = StatusField(pid, "VmRSS");
      auto th = StatusField(pid, "Threads");
      // A field that cannot be read leaves its figure at 0 and does not fail the run.
      if (rss) rss_kib = *rss;
      if (th) threads = *th;
    }
    kill(pid, SIGTERM);
    int status = 0;
    // Waits for the real end of the process, so its listening socket is gone before the next run
    // starts; otherwise that run could connect to the old process and measure nothing.
    waitpid(pid, &status, 0);
  }
  // Sorting makes the median, smallest and largest simple lookups. For an even number of runs the
  // lower middle value is used: with 20 runs, index (20 - 1) / 2 = 9, the tenth.
  std::sort(ms.begin(), ms.end());
  std::printf(
      "startup runs=%llu median_ms=%.2f min_ms=%.2f max_ms=%.2f rss_kib=%llu threads=%llu\n",
      static_cast<unsigned long long>(*runs), ms[(ms.size() - 1) / 2], ms.front(), ms.back(),
      static_cast<unsigned long long>(rss_kib), static_cast<unsigned long long>(threads));
  return {};
}

Result<void> FreePort() {
  // The address is a fixed, well-formed literal, so the result is dereferenced without a test.
  // Port 0 makes the kernel pick the number, and the socket closes when the function returns.
  auto l = Listen(*ParseEndpoint("127.0.0.1:0"));
  if (!l) return tl::unexpected(l.error());
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(l->get(), reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("%u\n", ntohs(a.sin_port));
  return {};
}

}  // namespace

// Exit status 2 stands for a wrong command line found here, 1 for a mode that returned an error,
// which includes bad option values, and 0 for success.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(
        stderr,
        "usage: loopbench serve|relay|bulk|rps|idle|wait|startup|freeport [--name value]...\n");
    return 2;
  }
  std::string_view mode = argv[1];
  auto opts = Options::Parse(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "loopbench: %s\n", opts.error().c_str());
    return 2;
  }
  // Starts out as success; each branch below overwrites it with the outcome of its mode.
  Result<void> r;
  if (mode == "serve") {
    r = Serve(*opts);
  } else if (mode == "relay") {
    r = RelayMode(*opts);
  } else if (mode == "bulk") {
    r = Bulk(*opts);
  } else if (mode == "rps") {
    r = Rps(*opts);
  } else if (mode == "idle") {
    r = Idle(*opts);
  } else if (mode == "wait") {
    r = Wait(*opts);
  } else if (mode == "startup") {
    r = Startup(*opts);
  } else if (mode == "freeport") {
    r = FreePort();
  } else {
    std::fprintf(stderr, "loopbench: unknown mode \"%s\"\n", argv[1]);
    return 2;
  }
  if (!r) {
    std::fprintf(stderr, "loopbench %s: %s\n", argv[1], r.error().c_str());
    return 1;
  }
  return 0;
}
