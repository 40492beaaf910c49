#include "transport/http1/base64.h"

#include <gtest/gtest.h>

namespace quarl::http1 {
namespace {

std::span<const std::byte> B(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

TEST(Base64Url, EncodesBothForms) {
  struct Case {
    std::string in, padded, bare;
  };
  for (const Case& c : {Case{"", "", ""}, Case{"f", "Zg==", "Zg"}, Case{"fo", "Zm8=", "Zm8"},
                        Case{"foo", "Zm9v", "Zm9v"}, Case{"\xfb\xff", "-_8=", "-_8"}}) {
    EXPECT_EQ(EncodeBase64Url(B(c.in), true), c.padded);
    EXPECT_EQ(EncodeBase64Url(B(c.in), false), c.bare);
    EXPECT_EQ(DecodeBase64Url(c.padded, true).value(), c.in);
    EXPECT_EQ(DecodeBase64Url(c.bare, false).value(), c.in);
  }
  // 16 bytes without padding are 22 characters.
  EXPECT_EQ(EncodeBase64Url(B(std::string(16, 'x')), false).size(), 22u);
}

TEST(Base64Url, RefusesBadText) {
  struct Case {
    std::string text;
    bool pad;
  };
  for (const Case& c : {Case{"Zg", true}, Case{"Zg==", false}, Case{"Z", false},
                        Case{"Zm9v+A==", true}, Case{"Zm9v/w", false}, Case{"Zh==", true},
                        Case{"Zm 9", false}, Case{"Zg=a", true}, Case{"====", true}}) {
    EXPECT_FALSE(DecodeBase64Url(c.text, c.pad).has_value()) << c.text;
  }
}

}  // namespace
}  // namespace quarl::http1
