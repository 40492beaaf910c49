// Downloads directly and through the user's nodes: the nodes are SOCKS servers (microsocks) on
// loopback that reach the test web server from 127.0.0.2, which answers 404 to direct clients, and
// the download through them is made by the real API server of this build's quarl.so.

#include "ui/ui_common/downloader.h"

#include "common/testutil/ports.h"
#include "common/testutil/testutil.h"
#include "kivo/proxy/socks/socks.pb.h"
#include "ui/http/testing/web_fake.h"
#include "ui/quarl_api/quarl_api_client.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace corvane::ui_common {
namespace {

namespace fs = std::filesystem;
using database::OutboundHandler;
using http::testing::ReadText;
using http::testing::WebFake;
using quarl::Result;
using runtime::Task;

// Whether something listens on 127.0.0.1:`port`, from the kernel's table.
bool ListensOn(uint16_t port) {
  char local[32];
  std::snprintf(local, sizeof(local), "0100007F:%04X", port);
  std::ifstream in("/proc/net/tcp");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string sl, addr, rem, st;
    f >> sl >> addr >> rem >> st;
    if (addr == local && st == "0A") return true;
  }
  return false;
}

// microsocks on 127.0.0.1, its outgoing connections from 127.0.0.2.
class Socks {
 public:
  std::string Start() {
    if (::access("/usr/bin/microsocks", X_OK) != 0) return "microsocks is not installed";
    port_ = quarl::testutil::FreePort();
    std::vector<std::string> args = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                                     std::to_string(port_), "-b", "127.0.0.2"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      return "microsocks did not start";
    }
    if (!quarl::testutil::Eventually([this] { return ListensOn(port_); })) {
      return "microsocks does not listen";
    }
    return {};
  }
  ~Socks() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  uint16_t Port() const { return port_; }

 private:
  pid_t pid_ = 0;
  uint16_t port_ = 0;
};

OutboundHandler SocksNode(int64_t id, uint16_t port) {
  OutboundHandler h;
  h.id = id;
  auto* o = h.config.mutable_outbound();
  o->set_tag("node " + std::to_string(id));
  o->set_address("127.0.0.1");
  o->set_port(port);
  o->mutable_protocol()->PackFrom(kivo::proxy::socks::SocksClientConfig());
  return h;
}

// Records what would go to the API server.
class RecordingApi final : public quarl_api::ApiClientPort {
 public:
  Task<Result<kivo::api::DecodeResponse>> decode(std::string) override { co_return Unused(); }
  Task<Result<kivo::api::FetchSubscriptionContentResponse>> fetchSubscriptionContent(
      kivo::api::FetchSubscriptionContentRequest) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  Task<Result<kivo::api::HandlerUsableResponse>> handlerUsable(
      kivo::api::HandlerUsableRequest) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  Task<Result<int64_t>> rtt(kivo::api::RttTestRequest) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  Task<Result<kivo::api::DownloadResponse>> download(kivo::api::DownloadRequest r) override {
    requests.push_back(r);
    co_return quarl::Err(quarl::errors::New("all handlers failed"));
  }
  Task<quarl::Error> processGeoFiles() override { co_return quarl::errors::New("unused"); }
  Task<Result<kivo::api::ParseClashRuleFileResponse>> parseClashRuleFile(std::string) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  static Result<kivo::api::DecodeResponse> Unused() {
    return quarl::Err(quarl::errors::New("unused"));
  }
  std::vector<kivo::api::DownloadRequest> requests;
};

class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = web_.Start(/*tls=*/false); !why.empty()) GTEST_SKIP() << why;
    web_.Serve("file.bin", "CONTENT");
    out_ = web_.Root() + "/../out";
  }
  Downloader Make(quarl_api::ApiClientPort& api) {
    auto nodes = [this]() -> Task<Result<std::vector<OutboundHandler>>> { co_return nodes_; };
    return Downloader(io_, api, nodes);
  }
  quarl::Error Run(Task<quarl::Error> t) {
    std::optional<quarl::Error> out;
    auto store = [](Task<quarl::Error> t, std::optional<quarl::Error>* o) -> Task<void> {
      o->emplace(co_await std::move(t));
    };
    runtime::Spawn(loop_, store(std::move(t), &out));
    EXPECT_TRUE(loop_.RunUntil([&] { return out.has_value(); }, std::chrono::seconds(60)));
    return out.value_or(quarl::errors::New("did not end"));
  }
  bool NoLeftovers() {
    if (!fs::exists(out_)) return true;
    for (const auto& e : fs::recursive_directory_iterator(out_)) {
      if (e.path().string().find(".tmp") != std::string::npos) return false;
    }
    return true;
  }

  WebFake web_;
  runtime::FakeLoop loop_;
  runtime::IoThread io_;
  std::vector<OutboundHandler> nodes_;
  std::string out_;
};

