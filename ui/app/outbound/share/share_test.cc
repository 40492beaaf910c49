// Share texts and their QR codes: the bundle reads back whole through the import (chains
// included, no core call), links keep only single nodes, and each drawn code reads back as
// exactly its text.

#include "ui/app/outbound/import/node_import.h"
#include "ui/app/outbound/import/qr_code.h"
#include "ui/app/outbound/share/qr_image.h"
#include "ui/app/outbound/share/share_text.h"

#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::share {
namespace {

namespace ob = kivo::outbound;

// A node with just enough set to be told apart by its tag; touching the outbound is also what
// makes has_outbound() true.
ob::HandlerConfig Node(const std::string& tag) {
  ob::HandlerConfig h;
  h.mutable_outbound()->set_tag(tag);
  h.mutable_outbound()->set_address("127.0.0.1");
  return h;
}

// Only the chain is set, so has_outbound() stays false and the link route of ShareText passes this
// config over.
ob::HandlerConfig Chain(const std::string& tag) {
  ob::HandlerConfig h;
  h.mutable_chain()->set_tag(tag);
  *h.mutable_chain()->add_handlers() = Node("hop").outbound();
  return h;
}

// Parks a task's result where plain test code can poll for it. T needs no default constructor, as
// the optional stays empty until the task ends.
template <class T>
runtime::Task<void> Into(runtime::Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// Runs the ShareText coroutine to its end on a loop of its own, so that tests can call it like an
// ordinary function. The loop turns until the result has arrived, which makes the dereference at
// the end valid.
quarl::Result<std::string> ShareOf(std::vector<ob::HandlerConfig> configs, bool kivo,
                                   ToUrlFn to_url) {
  runtime::FakeLoop loop;
  std::optional<quarl::Result<std::string>> out;
  runtime::Spawn(loop, Into(ShareText(std::move(configs), kivo, std::move(to_url)), &out));
  loop.RunUntil([&] { return out.has_value(); });
  return std::move(*out);
}

TEST(EncodeBase64UrlTest, AlphabetAndPadding) {
  // The inputs cover remainders of zero, one and two bytes. The last one reaches both URL-safe
  // characters: fb ff splits into the values 62, 63 and 60, giving "-", "_" and "8", then one "=".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8="}};
  for (const auto& [in, out] : cases) EXPECT_EQ(EncodeBase64Url(in), out);
}

TEST(ShareTextTest, BundleReadsBackWholeWithoutTheCore) {
  int calls = 0;
  ToUrlFn to_url = [&calls](std::vector<ob::OutboundHandlerConfig>)
      -> runtime::Task<quarl::Result<kivo::api::ToUrlResponse>> {
    ++calls;
    co_return kivo::api::ToUrlResponse();
  };
  // The chain stands between two nodes, so a lost chain or a changed order would show.
  const std::vector<ob::HandlerConfig> configs{Node("a"), Chain("c"), Node("b")};
  quarl::Result<std::string> text = ShareOf(configs, /*kivo=*/true, to_url);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(calls, 0);
  auto back = node_import::ReadNodeBundle(*text);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 3u);
  // Comparing the encoded bytes covers every field that is set, the chain's inner handlers
  // included.
  for (size_t i = 0; i < configs.size(); ++i) {
    EXPECT_EQ((*back)[i].SerializeAsString(), configs[i].SerializeAsString()) << i;
  }
}

TEST(ShareTextTest, LinksForOtherClientsLeaveChainsOut) {
  std::vector<std::string> asked;
  ToUrlFn to_url = [&asked](std::vector<ob::OutboundHandlerConfig> c)
      -> runtime::Task<quarl::Result<kivo::api::ToUrlResponse>> {
    kivo::api::ToUrlResponse r;
    // Plays a core that is asked for every node but writes no link for "broken", naming it as
    // failed instead.
    for (const auto& o : c) {
      asked.push_back(o.tag());
      if (o.tag() != "broken") r.add_urls("trojan://" + o.tag());
    }
    r.add_failed_nodes("broken");
    co_return r;
  };
  auto text = ShareOf({Node("a"), Chain("c"), Node("broken"), Node("b")}, false, to_url);
  ASSERT_TRUE(text.has_value());
  // Separators go between the links received, not the nodes asked for, so the failed node in the
  // middle leaves no blank line.
  EXPECT_EQ(*text, "trojan://a\r\ntrojan://b");
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "broken", "b"}));

  asked.clear();
  // With chains alone the core gets an empty list and returns no links: the share succeeds with an
  // empty text.
  auto chain_only = ShareOf({Chain("c")}, false, to_url);
  ASSERT_TRUE(chain_only.has_value());
  EXPECT_EQ(*chain_only, "");
}

TEST(ShareTextTest, CoreFailureFailsTheShare) {
  ToUrlFn to_url = [](std::vector<ob::OutboundHandlerConfig>)
      -> runtime::Task<quarl::Result<kivo::api::ToUrlResponse>> {
    co_return quarl::Err(quarl::errors::New("UNAVAILABLE: no API server"));
  };
  // The error has to arrive with its message unchanged.
  auto text = ShareOf({Node("a")}, false, to_url);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Message(), "UNAVAILABLE: no API server");
}

TEST(QrImageTest, DrawnCodesReadBackExactly) {
  // These take in a line break, a text beyond ASCII that needs the ECI header, and a dense code:
  // 1200 bytes need version 25, 117 modules wide, or 125 with the quiet zone, which leaves 4.8
  // pixels per module at 600.
  const std::string cases[] = {
      "trojan://a\r\ntrojan://b",
      "vless://uuid@127.0.0.1:443?security=reality&sni=x#名前",
      std::string(1200, 'x'),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    quarl::Result<std::string> png = QrPng(text, 600);
    ASSERT_TRUE(png.has_value()) << png.error().Message();
    quarl::Result<std::string> read = node_import::ReadQrCode(*png);
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    EXPECT_EQ(*read, text);
  }
}

TEST(QrImageTest, LevelLAndTheLimitOfOneCode) {
  // Version 1 at level L holds 17 bytes; 18 need version 2.
  EXPECT_EQ(EncodeQr(std::string(17, 'a'))->width, 21);
  // Each version adds 4 modules per side. Version 1 has 152 data bits at level L: 17 bytes take 4
  // + 8 + 136 = 148, while 18 would take 156.
  EXPECT_EQ(EncodeQr(std::string(18, 'a'))->width, 25);
  // Version 40 at level L holds 2953 bytes.
  EXPECT_TRUE(EncodeQr(std::string(2953, 'a')).has_value());
  auto too_long = EncodeQr(std::string(2954, 'a'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().Message(), "the text is too long for one QR code");
}

}  // namespace
}  // namespace corvane::share
