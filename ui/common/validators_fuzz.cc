// Feeds one input to the text parsers of the editors; isDomain is held to the pattern it replaces
// on short inputs, where the backtracking matcher stays fast.
#include "ui/common/utils.h"
#include "ui/common/validators.h"

#include "kivo/common/net/net.pb.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  using namespace corvane::common;
  if (auto hp = splitHostPort(text)) {
    if (hp->first.empty() || hp->second.empty()) std::abort();
  }
  if (auto ports = tryParsePorts(text)) {
    if (ports->empty()) std::abort();
    (void)portRangesToString(*ports);
  }
  (void)isValidHttpHttpsUrl(text);
  (void)isValidAddressPort(text);
  (void)isValidCidr(text);
  (void)decodeBase64(text);
  const size_t dot = text.find('|');
  if (dot != std::string::npos) {
    (void)versionNewerThan(text.substr(0, dot), text.substr(dot + 1));
  }
  if (size <= 12) {
    static const std::regex pattern(R"(^(?!\-)([a-zA-Z0-9\-]{1,63}\.?)+(?!\-)([a-zA-Z]{2,})$)");
    if (isDomain(text) != std::regex_match(text, pattern)) std::abort();
  } else {
    (void)isDomain(text);
  }
  return 0;
}
