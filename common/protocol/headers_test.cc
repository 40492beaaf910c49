#include "common/protocol/headers.h"

#include <gtest/gtest.h>

#include "common/os/os.h"

namespace quarl::protocol {
namespace {

namespace vmess = kivo::proxy::vmess;

TEST(RequestHeaderTest, CommandDecidesNetworkAndTransfer) {
  struct Case {
    uint8_t command;
    net::Network network;
    TransferType transfer;
  };
  const Case cases[] = {
      {1, net::Network::TCP, TransferType::kStream},
      {2, net::Network::UDP, TransferType::kPacket},
      // The multiplexed command carries UDP too, but inside one TCP stream.
      {3, net::Network::TCP, TransferType::kStream},
      {0, net::Network::TCP, TransferType::kStream},
      {0xff, net::Network::TCP, TransferType::kStream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.command));
    RequestHeader h;
    h.command = static_cast<RequestCommand>(c.command);
    h.address = net::ParseAddress("example.com");
    h.port = 8443;
    net::Destination d = h.Destination();
    EXPECT_EQ(d.network, c.network);
    EXPECT_EQ(d.address, net::ParseAddress("example.com"));
    EXPECT_EQ(d.port, net::Port(8443));
    EXPECT_EQ(TransferTypeOf(h.command), c.transfer);
  }
}

TEST(SecurityTypeTest, AutoFollowsTheProcessor) {
  struct Case {
    vmess::SecurityType in;
    vmess::SecurityType with_aes;
    vmess::SecurityType without_aes;
  };
  const Case cases[] = {
      {vmess::SecurityType_UNKNOWN, vmess::SecurityType_AES128_GCM,
       vmess::SecurityType_CHACHA20_POLY1305},
      {vmess::SecurityType_AUTO, vmess::SecurityType_AES128_GCM,
       vmess::SecurityType_CHACHA20_POLY1305},
      {vmess::SecurityType_LEGACY, vmess::SecurityType_LEGACY, vmess::SecurityType_LEGACY},
      {vmess::SecurityType_AES128_GCM, vmess::SecurityType_AES128_GCM,
       vmess::SecurityType_AES128_GCM},
      {vmess::SecurityType_CHACHA20_POLY1305, vmess::SecurityType_CHACHA20_POLY1305,
       vmess::SecurityType_CHACHA20_POLY1305},
      {vmess::SecurityType_NONE, vmess::SecurityType_NONE, vmess::SecurityType_NONE},
      {vmess::SecurityType_ZERO, vmess::SecurityType_ZERO, vmess::SecurityType_ZERO},
  };
  const bool hw = os::HasAESGCMHardwareSupport();
  for (const Case& c : cases) {
    SCOPED_TRACE(vmess::SecurityType_Name(c.in));
    EXPECT_EQ(GetSecurityType(c.in, true), c.with_aes);
    EXPECT_EQ(GetSecurityType(c.in, false), c.without_aes);
    EXPECT_EQ(GetSecurityType(c.in), hw ? c.with_aes : c.without_aes);
  }
}

}  // namespace
}  // namespace quarl::protocol
