#include "ui/utils/static_geo.h"

#include "common/geo/memloader/memloader.h"
#include "kivo/common/geo/geo.pb.h"
#include "ui/runtime/fake_loop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace corvane::utils {
namespace {

namespace fs = std::filesystem;
namespace memloader = quarl::memloader;

class StaticGeoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/static-geo-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

bool HasDomain(const kivo::common::geo::GeoSite& site, kivo::common::geo::Domain::Type type,
               const std::string& value) {
  for (const auto& d : site.domain()) {
    if (d.type() == type && d.value() == value) return true;
  }
  return false;
}

std::string CidrText(const kivo::common::geo::CIDR& cidr) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(cidr.ip().size() == 4 ? AF_INET : AF_INET6, cidr.ip().data(), text, sizeof text);
  return std::string(text) + "/" + std::to_string(cidr.prefix());
}

// The core reads the written files with its own geo loader, code by code.
TEST_F(StaticGeoTest, TheCoreFindsEverySimplifiedCodeInTheWrittenFiles) {
  ASSERT_FALSE(writeStaticGeo(dir_));
  const std::string site_path = dir_ + "/geosite_simplified.dat";
  const std::string ip_path = dir_ + "/geoip_simplified.dat";
  for (const char* code : kSimplifiedGeositeCodes) {
    SCOPED_TRACE(code);
    quarl::Result<std::string> bytes = memloader::Decode(site_path, code);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
    auto site = memloader::ParseGeoSite(*bytes);
    ASSERT_TRUE(site.has_value()) << site.error().Message();
    EXPECT_GT((*site)->domain_size(), 0);
  }
  for (const char* code : kSimplifiedGeoipCodes) {
    SCOPED_TRACE(code);
    quarl::Result<std::string> bytes = memloader::Decode(ip_path, code);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
    auto ip = memloader::ParseGeoIP(*bytes);
    ASSERT_TRUE(ip.has_value()) << ip.error().Message();
    for (const auto& cidr : (*ip)->cidr()) {
      EXPECT_TRUE(cidr.ip().size() == 4 || cidr.ip().size() == 16) << CidrText(cidr);
      EXPECT_LE(cidr.prefix(), cidr.ip().size() * 8) << CidrText(cidr);
    }
  }
  EXPECT_FALSE(memloader::Decode(site_path, "netflix").has_value())
      << "codes outside the simplified list need the downloaded files";
}

TEST_F(StaticGeoTest, EntriesTheBuiltInModesRelyOn) {
  kivo::common::geo::GeoSiteList sites;
  ASSERT_TRUE(sites.ParseFromString(BuiltInSimplifiedGeosite()));
  kivo::common::geo::GeoIPList ips;
  ASSERT_TRUE(ips.ParseFromString(BuiltInSimplifiedGeoip()));
  auto site = [&](const std::string& code) -> const kivo::common::geo::GeoSite& {
    for (const auto& e : sites.entry()) {
      if (e.country_code() == code) return e;
    }
    ADD_FAILURE() << code;
    return kivo::common::geo::GeoSite::default_instance();
  };
  using Type = kivo::common::geo::Domain;
  EXPECT_TRUE(HasDomain(site("CN"), Type::RootDomain, "cn"));
  EXPECT_TRUE(HasDomain(site("TLD-CN"), Type::RootDomain, "xn--fiqs8s"));
  EXPECT_TRUE(HasDomain(site("PRIVATE"), Type::Full, "localhost"));
  EXPECT_TRUE(HasDomain(site("GFW"), Type::RootDomain, "google.com"));
  std::vector<std::string> private_ranges;
  for (const auto& e : ips.entry()) {
    if (e.country_code() != "PRIVATE") continue;
    for (const auto& c : e.cidr()) private_ranges.push_back(CidrText(c));
  }
  for (const char* range : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"}) {
    EXPECT_NE(std::find(private_ranges.begin(), private_ranges.end(), range), private_ranges.end())
        << range;
  }
  EXPECT_EQ(std::find(private_ranges.begin(), private_ranges.end(), "198.18.0.0/15"),
            private_ranges.end())
      << "fake DNS answers must not read as private addresses";
}

TEST_F(StaticGeoTest, ReplacesWhatIsThereAndIsReadableByARootCore) {
  std::ofstream(dir_ + "/geosite_simplified.dat") << "damaged";
  const std::string outside = dir_ + "/outside";
  std::ofstream(outside) << "keep";
  ASSERT_EQ(::symlink(outside.c_str(), (dir_ + "/geoip_simplified.dat").c_str()), 0);

  runtime::FakeLoop loop;
  runtime::BlockingPool pool(1, "static-geo-test");
  std::optional<quarl::Error> done;
  auto run = [](runtime::BlockingPool* p, std::string dir,
                std::optional<quarl::Error>* out) -> runtime::Task<void> {
    out->emplace(co_await writeStaticGeoOn(*p, std::move(dir)));
  };
  runtime::Spawn(loop, run(&pool, dir_, &done));
  ASSERT_TRUE(loop.RunUntil([&] { return done.has_value(); }));
  ASSERT_FALSE(*done) << done->Message();

  for (const char* name : {"geosite_simplified.dat", "geoip_simplified.dat"}) {
    SCOPED_TRACE(name);
    const std::string path = dir_ + "/" + name;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "a link in the way is replaced, not written through";
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  std::ifstream kept(outside);
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "keep");
  kivo::common::geo::GeoSiteList sites;
  std::ifstream in(dir_ + "/geosite_simplified.dat", std::ios::binary);
  ASSERT_TRUE(sites.ParseFromIstream(&in));
  EXPECT_EQ(sites.entry_size(), 6);
}

TEST_F(StaticGeoTest, AFolderThatCannotBeMadeFails) {
  std::ofstream(dir_ + "/file") << "x";
  EXPECT_TRUE(writeStaticGeo(dir_ + "/file/support"));
}

}  // namespace
}  // namespace corvane::utils
