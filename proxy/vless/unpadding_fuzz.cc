// XtlsUnpadding over random splits: a stream of Vision blocks built from the input is cut at the
// points the input chooses; the reader must give back exactly the contents, however it is cut.
// Then the raw input itself goes through the reader, which must not crash or grow data.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/buf/buffer.h"
#include "proxy/vless/vision.h"

using namespace quarl;

namespace {

const std::array<uint8_t, 16> kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::string RunThrough(const std::string& wire, const std::vector<size_t>& cuts) {
  vless::TrafficState st(kId);
  std::string out;
  size_t at = 0;
  for (size_t i = 0; at < wire.size(); ++i) {
    size_t n = i < cuts.size() ? cuts[i] : wire.size() - at;
    if (i == 0) n = std::max<size_t>(n, 21);
    n = std::min(n, wire.size() - at);
    buf::Buffer b = buf::Buffer::NewForMinWritable(int32_t(n));
    b.Write(std::as_bytes(std::span(wire.data() + at, n)));
    buf::Buffer u = vless::XtlsUnpadding(std::move(b), st);
    out.append(reinterpret_cast<const char*>(u.Bytes().data()), size_t(u.Len()));
    at += n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Blocks: the first byte says how many contents; each takes a length byte and that many bytes.
  const size_t blocks = data[0] % 8 + 1;
  size_t pos = 1;
  std::string contents;
  std::string wire(reinterpret_cast<const char*>(kId.data()), 16);
  for (size_t k = 0; k < blocks && pos < size; ++k) {
    size_t c = std::min<size_t>(data[pos++] * 16, size > pos ? (size - pos) * 8 : 0);
    std::string content;
    for (size_t i = 0; i < c; ++i) content.push_back(char((i * 7 + k) & 0xff));
    const uint16_t p = uint16_t(data[pos - 1] * 3);
    const uint8_t cmd = k + 1 == blocks ? 1 : 0;
    wire.push_back(char(cmd));
    wire.push_back(char(c >> 8));
    wire.push_back(char(c & 0xff));
    wire.push_back(char(p >> 8));
    wire.push_back(char(p & 0xff));
    wire += content + std::string(p, '\0');
    contents += content;
    if (cmd == 1) break;
  }
  std::vector<size_t> cuts;
  for (size_t i = pos; i < size; ++i) cuts.push_back(size_t(data[i]) + 1);
  if (RunThrough(wire, cuts) != contents) std::abort();

  // Raw bytes as a hostile server sends them.
  std::string raw(reinterpret_cast<const char*>(data), size);
  if (size >= 16) std::memcpy(raw.data(), kId.data(), 16);
  if (RunThrough(raw, cuts).size() > raw.size()) std::abort();
  return 0;
}
