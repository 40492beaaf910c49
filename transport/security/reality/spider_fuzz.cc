// Hostile page bodies for the crawl's link extraction and its path registry: nothing may crash,
// read out of bounds or grow past the bounds, and every link found is a piece of the body that
// starts with "/" or "h" and holds no quote or line end.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/security/reality/spider.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarl::reality;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto links = ExtractLinks(body);
  for (std::string_view l : links) {
    Check(!l.empty() && (l[0] == '/' || l[0] == 'h'));
    Check(l.find('"', 1) == std::string_view::npos && l.find('\n') == std::string_view::npos);
    Check(l.data() >= body.data() && l.data() + l.size() <= body.data() + body.size());
  }
  static SpiderPaths paths;
  SpiderLimits limits{.max_paths_per_site = 8, .max_sites = 4};
  std::string site = size > 0 ? std::string(1, char('a' + data[0] % 6)) : "a";
  std::string first = paths.Pick(site, "/", limits);
  std::string picked = paths.Learn(site, "https://" + site, links, first, limits);
  Check(paths.Paths(site).size() <= limits.max_paths_per_site);
  Check(picked.find('.') == std::string::npos);
  return 0;
}
