#pragma once

// The fixture corpus of node texts (share links, subscription bodies, Clash files, pages a
// provider answers with instead) in testdata/, for the tests, the fuzzers' seeds and the benchmark.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quarl::util::testing {

inline std::filesystem::path CorpusDir() {
  // Tests run in the package folder.
  return std::filesystem::path("testdata");
}

// Every input of the corpus (not the golden files), sorted by name.
inline std::vector<std::filesystem::path> CorpusInputs() {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(CorpusDir())) {
    std::string name = e.path().filename().string();
    if (name.ends_with(".golden.json")) continue;
    out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quarl::util::testing
