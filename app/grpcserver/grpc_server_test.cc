/*
 * Exercises the server from outside over real sockets: each test fills a config, builds a server
 * on the fixture's core and inspects the endpoint or the error. Both forms are covered, including
 * a path that is occupied, an unusable authority and a port in use. An Error converts to true when
 * it holds a failure, so ASSERT_FALSE on Start means success.
 */
#include "app/grpcserver/grpc_server.h"

#include "common/protocol/tls/cert/cert.h"
#include "common/task/task.h"
#include "common/testutil/ports.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace quarl::grpcserver {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// Only connects and sends nothing, so true means that something listens at the path, not that gRPC
// answers. The zeroed address keeps the copied path terminated.
bool Connects(const fs::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, p.c_str(), sizeof(sa.sun_path) - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  ::close(fd);
  return ok;
}

class GrpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_.Start();
    // mkdtemp replaces the trailing X characters in place, hence a writable string.
    std::string tmpl = ::testing::TempDir() + "/grpc_server_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    fs::remove_all(dir_);
    // Servers have to be closed before this, since Close waits for work it posts to the core.
    core_.Stop();
  }
  task::CoreContext core_{2};
  fs::path dir_;
};

TEST_F(GrpcServerTest, SocketFormServesUntilClosed) {
  kivo::grpc::GrpcConfig config;
  config.set_address((dir_ / "grpc.sock").string());
  // The TLS form would refuse this text, so a successful build shows that port 0 skips the check.
  config.set_client_cert("ignored without a port");
  auto s = NewGrpcServer(config, core_.Control());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE(fs::exists(dir_ / "grpc.sock"));  // building opens nothing
  ASSERT_FALSE((*s)->Start());
  EXPECT_TRUE(Connects(dir_ / "grpc.sock"));
  bool hook_ran = false;
  (*s)->AddStopHook([&] { hook_ran = true; });
  EXPECT_FALSE((*s)->Close());
  EXPECT_TRUE(hook_ran);
  // symlink_status does not follow links, so a dangling link left at the path would also be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "grpc.sock")));
  EXPECT_FALSE(Connects(dir_ / "grpc.sock"));
  EXPECT_FALSE((*s)->Close());  // a second close does nothing
}

TEST_F(GrpcServerTest, StartRefusesWhatIsNotASocket) {
  fs::create_directory(dir_ / "grpc.sock");
  kivo::grpc::GrpcConfig config;
  config.set_address((dir_ / "grpc.sock").string());
  auto s = NewGrpcServer(config, core_.Control());
  ASSERT_TRUE(s);
  Error err = (*s)->Start();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("failed to listen: "));
  EXPECT_FALSE((*s)->Close());
  // Neither the failed start nor the close may remove something the server did not create.
  EXPECT_TRUE(fs::is_directory(dir_ / "grpc.sock"));
}

TEST_F(GrpcServerTest, TlsFormNeedsAnAuthority) {
  struct Case {
    const char* name;
    std::string client_cert;
  } cases[] = {{"empty", ""}, {"no certificate in it", "-----BEGIN NOTHING-----\n"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    kivo::grpc::GrpcConfig config;
    config.set_address("127.0.0.1");
    // Any nonzero port selects the TLS form; the build fails before anything is bound.
    config.set_port(1);
    config.set_client_cert(tc.client_cert);
    auto s = NewGrpcServer(config, core_.Control());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "failed to parse CA certificate");
  }
}

TEST_F(GrpcServerTest, TlsFormListensOnTheGivenPort) {
  auto ca = cert::Generate(nullptr);
  ASSERT_TRUE(ca);
  uint16_t port = testutil::FreePort();
  ASSERT_NE(port, 0);
  kivo::grpc::GrpcConfig config;
  config.set_address("127.0.0.1");
  config.set_port(port);
  config.set_client_cert(ca->ToPEM().first);
  auto s = NewGrpcServer(config, core_.Control());
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_FALSE((*s)->Start());
  EXPECT_EQ((*s)->Port(), port);
  EXPECT_TRUE(testutil::TcpAccepts(port));
  EXPECT_FALSE((*s)->Close());

  // The port is taken now: a second server cannot listen there.
  auto again = NewGrpcServer(config, core_.Control());
  // Building succeeds for both servers because it opens nothing; the conflict shows only in Start.
  ASSERT_TRUE(again);
  auto blocker = NewGrpcServer(config, core_.Control());
  ASSERT_TRUE(blocker);
  ASSERT_FALSE((*blocker)->Start());
  // This relies on port sharing being switched off in the constructor. With it on, both servers
  // could bind the same port.
  Error err = (*again)->Start();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("failed to listen: "));
  (*blocker)->Close();
  (*again)->Close();
}

}  // namespace
}  // namespace quarl::grpcserver
