// Hostile metadata into the Mux.Cool frame reader: no crash, no read past the block, and the
// stream and in-memory readers agree.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/buf/buffer.h"
#include "common/mux/frame.h"
#include "common/testutil/stepped_reader.h"

namespace {

using namespace quarl;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = data[0] == 0 ? SIZE_MAX : data[0];
  data++;
  size--;
  mux::FrameMetadata a;
  Error stream_err;
  {
    boost::asio::io_context io;
    testutil::SteppedReader src(data, size, step);
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { stream_err = co_await a.Unmarshal(src); },
        boost::asio::detached);
    io.run();
  }
  mux::FrameMetadata b;
  auto n = b.UnmarshalBytes(std::as_bytes(std::span(data, size)));
  if (bool(n) != !stream_err) std::abort();
  if (!n) return 0;
  if (*n > size) std::abort();
  if (a.session_id != b.session_id || a.session_status != b.session_status ||
      a.option != b.option || !(a.target == b.target)) {
    std::abort();
  }
  // Whatever was read can be written again.
  buf::Buffer out = buf::Buffer::New();
  (void)b.WriteTo(out);
  return 0;
}
