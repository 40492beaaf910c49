// Hostile server bytes into the VLESS response header and addons reader and the UDP length packet
// reader: no crash, no leak, every failure an error value.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/buf/buffer.h"
#include "common/testutil/stepped_reader.h"
#include "proxy/vless/encoding.h"

namespace {

using namespace quarl;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = data[0] == 0 ? SIZE_MAX : data[0];
  const int64_t live = buf::LiveCount();
  {
    boost::asio::io_context io;
    auto src = std::make_shared<testutil::SteppedReader>(data + 1, size - 1, step);
    protocol::RequestHeader h;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto addons = co_await vless::DecodeResponseHeader(*src, h);
          if (!addons) co_return;
          vless::LengthPacketReader packets(src);
          for (int i = 0; i < 64; ++i) {
            auto mb = co_await packets.ReadMultiBuffer();
            if (!mb) break;
            for (auto& b : *mb) {
              if (b.Len() > buf::kWritable) std::abort();
            }
          }
        },
        boost::asio::detached);
    io.run();
  }
  if (buf::LiveCount() != live) std::abort();
  return 0;
}
