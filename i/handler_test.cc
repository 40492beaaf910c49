/*
 * Checks the search for an outbound that offers ICMP through chains of wrappers, and that a user
 * put into a context comes out again. The stub outbounds carry no traffic: their types and what
 * they unwrap to decide the result.
 */
#include "i/handler.h"

#include <gtest/gtest.h>

#include "i/user.h"

namespace quarl::i {
namespace {

class Plain : public virtual Outbound {
 public:
  explicit Plain(std::string tag) : tag_(std::move(tag)) {}
  boost::asio::awaitable<Error> HandleFlow(Context, net::Destination, StreamPtr) override {
    co_return Error();
  }
  boost::asio::awaitable<Error> HandlePacketConn(Context, net::Destination,
                                                 PacketStreamPtr) override {
    co_return Error();
  }
  const std::string& Tag() const override { return tag_; }

 private:
  std::string tag_;
};

// Outbound is a virtual base of both parents, so the object holds just one, and Plain's overrides
// also serve the ICMP side.
class Icmp final : public Plain, public ICMPOutbound {
 public:
  Icmp() : Plain("direct") {}
  boost::asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> OpenICMP(
      Context, net::Destination) override {
    co_return Err(errors::New("unused"));
  }
  // False on an outbound that must still be found: the search goes by type and does not ask this.
  bool SupportsICMP() const override { return false; }
};

class Wrapper final : public Plain, public OutboundUnwrapper {
 public:
  explicit Wrapper(OutboundPtr inner) : Plain("wrap"), inner_(std::move(inner)) {}
  OutboundPtr UnwrapOutbound() const override { return inner_; }
  // Public so that the test can point a wrapper at itself after construction.
  OutboundPtr inner_;
};

TEST(AsICMPOutbound, FindsThroughWrappersAndStopsOnLoops) {
  auto icmp = std::make_shared<Icmp>();
  EXPECT_EQ(AsICMPOutbound(icmp).get(), icmp.get());
  // SupportsICMP is the caller's business.
  auto wrapped = std::make_shared<Wrapper>(std::make_shared<Wrapper>(icmp));
  EXPECT_EQ(AsICMPOutbound(wrapped).get(), icmp.get());
  EXPECT_EQ(AsICMPOutbound(std::make_shared<Plain>("p")), nullptr);
  EXPECT_EQ(AsICMPOutbound(std::make_shared<Wrapper>(nullptr)), nullptr);
  auto self = std::make_shared<Wrapper>(nullptr);
  self->inner_ = self;  // unwraps to itself
  EXPECT_EQ(AsICMPOutbound(self), nullptr);
  // The self-reference is an owning cycle; cutting it lets the wrapper be destroyed.
  self->inner_.reset();
  EXPECT_EQ(AsICMPOutbound(nullptr), nullptr);
}

class TestUser final : public User {
 public:
  std::shared_ptr<std::atomic<uint64_t>> Counter() const override { return counter; }
  std::string Secret() const override { return "s"; }
  std::string Uid() const override { return "u"; }
  std::shared_ptr<std::atomic<uint64_t>> counter = std::make_shared<std::atomic<uint64_t>>(0);
};

TEST(UserContext, RoundTrip) {
  auto u = std::make_shared<const TestUser>();
  // A context that was given no user yields null.
  EXPECT_EQ(UserFromContext(Context()), nullptr);
  auto got = UserFromContext(ContextWithUser(Context(), u));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Uid(), "u");
}

}  // namespace
}  // namespace quarl::i