TEST_F(DownloaderTest, TheDirectPathNeedsNoNodeAndMakesTheFolder) {
  RecordingApi api;
  nodes_ = {SocksNode(1, 9)};
  Downloader d = Make(api);
  EXPECT_FALSE(Run(d.download(web_.IpUrl("/files/file.bin"), out_ + "/new/dir/file.bin")));
  EXPECT_EQ(ReadText(out_ + "/new/dir/file.bin"), "CONTENT");
  EXPECT_TRUE(api.requests.empty());
  // Proxy first with no usable node: straight to the direct path.
  nodes_.clear();
  EXPECT_FALSE(Run(d.downloadProxyFirst(web_.IpUrl("/files/file.bin"), out_ + "/b.bin")));
  EXPECT_TRUE(api.requests.empty());
  EXPECT_EQ(ReadText(out_ + "/b.bin"), "CONTENT");
}

TEST_F(DownloaderTest, A404GoesToTheFiveFastestNodesAndAFailureLeavesNoFile) {
  RecordingApi api;
  for (int64_t id = 1; id <= 7; ++id) nodes_.push_back(SocksNode(id, 9));
  Downloader d = Make(api);
  fs::create_directories(out_);
  std::ofstream(out_ + "/kept.bin") << "OLD";
  quarl::Error err = Run(d.download(web_.IpUrl("/status/404"), out_ + "/kept.bin"));
  EXPECT_EQ(err.Message(), "all handlers failed");
  ASSERT_EQ(api.requests.size(), 1u);
  const auto& r = api.requests[0];
  ASSERT_EQ(r.handlers_size(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r.handlers(i).outbound().tag(), std::to_string(i + 1));
  EXPECT_EQ(r.dest(), out_ + "/kept.bin");
  EXPECT_EQ(ReadText(out_ + "/kept.bin"), "OLD");
  EXPECT_TRUE(NoLeftovers());
}

// Through the real API server: nodes past the fifth are never tried.
TEST_F(DownloaderTest, TheApiServerFetchesThroughTheNodesWhenTheDirectPathIsRefused) {
  Socks socks;
  if (std::string why = socks.Start(); !why.empty()) GTEST_SKIP() << why;
  char tmpl[] = "/tmp/kivo-dl-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  quarl_api::QuarlApiOptions o;
  o.so_path = KIVO_QUARL_SO;
  o.socket_path = dir + "/quarlapi.sock";
  o.support_dir = dir;
  o.debug_log_dir = dir;
  auto client = std::make_unique<quarl_api::QuarlApiClient>(loop_, o);
  ASSERT_FALSE(Run(client->init()));
  Downloader d = Make(*client);
  const uint16_t dead = quarl::testutil::FreePort();
  const std::string url = web_.IpUrl("/proxied/file.bin");

  // The sixth node works, the five before it do not.
  for (int64_t id = 1; id <= 5; ++id) nodes_.push_back(SocksNode(id, dead));
  nodes_.push_back(SocksNode(6, socks.Port()));
  EXPECT_TRUE(Run(d.download(url, out_ + "/via.bin")));
  EXPECT_FALSE(fs::exists(out_ + "/via.bin"));
  // The fifth works.
  nodes_[4] = SocksNode(5, socks.Port());
  quarl::Error via = Run(d.download(url, out_ + "/via.bin"));
  EXPECT_FALSE(via) << via.Message();
  EXPECT_EQ(ReadText(out_ + "/via.bin"), "CONTENT");
  EXPECT_TRUE(NoLeftovers());

  // quarl.so stops its last API server at exit after some of its own statics are gone; a fresh
  // server that has done no work ends cleanly.
  client = std::make_unique<quarl_api::QuarlApiClient>(loop_, o);
  Run(client->init());
  client.reset();
  loop_.RunUntilIdle();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::ui_common
