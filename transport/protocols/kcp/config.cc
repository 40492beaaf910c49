#include "transport/protocols/kcp/config.h"

#include <fmt/format.h>

#include "transport/protocols/kcp/segment.h"

namespace quarl::kcp {

uint32_t GetMTUValue(const KcpConfig& c) { return c.mtu() == 0 ? kDefaultMTU : c.mtu(); }
uint32_t GetTTIValue(const KcpConfig& c) { return c.tti() == 0 ? kDefaultTTI : c.tti(); }
uint32_t GetUplinkCapacityValue(const KcpConfig& c) {
  return c.uplink_capacity() == 0 ? kDefaultUplinkCapacity : c.uplink_capacity();
}
uint32_t GetDownlinkCapacityValue(const KcpConfig& c) {
  return c.downlink_capacity() == 0 ? kDefaultDownlinkCapacity : c.downlink_capacity();
}
uint32_t GetWriteBufferSize(const KcpConfig& c) {
  return c.write_buffer() == 0 ? kDefaultWriteBuffer : c.write_buffer();
}

namespace {
uint32_t InFlight(uint32_t capacity, const KcpConfig& c) {
  const uint32_t per_tti = 1000 / GetTTIValue(c);
  uint32_t size = per_tti == 0 ? 0 : capacity * 1048576u / GetMTUValue(c) / per_tti;
  return size < 8 ? 8 : size;
}
}  // namespace

uint32_t GetSendingInFlightSize(const KcpConfig& c) {
  return InFlight(GetUplinkCapacityValue(c), c);
}
uint32_t GetReceivingInFlightSize(const KcpConfig& c) {
  return InFlight(GetDownlinkCapacityValue(c), c);
}
uint32_t GetSendingBufferSize(const KcpConfig& c) { return GetWriteBufferSize(c) / GetMTUValue(c); }

Error Validate(const KcpConfig& c, int32_t packet_overhead) {
  const uint32_t tti = GetTTIValue(c);
  if (tti < 1 || tti > 1000) {
    return errors::New(fmt::format("invalid mKCP tti {}: it must be between 1 and 1000 ms", tti));
  }
  const int64_t mss = int64_t(GetMTUValue(c)) - packet_overhead - kDataSegmentOverhead;
  if (mss <= 0 || mss > kMaxMss) {
    return errors::New(
        fmt::format("invalid mKCP mtu {}: its segment payload would be {} bytes (1 to {})",
                    GetMTUValue(c), mss, kMaxMss));
  }
  return {};
}

}  // namespace quarl::kcp
