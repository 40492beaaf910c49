// The Retry-token opener fed arbitrary tokens and addresses: it must refuse everything it did not
// seal itself (no crash, no out-of-bounds read), and what it seals it must open again.
// Input: one byte of address length, the address, the token.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/quic/endpoint/retry_token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarl;
  using namespace quarl::quic;
  if (size < 1) return 0;
  clock::ManualTime time;
  std::array<uint8_t, 32> key{};
  key.fill(0x11);
  size_t alen = std::min<size_t>(data[0], size - 1);
  std::string address(reinterpret_cast<const char*>(data + 1), alen);
  wire::Bytes token(data + 1 + alen, size - 1 - alen);
  auto opened =
      endpoint::OpenRetryToken(key, address, token, clock::Now(), std::chrono::seconds(10));
  (void)opened;
  // Round trip with ids cut from the input.
  endpoint::RetryToken t;
  t.original_dcid = wire::ConnectionId(token.first(std::min<size_t>(token.size(), 20)));
  t.retry_scid = wire::ConnectionId(token.first(std::min<size_t>(token.size(), 8)));
  std::string sealed =
      endpoint::SealRetryToken(key, address, t, clock::Now(), [](std::span<uint8_t> out) {
        for (auto& b : out) b = 7;
      });
  auto back = endpoint::OpenRetryToken(
      key, address, wire::Bytes(reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size()),
      clock::Now(), std::chrono::seconds(10));
  if (!back || !(back->original_dcid == t.original_dcid) || !(back->retry_scid == t.retry_scid)) {
    std::abort();
  }
  return 0;
}
