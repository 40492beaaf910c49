// While the libFuzzer targets need a clang build, a fixed-seed run of corpus mutations (bytes
// flipped, dropped, doubled, texts spliced) holds the same promises in every test run: a result
// or an error, no node without a usable port, and every node that has a link reads back from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <random>

#include "app/util/decode/corpus.h"
#include "app/util/decode/decode.h"
#include "app/util/sub/sub.h"
#include "app/util/uri/uri.h"

namespace quarl::util {
namespace {

std::string Mutate(std::string s, const std::vector<std::string>& pool, std::mt19937& rng) {
  int edits = 1 + int(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    size_t at = s.empty() ? 0 : rng() % s.size();
    switch (rng() % 5) {
      case 0:
        if (!s.empty()) s[at] = static_cast<char>(rng());
        break;
      case 1:
        if (!s.empty()) s.erase(at, 1 + rng() % 8);
        break;
      case 2:
        s.insert(at, 1, "\n:@[]%?#,-=/{}\"' \t"[rng() % 18]);
        break;
      case 3: {
        const std::string& other = pool[rng() % pool.size()];
        size_t from = other.empty() ? 0 : rng() % other.size();
        s.insert(at, other.substr(from, 1 + rng() % 40));
        break;
      }
      default:
        if (!s.empty()) s.insert(at, s.substr(at, 1 + rng() % 16));
    }
  }
  return s;
}

TEST(Mutation, CorpusVariantsKeepThePromises) {
  std::vector<std::string> pool;
  for (const auto& in : testing::CorpusInputs()) {
    std::string text = testing::ReadFile(in);
    // Single lines too, so that most mutations hit one link rather than a long body.
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (end - start > 8 && end - start < 2000) pool.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    pool.push_back(std::move(text));
  }
  // KIVO_MUTATION_SEED and KIVO_MUTATION_ROUNDS run other and longer series by hand.
  const char* seed = std::getenv("KIVO_MUTATION_SEED");
  const char* rounds = std::getenv("KIVO_MUTATION_ROUNDS");
  std::mt19937 rng(seed ? std::strtoul(seed, nullptr, 10) : 20261218);
  const long n = rounds ? std::strtol(rounds, nullptr, 10) : 20000;
  int nodes = 0;
  for (long i = 0; i < n; ++i) {
    std::string text = Mutate(pool[rng() % pool.size()], pool, rng);
    auto r = Decode(
        text, i % 3 == 0 ? sub::common::ExtraQuery{{"fp", "chrome"}} : sub::common::ExtraQuery{});
    if (!r) continue;
    for (const auto& c : r->Configs) {
      ++nodes;
      for (const auto& p : c.ports()) {
        ASSERT_TRUE(p.from() >= 1 && p.to() <= 65535 && p.from() <= p.to()) << text;
      }
      ASSERT_LE(c.port(), 65535u) << text;
      auto link = uri::ToUrl(c);
      // A Clash server may be any text; only a host name or address is promised to read back.
      bool host_like = std::all_of(c.address().begin(), c.address().end(), [](unsigned char ch) {
        return std::isalnum(ch) || ch == '.' || ch == '-' || ch == '_' || ch == ':' || ch >= 0x80;
      });
      // A Clash REALITY key and short id are kept as the texts given; as a link, one that is no
      // Base64 (or hexadecimal of at most 8 bytes) fails.
      const std::string& pbk = c.transport().reality().pbk();
      bool key_text = pbk.empty() || sub::DecodeBase64As(pbk, sub::Base64Form::kUrlRaw) ||
                      sub::DecodeBase64As(pbk, sub::Base64Form::kUrl);
      const std::string& sid = c.transport().reality().sid();
      key_text = key_text && sid.size() <= 16 && sub::DecodeHex(sid);
      if (!link || !host_like || !key_text) continue;
      auto back = sub::common::DecodeCommon(*link, {});
      ASSERT_TRUE(back) << *link;
      ASSERT_EQ(back->Configs.size(), 1u) << "from: " << text << "\nwritten: " << *link;
    }
  }
  EXPECT_GT(nodes, 1000);
}

}  // namespace
}  // namespace quarl::util
