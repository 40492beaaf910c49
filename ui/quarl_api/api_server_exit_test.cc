// The process that loaded quarl.so and started its API server ends cleanly once the server has
// resolved names through its own DNS client and dialled nodes: the library's at-exit stop runs
// while everything it touches still exists. Each case runs in a child process that leaves through
// exit() with the server still serving, as the application does.

#include "kivo/proxy/http/http.pb.h"
#include "kivo/transport/security/tls/tls.pb.h"
#include "ui/quarl_api/quarl_api_client.h"
#include "ui/runtime/fake_loop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace corvane::quarl_api {
namespace {

int LoopbackSocket(int type, uint16_t* port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  if (type == SOCK_STREAM && ::listen(fd, 8) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A resolver on loopback: "node.test" and every other A question is 127.0.0.1, any other
// question has no answer. It counts the questions; its thread lives until the process ends.
struct LoopbackResolver {
  int fd = -1;
  uint16_t port = 0;
  std::atomic<int> questions{0};

  void Start() {
    fd = LoopbackSocket(SOCK_DGRAM, &port);
    std::thread([this] {
      unsigned char msg[1500];
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, msg, 1400, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 17) continue;
        // The question's end: its name, then type and class.
        size_t at = 12;
        while (at < static_cast<size_t>(n) && msg[at] != 0) at += msg[at] + 1;
        if (at + 5 > static_cast<size_t>(n)) continue;
        const size_t end = at + 5;
        const bool type_a = msg[at + 1] == 0 && msg[at + 2] == 1;
        ++questions;
        msg[2] = 0x81;  // a response, recursion desired
        msg[3] = 0x80;  // recursion available, no error
        msg[6] = 0;
        msg[7] = type_a ? 1 : 0;
        msg[8] = msg[9] = msg[10] = msg[11] = 0;
        size_t out = end;
        if (type_a) {
          const unsigned char answer[] = {0xc0, 0x0c, 0, 1, 0,   1, 0, 0,
                                          0x0e, 0x10, 0, 4, 127, 0, 0, 1};
          std::memcpy(msg + out, answer, sizeof answer);
          out += sizeof answer;
        }
        ::sendto(fd, msg, out, 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }).detach();
  }
};

// A node that accepts, reads the client's first bytes and hangs up: every handshake fails.
struct HangUpNode {
  int fd = -1;
  uint16_t port = 0;
  std::atomic<int> accepted{0};

  void Start() {
    fd = LoopbackSocket(SOCK_STREAM, &port);
    std::thread([this] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        ++accepted;
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        ::close(c);
      }
    }).detach();
  }
};

// An HTTP proxy node over TLS named by a domain, whose ECH configuration is looked up by name too:
// the server's own DNS client asks the resolver for "node.test" and "ech.test".
kivo::api::HandlerUsableRequest EchNode(uint16_t port) {
  kivo::api::HandlerUsableRequest r;
  auto* o = r.mutable_handler()->mutable_outbound();
  o->set_tag("ech-node");
  o->set_address("node.test");
  o->set_port(port);
  o->mutable_protocol()->PackFrom(kivo::proxy::http::HttpClientConfig());
  auto* tls = o->mutable_transport()->mutable_tls();
  tls->set_server_name("ech.test");
  tls->set_enable_ech(true);
  return r;
}

template <class T>
runtime::Task<void> Keep(runtime::Task<T> task, std::optional<T>* out) {
  T value = co_await std::move(task);
  out->emplace(std::move(value));
}

// The child's whole life: it never returns.
[[noreturn]] void ResolveDialAndExit(const std::string& dir, int node_tests) {
  LoopbackResolver dns;
  dns.Start();
  HangUpNode node;
  node.Start();
  if (dns.fd < 0 || node.fd < 0) {
    std::fprintf(stderr, "no loopback sockets\n");
    std::_Exit(3);
  }
  const std::string resolver = "127.0.0.1:" + std::to_string(dns.port);
  ::setenv("KIVO_API_DNS_SERVERS", (resolver + "," + resolver).c_str(), 1);
  // The test's GET never leaves the machine, whatever the node does.
  ::setenv("KIVO_API_USABLE_URL", "http://127.0.0.1:9/", 1);

  // Made on the heap and never freed: the process leaves with them alive, as the application's
  // graph is when the desktop session ends it.
  auto* loop = new runtime::FakeLoop();
  QuarlApiOptions o;
  o.so_path = KIVO_QUARL_SO;
  o.socket_path = dir + "/quarlapi.sock";
  o.support_dir = dir;
  o.debug_log_dir = dir;
  auto* client = new QuarlApiClient(*loop, o);
  std::optional<quarl::Error> started;
  runtime::Spawn(*loop, Keep(client->init(), &started), "init");
  loop->RunUntil([&] { return started.has_value(); }, std::chrono::seconds(30));
  if (!started || *started) {
    std::fprintf(stderr, "init failed: %s\n", started ? started->Message().c_str() : "no end");
    std::_Exit(3);
  }
  for (int i = 0; i < node_tests; ++i) {
    std::optional<quarl::Result<kivo::api::HandlerUsableResponse>> usable;
    runtime::Spawn(*loop, Keep(client->handlerUsable(EchNode(node.port)), &usable), "usable");
    loop->RunUntil([&] { return usable.has_value(); }, std::chrono::seconds(30));
    if (!usable) {
      std::fprintf(stderr, "the node test did not end\n");
      std::_Exit(3);
    }
  }
  if (node_tests > 0 && (dns.questions == 0 || node.accepted == 0)) {
    std::fprintf(stderr, "resolved %d names, dialled %d times\n", dns.questions.load(),
                 node.accepted.load());
    std::_Exit(3);
  }
  std::exit(0);
}

class ApiServerExit : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // The child is this program started again, which an emulator run cannot do.
    if (std::getenv("KIVO_EMULATED") != nullptr) GTEST_SKIP() << "runs under an emulator";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char tmpl[] = "/tmp/kivo-api-exit-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_P(ApiServerExit, TheHostEndsCleanlyWithTheServerStillServing) {
  EXPECT_EXIT(ResolveDialAndExit(dir_, GetParam()), ::testing::ExitedWithCode(0), "");
  // The at-exit stop removed the socket and the certificate file.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/quarlapi.sock"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/quarlapi.sock.crt"));
}

// No call at all, one node test, and several (the DNS client's connections and timers busy).
INSTANTIATE_TEST_SUITE_P(NodeTests, ApiServerExit, ::testing::Values(0, 1, 5));

}  // namespace
}  // namespace corvane::quarl_api
