// The client against shadowsocks-libev's ss-server on loopback: a large download through a TCP
// flow and datagrams through a UDP session, for each AEAD cipher both sides know.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/user/user.h"
#include "common/context/context.h"
#include "common/crypto/test_util.h"
#include "common/pipe/link.h"
#include "common/testutil/buffers.h"
#include "common/testutil/ports.h"
#include "common/testutil/testutil.h"
#include "common/udp/link.h"
#include "proxy/shadowsocks/client.h"
#include "transport/socket_setting.h"

extern char** environ;

namespace quarl::shadowsocks {
namespace {

namespace asio = boost::asio;

constexpr char kPassword[] = "interop password";

// A child process started by the test and ended by its pid. Its output goes to a scratch file
// (it would drown the test's own), shown when the peer does not come up.
class Process {
 public:
  explicit Process(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    char path[] = "/tmp/quarl-peer-XXXXXX";
    const int log = mkstemp(path);
    if (log >= 0) log_path_ = path;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (log >= 0) {
      posix_spawn_file_actions_adddup2(&actions, log, 1);
      posix_spawn_file_actions_adddup2(&actions, log, 2);
    }
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (log >= 0) close(log);
  }
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!log_path_.empty()) unlink(log_path_.c_str());
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  bool Started() const { return pid_ > 0; }
  std::string Output() const {
    std::ifstream in(log_path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  pid_t pid_ = -1;
  std::string log_path_;
};

bool HaveProgram(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Deterministic bytes: the same generator feeds the source and the expected digest.
struct ByteSource {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  void Fill(std::vector<uint8_t>& out) {
    for (size_t i = 0; i + 8 <= out.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(out.data() + i, &state, 8);
    }
  }
};

// A running SHA-256, its digest in hex.
class Sha256 {
 public:
  Sha256() : md_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(md_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(md_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* p, size_t n) { EVP_DigestUpdate(md_, p, n); }
  std::string HexDigest() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(md_, d, &n);
    return crypto::testing::ToHex(std::as_bytes(std::span(d, n)));
  }

 private:
  EVP_MD_CTX* md_;
};

// A peer on a loopback port that serves one connection with `serve` on a thread of its own and
// then closes it.
class OneConnectionPeer {
 public:
  explicit OneConnectionPeer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = testutil::ListenLoopback(port_);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c >= 0) {
        serve_(c);
        close(c);
      }
      done_ = true;
      done_.notify_all();
    });
  }
  ~OneConnectionPeer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  uint16_t Port() const { return port_; }
  // Returns once the connection was served (or none came).
  void Wait() { done_.wait(false); }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Serves one connection with `total` bytes of the source, then closes; keeps the digest.
class DownloadServer {
 public:
  explicit DownloadServer(size_t total)
      : peer_([this, total](int c) {
          Sha256 sha;
          ByteSource src;
          std::vector<uint8_t> block(256 * 1024);
          for (size_t sent = 0; sent < total;) {
            src.Fill(block);
            const size_t n = std::min(block.size(), total - sent);
            sha.Update(block.data(), n);
            size_t off = 0;
            while (off < n) {
              ssize_t w = send(c, block.data() + off, n - off, MSG_NOSIGNAL);
              if (w <= 0) break;
              off += size_t(w);
            }
            if (off < n) break;
            sent += n;
          }
          digest_ = sha.HexDigest();
        }) {}
  uint16_t Port() const { return peer_.Port(); }
  std::string Digest() {
    peer_.Wait();
    return digest_;
  }

