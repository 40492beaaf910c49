#pragma once

// XTLS Vision: padded blocks around the first packets of the inner TLS handshake, the filter that
// learns whether the inner TLS is 1.3 with a suitable cipher, and the command that hands both
// directions over to a direct copy on the raw socket.
//
// A padded block: [user id(16), first block of a writer only] command(1) content length C(2)
// padding length P(2) content(C) zero padding(P). Commands: 0 continue, 1 end, 2 direct.
//
// One TrafficState per connection. The uplink task drives the VisionWriter, the downlink task the
// VisionReader; both run the filter, whose fields are guarded by one lock. The switch flags are
// atomics since one side sets what the other reads; the unpadding counters belong to the reader,
// `is_padding` to the writer.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/buf/io.h"
#include "common/context/context.h"

namespace quarl::vless {

enum class VisionCommand : uint8_t { kContinue = 0, kEnd = 1, kDirect = 2 };

class TrafficState {
 public:
  explicit TrafficState(const std::array<uint8_t, 16>& user_uuid) : user_uuid(user_uuid) {}

  const std::array<uint8_t, 16> user_uuid;

  // The filter's fields, under `filter_mu`.
  std::mutex filter_mu;
  int number_of_packet_to_filter = 8;
  bool is_tls12_or_above = false;
  bool is_tls = false;
  uint16_t cipher = 0;
  int32_t remaining_server_hello = -1;
  // Read by the other direction, so also atomic.
  std::atomic<bool> enable_xtls{false};

  // The reading side.
  bool within_padding_buffers = true;
  std::atomic<bool> reader_switch_to_direct_copy{false};
  int32_t remaining_command = -1;
  int32_t remaining_content = -1;
  int32_t remaining_padding = -1;
  int current_command = 0;

  // The writing side.
  bool is_padding = true;
  std::atomic<bool> writer_switch_to_direct_copy{false};

  // Copies of filter fields for the other side, taken under the lock.
  int NumberOfPacketToFilter();
  bool IsTLS();
  bool IsTLS12orAbove();
};

// Holder of the user id that only the first block of a writer carries.
using UserIdHolder = std::vector<uint8_t>;

// Content limit of one block: a fresh Buffer's 8132 bytes minus id and block header.
inline constexpr int32_t kMaxBlockPayload = 8111;

// One padded block around `content` (null for a padding-only block), which it consumes.
buf::Buffer XtlsPadding(buf::Buffer content, VisionCommand command, UserIdHolder& user_id,
                        bool long_padding);
// Strips the blocks of one received buffer, carrying a block's state across calls; a buffer
// without padded data comes back unchanged.
buf::Buffer XtlsUnpadding(buf::Buffer b, TrafficState& state);
// Looks at buffers for the inner TLS handshake.
void XtlsFilterTls(const buf::MultiBuffer& mb, TrafficState& state);
// Splits every buffer of 8111 bytes or more, again and again, until each piece can be padded.
buf::MultiBuffer ReshapeMultiBuffer(buf::MultiBuffer mb);

class VisionWriter final : public buf::Writer {
 public:
  VisionWriter(std::shared_ptr<buf::Writer> inner, std::shared_ptr<TrafficState> state,
               Context ctx);
  // A one-entry list holding a null buffer asks for one padding-only block.
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  boost::asio::awaitable<Error> CloseWrite() override { return inner_->CloseWrite(); }

 private:
  std::shared_ptr<buf::Writer> inner_;
  std::shared_ptr<TrafficState> state_;
  Context ctx_;
  UserIdHolder write_once_user_uuid_;
};

class VisionReader final : public buf::Reader {
 public:
  VisionReader(std::shared_ptr<buf::Reader> inner, std::shared_ptr<TrafficState> state, Context ctx)
      : inner_(std::move(inner)), state_(std::move(state)), ctx_(std::move(ctx)) {}
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;

 private:
  std::shared_ptr<buf::Reader> inner_;
  std::shared_ptr<TrafficState> state_;
  Context ctx_;
};

}  // namespace quarl::vless
