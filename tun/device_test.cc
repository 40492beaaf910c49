// The TUN device against a real kernel, in a namespace the test makes: packets the kernel routes
// into the interface are read whole, and packets written into it reach the kernel's stack.

#include "tun/device.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "common/gtcpip/gtcpip.h"
#include "common/log/log.h"
#include "common/testutil/buffers.h"
#include "common/testutil/netns.h"
#include "tun/replies.h"

namespace quarl::tun {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An io_context served by one thread inside the namespace.
class NsIo {
 public:
  explicit NsIo(const testutil::Netns& ns) : work_(io_.get_executor()) {
    auto t = ns.StartThread([this] { io_.run(); });
    if (t) thread_ = std::move(*t);
  }
  ~NsIo() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  task::Executor Executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVO_SKIP_WITHOUT_NETNS();
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    auto ns = testutil::Netns::Create("tundev");
    ASSERT_TRUE(ns) << ns.error().Message();
    ns_ = std::move(*ns);
    io_.emplace(*ns_);
  }
  // The device's descriptor belongs to the loop, so the device goes first. A close finishes on the
  // loop, holding the device: the loop runs what the closes posted before it stops.
  void TearDown() override {
    if (dev_) dev_->Close();
    dev_.reset();
    if (io_) {
      auto drained = asio::post(io_->Executor(), asio::use_future);
      EXPECT_EQ(drained.wait_for(10s), std::future_status::ready);
    }
    io_.reset();
  }

  Result<std::shared_ptr<TunDevice>> Open(const std::string& name) {
    Result<std::shared_ptr<TunDevice>> r = tl::unexpected(errors::New("not run"));
    EXPECT_TRUE(ns_->Run([&] { r = NewTun(name, io_->Executor()); }));
    return r;
  }

  Result<buf::Buffer> Read() {
    auto f = asio::co_spawn(io_->Executor(), dev_->ReadPacket(), asio::use_future);
    if (f.wait_for(10s) != std::future_status::ready) {
      return tl::unexpected(errors::New("no packet within 10 s"));
    }
    return f.get();
  }

  std::unique_ptr<testutil::Netns> ns_;
  std::optional<NsIo> io_;
  std::shared_ptr<TunDevice> dev_;
};

