#include "common/geo/memconservative/memconservative.h"

#include <gtest/gtest.h>

#include "common/geo/memloader/test_files.h"
#include "common/platform/file/file.h"

namespace quarl::memconservative {
namespace {

using namespace memloader::geotest;  // NOLINT

class CountingOpens : public ::testing::Test {
 protected:
  void SetUp() override {
    file::SetOpenReadSeeker([this](const std::string& path) {
      opens_++;
      return file::OpenFile(path);
    });
  }
  void TearDown() override { file::SetOpenReadSeeker({}); }
  int opens_ = 0;
};

const std::string kSite = ListOf(
    {SiteEntry("CN", {DomainMsg(2, "cn")}), SiteEntry("GOOGLE", {DomainMsg(2, "google.com")})});

TEST_F(CountingOpens, SamePathAndCodeInAnyCaseIsReadOnce) {
  TempFile f(kSite);
  MemConservativeLoader loader;
  auto a = loader.LoadSite(f.path(), "google");
  ASSERT_TRUE(a) << a.error().Message();
  auto b = loader.LoadSite(f.path(), "google");
  auto c = loader.LoadSite(f.path(), "GOOGLE");
  auto d = loader.LoadSite(f.path(), "GoOgLe");
  ASSERT_TRUE(b && c && d);
  EXPECT_EQ(opens_, 1);
  EXPECT_EQ(a->get(), d->get());
  EXPECT_EQ((*d)->domain(0).value(), "google.com");
}

TEST_F(CountingOpens, FailuresAreWrappedAndNotCached) {
  TempFile f(kSite);
  MemConservativeLoader loader;
  for (int i = 0; i < 2; i++) {
    auto e = loader.LoadSite(f.path(), "us");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(),
              "failed to decode geodata file: " + f.path() + "\nlist us not found in " + f.path());
  }
  EXPECT_EQ(opens_, 2);
  auto ip = loader.LoadIP(f.path() + ".missing", "us");
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error().Message().rfind("failed to decode geodata file: " + f.path() +
                                           ".missing\n"
                                           "failed to open file ",
                                       0),
            0u)
      << ip.error().Message();
}

TEST_F(CountingOpens, FallbackEntryIsCached) {
  // The entry begins with its domains: the walk gives up and the whole file is decoded.
  TempFile f(ListOf({Bytes(2, CidrMsg(std::string("\x0a\0\0\0", 4), 8)) + Bytes(1, "PRIVATE")}));
  MemConservativeLoader loader;
  auto a = loader.LoadIP(f.path(), "private");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ((*a)->cidr(0).prefix(), 8u);
  EXPECT_EQ(opens_, 2);
  auto b = loader.LoadIP(f.path(), "PRIVATE");
  ASSERT_TRUE(b);
  EXPECT_EQ(opens_, 2);
  auto other = loader.LoadIP(f.path(), "cn");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().Message().find("country code cn not found in "), std::string::npos);
}

TEST_F(CountingOpens, BadEntryBytesAreADecodeError) {
  // The walk finds the code, but the entry's second field is cut.
  std::string entry = Bytes(1, "CN") +
                      "\x12\x05"
                      "ab";
  TempFile f("\x0a" + Varint(entry.size()) + entry);
  MemConservativeLoader loader;
  auto a = loader.LoadSite(f.path(), "cn");
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().Message().find("cannot parse"), std::string::npos);
}

}  // namespace
}  // namespace quarl::memconservative
