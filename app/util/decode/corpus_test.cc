// Every text of the corpus decodes to its golden configurations and failed entries. Set
// KIVO_UPDATE_GOLDEN=1 to write the golden files anew (then read the difference before committing).
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/util/decode/corpus.h"
#include "app/util/decode/decode.h"
#include "common/log/log.h"
#include "common/serial/serial.h"
#include "common/strings/strings.h"

namespace quarl::util {
namespace {

std::string Render(const sub::common::DecodeResult& r) {
  nlohmann::ordered_json out;
  out["description"] = r.Description;
  out["configs"] = nlohmann::ordered_json::array();
  for (const auto& c : r.Configs) {
    auto json = serial::EncodeJson(c);
    EXPECT_TRUE(json) << json.error().Message();
    out["configs"].push_back(nlohmann::ordered_json::parse(json ? *json : "{}"));
  }
  out["failed"] = r.FailedNodes;
  return out.dump(2) + "\n";
}

TEST(Corpus, DecodesToGolden) {
  bool update = std::getenv("KIVO_UPDATE_GOLDEN") != nullptr;
  auto inputs = testing::CorpusInputs();
  ASSERT_GE(inputs.size(), 8u);
  for (const auto& in : inputs) {
    auto r = Decode(testing::ReadFile(in), {});
    // A text that is no node list at all is an error, recorded as such.
    std::string got =
        r ? Render(*r) : nlohmann::ordered_json({{"error", r.error().Message()}}).dump(2) + "\n";
    auto golden = in;
    golden.replace_extension(".golden.json");
    if (update) {
      std::ofstream(golden, std::ios::binary) << got;
      continue;
    }
    EXPECT_EQ(got, testing::ReadFile(golden)) << in;
  }
}

TEST(Corpus, BodiesDecodeLikeTheirLinks) {
  auto plain = Decode(testing::ReadFile("testdata/links_lf.txt"), {});
  ASSERT_TRUE(plain);
  for (const char* body :
       {"testdata/body_base64_padded.txt", "testdata/body_base64_unpadded_newline.txt",
        "testdata/body_base64_wrapped.txt"}) {
    auto r = Decode(testing::ReadFile(body), {});
    ASSERT_TRUE(r) << body << ": " << r.error().Message();
    ASSERT_EQ(r->Configs.size(), plain->Configs.size()) << body;
    EXPECT_TRUE(r->FailedNodes.empty()) << body;
    for (size_t i = 0; i < r->Configs.size(); ++i) {
      EXPECT_EQ(r->Configs[i].SerializeAsString(), plain->Configs[i].SerializeAsString()) << body;
    }
  }
}

TEST(Corpus, LogLinesHoldNoSecret) {
  log::Capture capture(log::Level::kDebug);
  for (const auto& in : testing::CorpusInputs()) (void)Decode(testing::ReadFile(in), {});
  auto lines = capture.Lines();
  size_t decode_lines = 0;
  for (const auto& line : lines) {
    if (line.find("decode") != std::string::npos) {
      ++decode_lines;
      EXPECT_NE(line.find("***"), std::string::npos) << line;
    }
    for (const char* secret :
         {"p@ssw0rd", "s3cret", "legacy-pass", "b831381d", "tr0jan-pass", "h2-auth", "obfs-pw",
          "realm-token", "server-pass", "any-pass", "s0cks-pass", "user:pass", "://"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  EXPECT_GT(decode_lines, 20u);
}

TEST(Decode, ClashFirstThenLinks) {
  // A mapping without proxies is a Clash document: the link reader is not tried.
  auto json = Decode(R"({"vless": "x"})", {});
  ASSERT_TRUE(json);
  EXPECT_TRUE(json->Configs.empty());
  EXPECT_TRUE(json->FailedNodes.empty());
  auto empty = Decode("", {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Configs.empty());
  auto links = Decode("vless://u@h:1\nvless://u@h:2", {});
  ASSERT_TRUE(links);
  EXPECT_EQ(links->Configs.size(), 2u);
  auto bad = Decode("!!!notbase64", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed to decode base64 content: "));
}

// Past the bound a reading stops with "too many nodes", Clash or lines, good entries or failed
// ones; a Clash document past it is not read again as lines.
TEST(Decode, EntriesPastTheBoundFail) {
  const std::string links = "vless://u@h:1\nvless://u@h:2\nbad://x\n";
  const std::string clash =
      "proxies:\n- {name: a, type: socks5, server: h, port: 1}\n- {name: b, type: x}\n"
      "- {name: c, type: socks5, server: h, port: 3}\n";
  std::string aliases = "x: &a {name: a, type: socks5, server: h, port: 1}\nproxies:\n";
  for (int i = 0; i < 20000; ++i) aliases += "- *a\n";
  struct Case {
    std::string name;
    const std::string* text;
    size_t bound;
    size_t want_configs;  // when it succeeds
    bool fails;
  } cases[] = {
      {"links at the bound", &links, 3, 2, false},
      {"links past it", &links, 2, 0, true},
      {"clash at the bound", &clash, 3, 2, false},
      {"clash past it", &clash, 2, 0, true},
      {"one alias repeated", &aliases, 10000, 0, true},
      {"one alias repeated, unbounded", &aliases, SIZE_MAX, 20000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decode(*c.text, {}, c.bound);
    if (c.fails) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(errors::Is(r.error(), sub::common::ErrTooManyNodes()));
      EXPECT_EQ(r.error().Message(), fmt::format("too many nodes: more than {}", c.bound));
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Configs.size(), c.want_configs);
    }
  }
}

// A node holding text that is not UTF-8 could be stored but never read back (the schema's text
// fields refuse such bytes when parsed): its entry fails and the rest are read. What is reported
// (failed entries, the description) is UTF-8 too, as the reply and the database store it as text.
TEST(Decode, TextThatIsNotUtf8FailsTheEntry) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> want_tags;
    size_t want_failed;
  } cases[] = {
      {"vless server name", "vless://u@h:1?security=tls&sni=a%FFb#n", {}, 1},
      {"vless remark, a lead byte cut short", "vless://u@h:1#%C3%28", {}, 1},
      {"trojan password", "trojan://p%FF@h:1#n", {}, 1},
      {"trojan server name", "trojan://p@h:1?sni=%FE#n", {}, 1},
      {"ss remark", "ss://aes-128-gcm:pw@h:1#%FF", {}, 1},
      {"hysteria 2 auth", "hysteria2://a%FF@h:1#n", {}, 1},
      {"hysteria 2 server name", "hy2://a@h:1?sni=%80#n", {}, 1},
      {"overlong form", "vless://u@h:1#%C0%AF", {}, 1},
      {"surrogate", "vless://u@h:1#%ED%A0%80", {}, 1},
      {"raw byte in the remark", "vless://u@h:1#a\xFF", {}, 1},
      {"the rest still read",
       "vless://u@h:1#a\ntrojan://p%FF@h:1#b\nvless://u@h:2#c",
       {"a", "c"},
       1},
      {"multi-byte remark", "vless://u@h:1#%E8%8A%82%E7%82%B9", {"\u8282\u70b9"}, 0},
      {"raw multi-byte remark", "trojan://p@h:1#\u8282\u70b9", {"\u8282\u70b9"}, 0},
      {"emoji remark", "hysteria2://a@h:1#%F0%9F%9A%80", {"\U0001F680"}, 0},
      {"clash name", "proxies:\n- {name: \"a\xFF\", type: socks5, server: h, port: 1}\n", {}, 1},
      {"clash password",
       "proxies:\n- {name: a, type: trojan, server: h, port: 1, password: \"p\xC3\"}\n"
       "- {name: b, type: socks5, server: h, port: 2}\n",
       {"b"},
       1},
      {"clash multi-byte name",
       "proxies:\n- {name: \u8282\u70b9\U0001F680, type: socks5, server: h, port: 1}\n",
       {"\u8282\u70b9\U0001F680"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decode(c.text, {});
    ASSERT_TRUE(r) << r.error().Message();
    // Read as Clash: as lines, "proxies:" would be the description.
    if (c.text.starts_with("proxies:")) EXPECT_EQ(r->Description, "");
    std::vector<std::string> tags;
    for (const auto& config : r->Configs) {
      tags.push_back(config.tag());
      kivo::outbound::OutboundHandlerConfig back;
      ASSERT_TRUE(back.ParseFromString(config.SerializeAsString()));
      ASSERT_TRUE(back.has_protocol());
      EXPECT_TRUE(serial::GetInstanceOf(back.protocol()));
    }
    EXPECT_EQ(tags, c.want_tags);
    EXPECT_EQ(r->FailedNodes.size(), c.want_failed);
    for (const auto& f : r->FailedNodes) EXPECT_TRUE(strings::ValidUtf8(f)) << f;
  }
  // A failed entry keeps what it held, the bytes that are not UTF-8 shown as U+FFFD.
  auto raw = Decode("vless://u@h:1#a\xFF\xFE", {});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->FailedNodes, std::vector<std::string>{"vless://u@h:1#a\uFFFD\uFFFD"});
  auto status = Decode("remaining \xFF GB\nvless://u@h:1", {});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Description, "remaining \uFFFD GB");
  EXPECT_EQ(status->Configs.size(), 1u);
}

TEST(Decode, DeepNestingIsAnErrorNotACrash) {
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto r = Decode(deep, {});
  // Not YAML the reader accepts, and a text with no ":" that is not Base64.
  EXPECT_FALSE(r);
  std::string deep_map;
  for (int i = 0; i < 20000; ++i) deep_map += "{a: ";
  auto m = Decode(deep_map, {});
  ASSERT_TRUE(m);  // read as lines: the first one is a status line
  EXPECT_TRUE(m->Configs.empty());
}

}  // namespace
}  // namespace quarl::util
