// The header reader on arbitrary bytes, cut into reads of every size: both forms must agree, never
// read past what the header announces, and a name they accept must clean to a base name or be
// refused.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/filetransfer/filetransfer.h"
#include "common/testutil/stepped_reader.h"

namespace ft = quarl::filetransfer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = data[0] % 16 + 1;
  data += 1;
  size -= 1;
  size_t used = 0;
  auto bytes = ft::DecodeHeaderBytes(std::as_bytes(std::span(data, size)), &used);
  quarl::testutil::SteppedReader r(data, size, step);
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, ft::DecodeHeader(r), boost::asio::use_future);
  io.run();
  auto streamed = f.get();
  if (bool(bytes) != bool(streamed)) std::abort();
  if (!bytes) {
    if (bytes.error().Message() != streamed.error().Message()) std::abort();
    return 0;
  }
  if (bytes->name != streamed->name || bytes->size != streamed->size) std::abort();
  if (used != r.Pos() || used != bytes->name.size() + 15) std::abort();
  if (auto clean = ft::SanitizeFilename(bytes->name)) {
    if (clean->empty() || clean->find('/') != std::string::npos || *clean == "." ||
        *clean == "..") {
      std::abort();
    }
  }
  // What the receiver stores under is a plain visible name.
  if (auto kept = ft::ReceivedFilename(bytes->name)) {
    if (kept->empty() || kept->front() == '.' ||
        kept->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos ||
        kept->find("..") != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
