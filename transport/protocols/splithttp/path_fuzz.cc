// Feeds request targets and Referers to the server's path split and padding check.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "transport/protocols/splithttp/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarl::splithttp;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first line is the request target, the rest (when present) the Referer.
  size_t nl = in.find('\n');
  std::string target(in.substr(0, nl));
  std::optional<std::string> referer;
  if (nl != std::string_view::npos) referer = std::string(in.substr(nl + 1));

  SplitHttpConfig cfg;
  cfg.set_path("/up?ed=2048");
  size_t pad = PaddingLength(referer ? &*referer : nullptr, target);
  if (pad > target.size() + (referer ? referer->size() : 0)) __builtin_trap();
  (void)PaddingValid(cfg, pad);

  auto url = ParseUrl(target);
  std::string path = url ? url->path : target;
  auto split = SplitSessionPath(path, GetNormalizedPath(cfg));
  if (split) {
    if (split->session.find('/') != std::string::npos) __builtin_trap();
    if (split->seq) {
      if (split->seq->find('/') != std::string::npos) __builtin_trap();
      auto n = ParseSeq(*split->seq);
      if (n && std::to_string(*n).size() > split->seq->size()) __builtin_trap();
    }
  }
  if (url) {
    // A parsed URL prints back to a URL that parses alike.
    auto again = ParseUrl(url->String());
    if (!again || again->path != url->path || again->query != url->query) __builtin_trap();
  }
  return 0;
}
