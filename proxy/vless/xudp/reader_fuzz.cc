// Hostile XUDP frames into both reader forms: no crash, no leak, bounded work.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/buf/buffer.h"
#include "common/testutil/stepped_reader.h"
#include "proxy/vless/xudp/xudp.h"

namespace {

using namespace quarl;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = (data[0] >> 1) == 0 ? SIZE_MAX : (data[0] >> 1);
  const bool packets = data[0] & 1;
  const int64_t live = buf::LiveCount();
  {
    boost::asio::io_context io;
    xudp::PacketReader r(std::make_shared<testutil::SteppedReader>(data + 1, size - 1, step));
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          for (size_t i = 0; i <= size; ++i) {
            if (packets) {
              auto p = co_await r.ReadPacket();
              if (!p) break;
              if (!p->source.IsValid()) std::abort();
            } else {
              auto mb = co_await r.ReadMultiBuffer();
              if (!mb) break;
              if (mb->Len() == 0) std::abort();
            }
          }
        },
        boost::asio::detached);
    io.run();
  }
  if (buf::LiveCount() != live) std::abort();
  return 0;
}
