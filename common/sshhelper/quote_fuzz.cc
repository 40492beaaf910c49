// Any byte string, quoted, reads back as exactly one shell word equal to it.
#include "common/sshhelper/quote.h"
#include "common/sshhelper/testing/words.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  const std::string word = quarl::sshhelper::Quote(value);
  const auto words = quarl::sshhelper::testing::SplitWords(word);
  if (!words || words->size() != 1 || (*words)[0] != value) std::abort();
  // A quoted value never ends the words around it either.
  const auto line = quarl::sshhelper::testing::SplitWords("cat " + word + " -");
  if (!line || line->size() != 3 || (*line)[1] != value) std::abort();
  return 0;
}
