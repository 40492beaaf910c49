// Hostile padding scheme texts, as a server may send them. Parsing may refuse, never crash; a
// scheme that parses gives sizes within 0 to 65535 or check marks for every write below its stop,
// and the client's authentication message of any such scheme is well formed.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxy/anytls/client.h"
#include "proxy/anytls/padding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarl::anytls;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto scheme = PaddingScheme::Parse(text);
  if (!scheme) return 0;
  const uint32_t stop = (*scheme)->Stop();
  for (uint32_t p = 0; p < std::min<uint32_t>(stop, 64); ++p) {
    for (int32_t s : (*scheme)->Sizes(p)) {
      if (s != kCheckMark && (s < 0 || s > kMaxPaddingSize)) std::abort();
    }
  }
  if ((*scheme)->Md5().size() != 32) std::abort();
  Secret secret{};
  quarl::buf::Buffer auth = AuthenticationMessage(secret, **scheme);
  const auto b = auth.Bytes();
  if (b.size() < 34) std::abort();
  const size_t n = (size_t(b[32]) << 8) | size_t(b[33]);
  if (b.size() != 34 + n) std::abort();
  auth.Release();
  return 0;
}
