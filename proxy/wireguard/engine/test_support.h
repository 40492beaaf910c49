#pragma once

// Shared by this package's tests: hex, the stored handshake vectors, and a random source that
// hands out scripted bytes first.

#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarl::wireguard::engine::test_support {

inline std::vector<uint8_t> Unhex(std::string_view hex) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::invalid_argument("bad hex in a test table");
  };
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
  return out;
}

inline std::string Hex(std::span<const uint8_t> b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// testdata/handshake_vectors.txt, written by testdata/handshake_vectors.py.
inline std::map<std::string, std::string> Vectors() {
  std::ifstream f("testdata/handshake_vectors.txt");
  if (!f) throw std::runtime_error("testdata/handshake_vectors.txt is missing");
  std::map<std::string, std::string> v;
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    v[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return v;
}

// Hands out the scripted bytes first, then a counter's bytes.
struct ScriptedRandom {
  std::deque<uint8_t> script;
  uint8_t next = 1;
  void Push(std::span<const uint8_t> b) { script.insert(script.end(), b.begin(), b.end()); }
  void operator()(std::span<uint8_t> out) {
    for (auto& b : out) {
      if (!script.empty()) {
        b = script.front();
        script.pop_front();
      } else {
        b = next++;
      }
    }
  }
};

}  // namespace quarl::wireguard::engine::test_support
