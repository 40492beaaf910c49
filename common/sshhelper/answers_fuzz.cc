// What a server prints, read by every reader of this package: none may crash, and each keeps its
// promise on any text.
#include "common/sshhelper/answers.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarl::sshhelper;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (RootAnswer(text) && TrimSpace(text) != "0") std::abort();
  (void)YesAnswer(text);
  (void)FoundAnswer(text);
  (void)BbrAnswer(text);
  (void)TypeFoundAnswer(true, text);
  (void)NftRulesetLooksManagedByIptablesNft(text);
  if (!ListingHasPort(text + "\n80/tcp", 80, "tcp")) std::abort();
  (void)ListingHasPort(text, 8080, "udp");
  if (auto chain = NftInputChain(text); chain && chain->empty()) std::abort();
  if (MemoryMiB(text) < 0) std::abort();
  const std::string parent = RemoveLastPathSegment(text);
  if (parent.size() > text.size() || text.compare(0, parent.size(), parent) != 0) std::abort();
  if (auto hp = SplitHostPort(text); hp && (hp->port == 0 || hp->host.empty())) std::abort();
  return 0;
}
