#include "common/geo/stdloader/stdloader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/geo/memloader/test_files.h"
#include "common/log/log.h"
#include "common/platform/file/file.h"

namespace quarl::stdloader {
namespace {

using namespace memloader::geotest;  // NOLINT

class StdLoaderTest : public ::testing::Test {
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

TEST_F(StdLoaderTest, TenCodesOfOneFileReadItOnce) {
  std::vector<std::string> entries;
  for (int i = 0; i < 10; i++) {
    entries.push_back(IPEntry("C" + std::to_string(i), {CidrMsg(std::string(4, char(i)), 24)}));
  }
  TempFile f(ListOf(entries));
  log::Capture capture(log::Level::kDebug);
  StandardLoader loader;
  for (int i = 0; i < 10; i++) {
    auto ip = loader.LoadIP(f.path(), "c" + std::to_string(i));
    ASSERT_TRUE(ip) << ip.error().Message();
    EXPECT_EQ((*ip)->cidr(0).ip(), std::string(4, char(i)));
  }
  EXPECT_EQ(opens_, 1);
  int size_lines = 0;
  for (const auto& l : capture.Lines())
    size_lines += l.find("geoip file size") != std::string::npos;
  EXPECT_EQ(size_lines, 1);
}

TEST_F(StdLoaderTest, FirstOfTwoEntriesInAnyCase) {
  TempFile f(ListOf({SiteEntry("cn", {DomainMsg(2, "first.test")}),
                     SiteEntry("CN", {DomainMsg(2, "second.test")})}));
  StandardLoader loader;
  for (std::string code : {"cn", "CN", "Cn"}) {
    auto site = loader.LoadSite(f.path(), code);
    ASSERT_TRUE(site);
    EXPECT_EQ((*site)->domain(0).value(), "first.test");
  }
  auto missing = loader.LoadSite(f.path(), "us");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "list not found in " + f.path() + ": us");
  auto ip_missing = loader.LoadIP(f.path(), "us");  // decodes the same bytes as a GeoIPList
  ASSERT_FALSE(ip_missing);
  EXPECT_EQ(ip_missing.error().Message(), "country not found in " + f.path() + ": us");
}

TEST_F(StdLoaderTest, EntriesWithoutTheWalkLayoutAreFound) {
  TempFile f(ListOf({Bytes(2, DomainMsg(3, "x.test")) + Bytes(1, "LATE")}));
  auto site = StandardLoader().LoadSite(f.path(), "late");
  ASSERT_TRUE(site);
  EXPECT_EQ((*site)->domain(0).value(), "x.test");
}

TEST_F(StdLoaderTest, Failures) {
  StandardLoader loader;
  auto open = loader.LoadSite("/nonexistent/geosite.dat", "cn");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Message(), "failed to open file: /nonexistent/geosite.dat");

  TempFile bad("\x0a\x05\x0a\x10");
  auto decode = loader.LoadSite(bad.path(), "cn");
  ASSERT_FALSE(decode);
  EXPECT_NE(decode.error().Message().find("cannot parse"), std::string::npos);
  // Nothing was cached: the file is read again.
  int before = opens_;
  EXPECT_FALSE(loader.LoadSite(bad.path(), "cn"));
  EXPECT_EQ(opens_, before + 1);
}

// A refused file says why; a missing one keeps its short text (above).
TEST_F(StdLoaderTest, RefusedFilesSayWhy) {
  TempFile sparse("");
  ASSERT_EQ(::truncate(sparse.path().c_str(), off_t{1} << 40), 0);
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {sparse.path(), "failed to open file: " + sparse.path() + ": read " + sparse.path() +
                          ": larger than 268435456 bytes"},
      {"/dev/null",
       "failed to open file: /dev/null: open /dev/null: not a regular file (a "
       "character device)"},
      {"/tmp", "failed to open file: /tmp: open /tmp: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto ip = StandardLoader().LoadIP(c.path, "cn");
    ASSERT_FALSE(ip);
    EXPECT_EQ(ip.error().Message(), c.want);
  }
}

TEST_F(StdLoaderTest, HeldPipeIsReadOnce) {
  HeldPipe pipe(ListOf({IPEntry("CN", {CidrMsg(std::string(4, '\x01'), 8)})}));
  StandardLoader loader;
  auto ip = loader.LoadIP(pipe.path(), "cn");
  ASSERT_TRUE(ip) << ip.error().Message();
  EXPECT_EQ((*ip)->cidr(0).prefix(), 8u);
  EXPECT_TRUE(loader.LoadIP(pipe.path(), "CN"));  // from the cache: the pipe is empty now
}

TEST_F(StdLoaderTest, EntriesOutliveTheLoader) {
  TempFile f(ListOf({SiteEntry("CN", {DomainMsg(2, "cn")})}));
  std::shared_ptr<const kivo::common::geo::GeoSite> site;
  {
    StandardLoader loader;
    site = *loader.LoadSite(f.path(), "cn");
  }
  EXPECT_EQ(site->domain(0).value(), "cn");
}

}  // namespace
}  // namespace quarl::stdloader