 private:
  std::string digest_;
  OneConnectionPeer peer_;  // last: its thread writes the fields above
};

// Echoes every datagram back to its sender until it is destroyed.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      std::vector<char> b(65536);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof(from);
        ssize_t n = recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) sendto(fd_, b.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class FixedPort final : public i::PortSelector {
 public:
  explicit FixedPort(uint16_t p) : p_(p) {}
  uint16_t SelectPort() override { return p_; }

 private:
  uint16_t p_;
};

struct Method {
  std::string name;
  int32_t type;
};

class SsServerInterop : public ::testing::TestWithParam<Method> {
 protected:
  void SetUp() override {
    if (!HaveProgram("ss-server")) GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed";
    port_ = testutil::FreePort();
    ASSERT_NE(port_, 0);
    server_ = std::make_unique<Process>(
        std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port_), "-k",
                                 kPassword, "-m", GetParam().name, "-u"});
    ASSERT_TRUE(server_->Started());
    // Its datagram socket may come up after the listener: a datagram sent before then is refused,
    // which ends the client's session. The datagram socket is looked for first, so that no
    // connection is made while the server is not up.
    ASSERT_TRUE(testutil::Eventually([&] {
      return testutil::UdpPortBound(port_) && testutil::TcpAccepts(port_);
    })) << "ss-server did not start listening; its output:\n"
        << server_->Output();
    auto account = NewMemoryAccount(std::make_shared<user::User>("u", kPassword), GetParam().type,
                                    false, false);
    ASSERT_TRUE(account);
    client_ = std::make_shared<Client>(
        ClientSettings{net::Address::LocalHostIP(), std::make_shared<FixedPort>(port_), *account,
                       std::make_shared<transport::SocketSetting>()});
  }

  // The client's flow over `link` to 127.0.0.1:`port`; the future holds the session's end.
  std::future<Error> StartFlow(uint16_t port, std::shared_ptr<pipe::Link> link) {
    return testutil::Start(
        io_.NewStrand(), client_->HandleFlow(context::Background(),
                                             net::TCPDestination(net::Address::LocalHostIP(), port),
                                             std::move(link)));
  }

  uint16_t port_ = 0;
  std::unique_ptr<Process> server_;
  std::shared_ptr<Client> client_;
  testutil::IoThread io_{2};
};

TEST_P(SsServerInterop, LargeDownloadArrivesIntact) {
  constexpr size_t kTotal = 50u << 20;
  DownloadServer source(kTotal);
  auto [user_end, client_end] = pipe::NewLinks(1 << 20, false);
  auto done = StartFlow(source.Port(), client_end);
  // The request carries no data: the source starts sending as soon as it is connected.
  struct Got {
    size_t bytes = 0;
    std::string digest;
    Error err;
  };
  auto user = user_end;
  Got got = io_.Run([user]() -> asio::awaitable<Got> {
    Got g;
    Sha256 sha;
    for (;;) {
      auto mb = co_await user->ReadMultiBuffer();
      if (!mb) {
        if (!errors::Is(mb.error(), errors::Eof())) g.err = mb.error();
        break;
      }
      for (const buf::Buffer& b : *mb) {
        auto s = b.Bytes();
        sha.Update(s.data(), s.size());
        g.bytes += s.size();
      }
    }
    g.digest = sha.HexDigest();
    co_return g;
  });
  EXPECT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.bytes, kTotal);
  EXPECT_EQ(got.digest, source.Digest());
  ASSERT_FALSE(io_.Run(user_end->CloseWrite()));
  Error e = done.get();
  EXPECT_FALSE(e) << e.Message();
}

// Takes one connection, greets it with "ready", hashes all it receives until the sender's end and
// closes it.
class UploadSink {
 public:
  UploadSink()
      : peer_([this](int c) {
          send(c, "ready", 5, MSG_NOSIGNAL);
          Sha256 sha;
          std::vector<uint8_t> block(256 * 1024);
          for (;;) {
            ssize_t n = recv(c, block.data(), block.size(), 0);
            if (n <= 0) break;
            sha.Update(block.data(), size_t(n));
            bytes_ += size_t(n);
          }
          digest_ = sha.HexDigest();
        }) {}
  uint16_t Port() const { return peer_.Port(); }
  // The bytes received and their digest, once the sender has ended.
  std::pair<size_t, std::string> Result() {
    peer_.Wait();
    return {bytes_, digest_};
  }

 private:
  size_t bytes_ = 0;
  std::string digest_;
  OneConnectionPeer peer_;  // last: its thread writes the fields above
};

