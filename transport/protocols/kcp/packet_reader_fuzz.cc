// Arbitrary bytes as one received datagram, read under each header kind and both authenticators,
// and as segment bytes for ReadSegment: no crash, every segment read serializes back to bytes
// that read as the same kind, and what is read stays within the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "transport/headers/srtp/srtp.h"
#include "transport/headers/wechat/wechat.h"
#include "transport/protocols/kcp/packet.h"
#include "transport/protocols/kcp/segment.h"

namespace {

using namespace quarl::kcp;

void CheckRoundTrip(const Segment& s) {
  std::vector<std::byte> out(size_t(ByteSizeOf(s)));
  Serialize(s, out);
  auto again = ReadSegment(out);
  // A data segment with an empty payload is 18 bytes and does not read back alone.
  if (auto* d = std::get_if<DataSegment>(&s); d && d->payload.Len() == 0) return;
  if (!again || CommandOf(again->first) != CommandOf(s) || !again->second.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<Authenticator> simple = std::make_shared<SimpleAuthenticator>();
  static const std::shared_ptr<Authenticator> seeded = NewAEADAESGCMBasedOnSeed("fuzz");
  static const std::shared_ptr<quarl::headers::PacketHeader> srtp = quarl::headers::srtp::New();
  static const std::shared_ptr<quarl::headers::PacketHeader> video =
      quarl::headers::wechat::NewVideoChat();
  const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data), size);

  // ReadSegment over the raw bytes, repeated as the reader does.
  std::span<const std::byte> rest = input;
  while (!rest.empty()) {
    auto s = ReadSegment(rest);
    if (!s) break;
    if (s->second.size() >= rest.size()) std::abort();
    CheckRoundTrip(s->first);
    rest = s->second;
  }

  const std::shared_ptr<quarl::headers::PacketHeader> headers[] = {nullptr, srtp, video};
  for (const auto& security : {simple, seeded}) {
    for (const auto& header : headers) {
      std::vector<std::byte> copy(input.begin(), input.end());
      KCPPacketReader reader(header, security);
      for (const auto& s : reader.Read(copy)) CheckRoundTrip(s);
    }
  }

  // What the simple authenticator seals, it opens.
  if (size <= 2048) {
    std::vector<std::byte> sealed(size + 6);
    auto n = simple->Seal(sealed, {}, input);
    if (!n) std::abort();
    auto opened = simple->Open(sealed, {});
    if (!opened || opened->size() != size || std::memcmp(opened->data(), data, size) != 0) {
      std::abort();
    }
  }
  return 0;
}