TEST_F(DeviceTest, ReadsWhatTheKernelRoutesAndWritesIntoTheKernel) {
  auto d = Open("kvtun0");
  ASSERT_TRUE(d) << d.error().Message();
  dev_ = *d;
  EXPECT_EQ(dev_->Name(), "kvtun0");
  EXPECT_FALSE(dev_->Start());
  ASSERT_TRUE(ns_->AddAddress("kvtun0", "172.19.0.1/30"));
  ASSERT_TRUE(ns_->LinkUp("kvtun0"));

  // A datagram to the peer address leaves through the TUN.
  ASSERT_TRUE(ns_->Run([] {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9999);
    ::inet_pton(AF_INET, "172.19.0.2", &to.sin_addr);
    ::sendto(s, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    ::close(s);
  }));
  // Router solicitations and the like may come first: read until the datagram.
  bool seen = false;
  for (int i = 0; i < 20 && !seen; ++i) {
    auto p = Read();
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->Start(), buf::kHeadroom) << "read behind the headroom";
    auto bytes = p->Bytes();
    gtcpip::Bytes b(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
    auto v = gtcpip::NewIPPacket(b);
    if (!v || v->Is6() || v->TransportProtocol() != gtcpip::kProtocolUDP) continue;
    EXPECT_EQ(v->DestinationAddress().String(), "172.19.0.2");
    EXPECT_EQ(v->PayloadLength(), 13u);
    seen = true;
  }
  ASSERT_TRUE(seen);

  // An echo request written into the TUN from the peer is answered by the kernel, out of the TUN.
  std::vector<uint8_t> msg = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
  auto req = BuildICMPReplyPacket(net::ParseIPFromString("172.19.0.2"),
                                  net::ParseIPFromString("172.19.0.1"), msg);
  ASSERT_TRUE(req);
  ASSERT_FALSE(dev_->WritePacket(std::move(*req)));
  bool answered = false;
  for (int i = 0; i < 20 && !answered; ++i) {
    auto p = Read();
    ASSERT_TRUE(p) << p.error().Message();
    auto bytes = p->Bytes();
    gtcpip::Bytes b(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
    auto v = gtcpip::NewIPPacket(b);
    if (!v || v->Is6() || v->TransportProtocol() != gtcpip::kProtocolICMP) continue;
    EXPECT_EQ(v->Payload()[0], 0) << "echo reply";
    EXPECT_EQ(v->DestinationAddress().String(), "172.19.0.2");
    answered = true;
  }
  EXPECT_TRUE(answered);
}

TEST_F(DeviceTest, CloseEndsAWaitingReadAndLaterWritesFail) {
  auto d = Open("kvtun1");
  ASSERT_TRUE(d) << d.error().Message();
  dev_ = *d;
  auto f = asio::co_spawn(io_->Executor(), dev_->ReadPacket(), asio::use_future);
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(dev_->Close());
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  EXPECT_TRUE(dev_->WritePacket(buf::Buffer::New()));
  EXPECT_FALSE(dev_->Close()) << "a second close is no error";
}

// The read runs on another thread than the device's, so its wait may start while Close
// closes the waiting descriptor: every read must still end, with an error.
TEST_F(DeviceTest, CloseRacingTheStartOfAWaitAlwaysEndsTheRead) {
  asio::io_context other;
  auto work = asio::make_work_guard(other);
  std::thread reader([&] { other.run(); });
  for (int i = 0; i < 20; ++i) {
    auto d = Open("kvrace" + std::to_string(i));
    if (!d) {
      ADD_FAILURE() << d.error().Message();
      break;
    }
    auto f = asio::co_spawn(other.get_executor(), (*d)->ReadPacket(), asio::use_future);
    if (i % 2) std::this_thread::yield();
    EXPECT_FALSE((*d)->Close());
    if (f.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the read of round " << i << " never ended";
      break;
    }
    EXPECT_FALSE(f.get());
  }
  // A wait completes on the device's loop, which hands the read back to this context and lets go
  // of its hold on it only after that: the loop must be done with the last wait before this
  // context goes.
  auto drained = asio::post(io_->Executor(), asio::use_future);
  EXPECT_EQ(drained.wait_for(10s), std::future_status::ready);
  work.reset();
  other.stop();
  reader.join();
}

TEST_F(DeviceTest, LongNameIsCutTo15BytesWithAWarning) {
  log::Capture logs(log::Level::kWarn);
  auto d = Open("kvtun-a-very-long-name");
  ASSERT_TRUE(d) << d.error().Message();
  dev_ = *d;
  EXPECT_EQ(dev_->Name(), "kvtun-a-very-lo");
  auto lines = logs.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("cut"), std::string::npos) << lines[0];
}

TEST_F(DeviceTest, BusyInterfaceFailsWithTheSystemError) {
  auto d = Open("kvtun2");
  ASSERT_TRUE(d) << d.error().Message();
  dev_ = *d;
  auto again = Open("kvtun2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "Device or resource busy");
}

TEST(DeviceWithInfo, PassesThroughAndKeepsTheServersInOrder) {
  auto dev = NewTunDeviceWithInfo(
      nullptr, net::ParseIPFromString("172.19.0.1"), {},
      {net::ParseIPFromString("172.19.0.2"), net::ParseIPFromString("172.19.0.3"),
       net::ParseIPFromString("fdfe::2")});
  EXPECT_EQ(dev->IP4().String(), "172.19.0.1");
  EXPECT_FALSE(dev->IP6());
  ASSERT_EQ(dev->DnsServers().size(), 3u);
  EXPECT_EQ(dev->DnsServers()[0].String(), "172.19.0.2");
  EXPECT_EQ(dev->DnsServers()[2].String(), "[fdfe::2]");
}

}  // namespace
}  // namespace quarl::tun
