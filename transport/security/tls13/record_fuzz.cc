// The record layer reading hostile records: plain ones, protected ones that do not open, and
// protected ones that open to hostile inner contents (any content type, padding, length).
// Input: a mode byte, a chunk-size byte, then the bytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "transport/security/tls13/record.h"

namespace {

using quarl::tls13::RecordLayer;

void Feed(RecordLayer& rl, const std::string& wire, size_t chunk) {
  for (size_t off = 0; off < wire.size(); off += chunk) {
    size_t n = std::min(chunk, wire.size() - off);
    quarl::buf::Buffer b = quarl::buf::Buffer::NewForMinWritable(int32_t(n));
    b.Write({reinterpret_cast<const std::byte*>(wire.data() + off), n});
    rl.Append(std::move(b));
    while (true) {
      auto r = rl.Next();
      if (!r) return;
      if (!*r) break;
    }
  }
  rl.TakeRaw();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int mode = data[0] % 3;
  size_t chunk = size_t(data[1]) * 64 + 1;
  std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto& suite = *quarl::tls13::SuiteById(data[0] & 0x80 ? 0x1303 : 0x1301);
  std::string secret(32, 'k');
  RecordLayer rl;
  if (mode == 0) {
    Feed(rl, bytes, chunk);
    return 0;
  }
  if (rl.SetReadSecret(suite, secret)) return 0;
  if (mode == 1) {
    Feed(rl, bytes, chunk);
    return 0;
  }
  // Segments of [type, length, bytes] sealed with the reader's key.
  RecordLayer writer;
  if (writer.SetWriteSecret(suite, secret)) return 0;
  quarl::buf::MultiBuffer out;
  size_t i = 0;
  while (i + 2 <= bytes.size()) {
    uint8_t type = uint8_t(bytes[i]);
    size_t len = std::min(size_t(uint8_t(bytes[i + 1])) * 80, bytes.size() - i - 2);
    writer.SealBytes(type, std::string_view(bytes).substr(i + 2, len), out);
    i += 2 + len;
  }
  std::string wire(size_t(out.Len()), '\0');
  out.Copy({reinterpret_cast<std::byte*>(wire.data()), wire.size()});
  Feed(rl, wire, chunk);
  return 0;
}
