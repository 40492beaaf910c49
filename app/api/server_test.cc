// The server's frame in process: listeners, the certificate beside the socket, the client pin, and
// Stop with calls still running.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/api/api.h"
#include "common/buf/io.h"
#include "common/protocol/tls/cert/cert.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "i/handler.h"
#include "kivo/api/api.grpc.pb.h"
#include "transport/test_fakes.h"

namespace quarl::api {
namespace {

using namespace std::chrono_literals;
namespace pb = kivo::api;

struct Identity {
  std::string cert_pem;
  std::string key_pem;
};

Identity NewIdentity() {
  auto now = std::chrono::system_clock::now();
  auto c = cert::Generate(nullptr, {cert::NotBefore(now - 1h), cert::NotAfter(now + 1h)});
  EXPECT_TRUE(c);
  auto [cert, key] = c->ToPEM();
  return {cert, key};
}

std::unique_ptr<pb::Api::Stub> Client(const std::string& target, const std::string& server_pem,
                                      const Identity& id) {
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = server_pem;
  o.pem_private_key = id.key_pem;
  o.pem_cert_chain = id.cert_pem;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("quarlapi");
  return pb::Api::NewStub(grpc::CreateCustomChannel(target, grpc::SslCredentials(o), args));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ApiServer : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::path(testing::TempDir()) /
             ("api_server_" + std::to_string(::getpid()) + "_" +
              testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    sock = (folder / "quarlapi.sock").string();
    config.set_listen_addr(sock);
    config.set_client_cert(me.cert_pem);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  Identity me = NewIdentity();
  std::filesystem::path folder;
  std::string sock;
  pb::ApiServerConfig config;
};

TEST_F(ApiServer, WithoutAClientCertificateNothingStarts) {
  config.clear_client_cert();
  auto api = StartApiServer(config);
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().Message(), "failed to parse CA certificate");
  EXPECT_FALSE(std::filesystem::exists(sock));
  EXPECT_FALSE(std::filesystem::exists(sock + ".crt"));
}

TEST_F(ApiServer, AStaleFileAtTheSocketPathIsReplaced) {
  std::ofstream(sock) << "left over";
  auto api = StartApiServer(config);
  ASSERT_TRUE(api) << api.error().Message();
  EXPECT_TRUE(std::filesystem::is_socket(sock));
  EXPECT_EQ(ReadFile(sock + ".crt"), (*api)->CertificatePem());
  struct stat st {};
  ASSERT_EQ(::stat((sock + ".crt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto stub = Client("unix:" + sock, (*api)->CertificatePem(), me);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  pb::Receipt out;
  auto status = stub->UpdateTmStatus(&ctx, pb::UpdateTmStatusRequest(), &out);
  EXPECT_TRUE(status.ok()) << status.error_message();
  (*api)->Stop();
  EXPECT_FALSE(std::filesystem::exists(sock));
  EXPECT_FALSE(std::filesystem::exists(sock + ".crt"));
}

TEST_F(ApiServer, ALoopbackAddressListensOnTcpWithTheSameTls) {
  config.set_listen_addr("127.0.0.1:0");
  auto api = StartApiServer(config);
  ASSERT_TRUE(api) << api.error().Message();
  ASSERT_GT((*api)->Port(), 0);
  EXPECT_TRUE((*api)->CertificatePath().empty());
  const std::string target = "127.0.0.1:" + std::to_string((*api)->Port());
  struct Case {
    const char* name;
    Identity id;
    bool ok;
  } cases[] = {
      {"the pinned certificate", me, true},
      {"another certificate", NewIdentity(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stub = Client(target, (*api)->CertificatePem(), c.id);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    pb::Receipt out;
    auto status = stub->UpdateTmStatus(&ctx, pb::UpdateTmStatusRequest(), &out);
    EXPECT_EQ(status.ok(), c.ok) << status.error_message();
    if (!c.ok) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    }
  }
}

TEST_F(ApiServer, BindingModeAnswersFromTheMonitorItWasGiven) {
  config.set_bind_to_default_nic(true);
  auto mon = std::make_shared<transport::testing::FakeTracker>();
  auto api = StartApiServer(config, {WithMonitor(mon)});
  ASSERT_TRUE(api) << api.error().Message();
  auto stub = Client("unix:" + sock, (*api)->CertificatePem(), me);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  pb::DefaultNICHasGlobalV6Response out;
  auto status = stub->DefaultNICHasGlobalV6(&ctx, pb::DefaultNICHasGlobalV6Request(), &out);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_FALSE(out.has_global_v6());
}

// A node that takes the request and never answers, until the call's context ends.
class SilentNode final : public i::Outbound {
 public:
  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination,
                                           i::StreamPtr rw) override {
    (void)co_await rw->ReadMultiBuffer();
    ++flows;
    co_await ctx.Wait();
    ++ended;
    co_return ctx.Err();
  }
  boost::asio::awaitable<Error> HandlePacketConn(Context, net::Destination,
                                                 i::PacketStreamPtr) override {
    co_return errors::New("no packets");
  }
  const std::string& Tag() const override { return tag_; }
  std::atomic<int> flows{0};
  std::atomic<int> ended{0};

 private:
  std::string tag_ = "silent";
};

TEST_F(ApiServer, StopCancelsRunningCallsAndWaitsForThem) {
  auto node = std::make_shared<SilentNode>();
  HandlerBuilder build = [node](const kivo::outbound::HandlerConfig&) {
    return Result<std::shared_ptr<i::Outbound>>(node);
  };
  auto api = StartApiServer(config, {WithHandlerBuilder(build)});
  ASSERT_TRUE(api) << api.error().Message();
  auto stub = Client("unix:" + sock, (*api)->CertificatePem(), me);
  pb::HandlerUsableRequest req;
  req.mutable_handler()->mutable_outbound()->set_address("192.0.2.1");
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  auto call = std::async(std::launch::async, [&] {
    pb::HandlerUsableResponse out;
    return stub->HandlerUsable(&ctx, req, &out);
  });
  ASSERT_TRUE(testutil::Eventually([&] { return node->flows == 1; }));
  auto start = std::chrono::steady_clock::now();
  (*api)->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "Stop waited for the node's time-out";
  // The body has ended: nothing of the record is touched after this.
  EXPECT_EQ(node->ended, 1);
  auto status = call.get();
  EXPECT_FALSE(status.ok());
  api->reset();
}

}  // namespace
}  // namespace quarl::api
