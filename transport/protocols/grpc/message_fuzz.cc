// Arbitrary bytes as the body of a gRPC call: the message reader, fed in chunks of a size the
// first byte chooses, with a small and the real limit, and both tunnel message decoders on every
// message it gives. Nothing crashes; no message exceeds the limit; decoded data lies inside its
// message; a Hunk framed from the message's bytes reads back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "transport/protocols/grpc/message.h"

namespace {

namespace g = quarl::grpctransport;

bool Inside(std::span<std::byte> part, std::span<std::byte> whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void Check(const g::Message& m, uint32_t max) {
  if (m.bytes.size() > max) std::abort();
  auto h = g::ParseHunk(m.bytes);
  if (h && !Inside(*h, m.bytes)) std::abort();
  auto mh = g::ParseMultiHunk(m.bytes);
  if (mh) {
    for (auto item : *mh) {
      if (!Inside(item, m.bytes)) std::abort();
    }
  }
  if (h.has_value() != mh.has_value()) std::abort();
  // Round trip of the raw bytes as a Hunk.
  quarl::buf::MultiBuffer framed = g::FrameHunkCopy(m.bytes);
  g::MessageParser back;
  for (auto& b : framed) {
    auto rest = b.Bytes();
    while (!rest.empty()) {
      auto n = back.Feed(rest);
      if (!n) std::abort();
      rest = rest.subspan(*n);
    }
  }
  auto again = back.Take();
  if (m.bytes.empty()) {
    if (again) std::abort();
    return;
  }
  if (!again) std::abort();
  auto data = g::ParseHunk(again->bytes);
  if (!data || data->size() != m.bytes.size() ||
      std::memcmp(data->data(), m.bytes.data(), m.bytes.size()) != 0) {
    std::abort();
  }
}

void Run(std::span<const std::byte> input, size_t chunk, uint32_t max) {
  g::MessageParser p(max);
  while (!input.empty()) {
    auto n = p.Feed(input.first(std::min(chunk, input.size())));
    if (!n) {
      // Once failed it stays failed.
      if (p.Feed(input).has_value()) std::abort();
      return;
    }
    input = input.subspan(*n);
    while (auto m = p.Take()) Check(*m, max);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto input = std::as_bytes(std::span(data + 1, size - 1));
  const size_t chunk = data[0] % 32 + 1;
  Run(input, chunk, 1024);
  Run(input, chunk * 997, g::kMaxMessageBytes);
  return 0;
}
