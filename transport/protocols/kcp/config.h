#pragma once

// The values a connection reads from its KcpConfig (0 in a field means its default), and the
// sizes derived from them in unsigned 32-bit arithmetic with truncating division.

#include <cstdint>

#include "common/errors/errors.h"
#include "kivo/transport/protocols/kcp/kcp.pb.h"

namespace quarl::kcp {

using KcpConfig = kivo::transport::protocols::kcp::KcpConfig;

inline constexpr uint32_t kDefaultMTU = 1350;
inline constexpr uint32_t kDefaultTTI = 50;
inline constexpr uint32_t kDefaultUplinkCapacity = 5;     // MiB/s
inline constexpr uint32_t kDefaultDownlinkCapacity = 20;  // MiB/s
inline constexpr uint32_t kDefaultWriteBuffer = 2 * 1024 * 1024;
// The largest segment payload whose data segment still fits a pooled buffer behind its headroom.
inline constexpr int64_t kMaxMss = 8114;

uint32_t GetMTUValue(const KcpConfig& c);
uint32_t GetTTIValue(const KcpConfig& c);
uint32_t GetUplinkCapacityValue(const KcpConfig& c);
uint32_t GetDownlinkCapacityValue(const KcpConfig& c);
uint32_t GetWriteBufferSize(const KcpConfig& c);
// At least 8 each.
uint32_t GetSendingInFlightSize(const KcpConfig& c);
uint32_t GetReceivingInFlightSize(const KcpConfig& c);
uint32_t GetSendingBufferSize(const KcpConfig& c);

// Refuses a TTI outside 1 to 1000 ms and an MTU whose segment payload (MTU minus the packet
// overhead minus the data segment's 18 bytes) would be 0 or less or above kMaxMss, naming the
// field. `packet_overhead` is that of the configured header and authenticator.
Error Validate(const KcpConfig& c, int32_t packet_overhead);

}  // namespace quarl::kcp