TEST_P(SsServerInterop, LargeUploadArrivesIntact) {
  // Writes of many shapes, so that chunks sealed where their buffers lie and chunks cut across
  // buffers both reach the server.
  constexpr size_t kTotal = 24u << 20;
  const size_t shapes[] = {8 * size_t(buf::kWritable),
                           100,
                           20000,
                           3 * size_t(buf::kWritable) + 17,
                           1,
                           0x3FFF,
                           0x4000,
                           70000};
  UploadSink sink;
  auto [user_end, client_end] = pipe::NewLinks(1 << 20, false);
  auto done = StartFlow(sink.Port(), client_end);
  Sha256 sha;
  ByteSource src;
  std::vector<uint8_t> block;
  size_t sent = 0;
  for (size_t i = 0; sent < kTotal; ++i) {
    block.resize(std::min(shapes[i % std::size(shapes)], kTotal - sent));
    src.Fill(block);
    sha.Update(block.data(), block.size());
    buf::MultiBuffer mb = buf::MergeBytes(buf::MultiBuffer(), std::as_bytes(std::span(block)));
    ASSERT_FALSE(io_.Run(user_end->WriteMultiBuffer(std::move(mb))));
    sent += block.size();
  }
  ASSERT_FALSE(io_.Run(user_end->CloseWrite()));
  auto [bytes, digest] = sink.Result();
  EXPECT_EQ(bytes, kTotal);
  EXPECT_EQ(digest, sha.HexDigest());
  // The server closes the whole connection once the upload has ended (it keeps no half-open
  // one), after the greeting.
  std::string answer;
  for (;;) {
    auto mb = io_.Run(user_end->ReadMultiBuffer());
    if (!mb) {
      EXPECT_TRUE(errors::Is(mb.error(), errors::Eof())) << mb.error().Message();
      break;
    }
    answer += testutil::Text(*mb);
  }
  EXPECT_EQ(answer, "ready");
  Error e = done.get();
  EXPECT_FALSE(e) << e.Message();
}

TEST_P(SsServerInterop, UploadReachesTheTargetAndRepliesComeBack) {
  // The first data rides with the request; the target answers with what it got.
  OneConnectionPeer echo([](int c) {
    char b[4096];
    for (;;) {
      ssize_t n = recv(c, b, sizeof(b), 0);
      if (n <= 0) break;
      send(c, b, size_t(n), MSG_NOSIGNAL);
    }
  });
  auto [user_end, client_end] = pipe::NewLinks(1 << 20, false);
  ASSERT_FALSE(io_.Run(user_end->WriteMultiBuffer(testutil::MbOf({"hello through ss"}))));
  auto done = StartFlow(echo.Port(), client_end);
  std::string echoed;
  while (echoed.size() < 16) {
    auto mb = io_.Run(user_end->ReadMultiBuffer());
    ASSERT_TRUE(mb) << mb.error().Message();
    echoed += testutil::Text(*mb);
  }
  EXPECT_EQ(echoed, "hello through ss");
  ASSERT_FALSE(io_.Run(user_end->CloseWrite()));
  Error e = done.get();
  EXPECT_FALSE(e) << e.Message();
}

TEST_P(SsServerInterop, UdpSessionReachesAnEcho) {
  UdpEcho echo;
  auto [user_end, session_end] = udp::NewLink(16);
  const net::Destination target = net::UDPDestination(net::Address::LocalHostIP(), echo.Port());
  auto done = testutil::Start(
      io_.NewStrand(), client_->HandlePacketConn(context::Background(), target, session_end));
  for (int i = 0; i < 5; ++i) {
    const std::string text = "datagram " + std::to_string(i) + std::string(size_t(i) * 300, '#');
    udp::Packet p;
    p.payload = testutil::BufferOf(text);
    p.target = target;
    ASSERT_FALSE(io_.Run(user_end->WritePacket(std::move(p))));
    // The answer, unless the session ends first: then the test fails with its error rather than
    // waiting for ever.
    auto reply = testutil::Start(io_.NewStrand(), user_end->ReadPacket());
    testutil::Eventually([&] { return testutil::Ready(reply) || testutil::Ready(done); },
                         std::chrono::seconds(30));
    if (!testutil::Ready(reply)) {
      user_end->Close();
      reply.wait();
      FAIL() << "no answer to datagram " << i << "; the session "
             << (testutil::Ready(done) ? "ended: " + done.get().Message() : "still runs");
    }
    auto back = reply.get();
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(testutil::Text(back->payload), text);
    EXPECT_EQ(back->source, target);
  }
  user_end->Close();
  EXPECT_TRUE(done.get());
}

INSTANTIATE_TEST_SUITE_P(Ciphers, SsServerInterop,
                         ::testing::Values(Method{"aes-128-gcm", 0}, Method{"aes-256-gcm", 1},
                                           Method{"chacha20-ietf-poly1305", 2}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n) {
                             if (c == '-') c = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace quarl::shadowsocks
