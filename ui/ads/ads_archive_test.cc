// Unpacking the ad server's archive: good archives replace the ads folder, bad ones change
// nothing, on disk, inside or outside it.

#include "ui/ads/ads_archive.h"

#include "ui/ui_common/log_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::ads {
namespace {

namespace fs = std::filesystem;

// One member for Zip to write. For a symbolic link `data` is the link's target, which is how ZIP
// stores links.
struct Entry {
  std::string name;
  std::string data;
  uint32_t unix_mode = 0;  // 0: no Unix attributes
};

// Low byte first, as ZIP stores its numbers: 0x1234 becomes 34 12. Bits above the low 16 are
// dropped.
void Put16(std::string& o, uint32_t v) {
  o.push_back(char(v & 0xff));
  o.push_back(char((v >> 8) & 0xff));
}
// Low half first, so all four bytes come out little-endian: 0x04034b50 gives 50 4b 03 04, the "PK"
// mark of a local header.
void Put32(std::string& o, uint32_t v) {
  Put16(o, v & 0xffff);
  Put16(o, v >> 16);
}

// A stored (uncompressed) archive with the attributes given.
std::string Zip(const std::vector<Entry>& entries) {
  // `out` takes each local header with its data while `central` gathers the matching directory
  // records, which ZIP places after the last entry.
  std::string out, central;
  for (const auto& e : entries) {
    uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size());
    // Taken before the header is written: the directory record must point at the header's first
    // byte, not at the data.
    uint32_t offset = out.size();
    Put32(out, 0x04034b50);
    Put16(out, 20);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, 0);
    // The earliest DOS date, 1 January 1980: day 1 in the low five bits, month 1 above them, year
    // 0.
    Put16(out, 0x21);
    Put32(out, crc);
    Put32(out, e.data.size());
    Put32(out, e.data.size());
    Put16(out, e.name.size());
    Put16(out, 0);
    out += e.name + e.data;
    Put32(central, 0x02014b50);
    // A high byte of 3 names Unix as the maker, so a reader knows that the external attributes
    // below carry a file mode.
    Put16(central, e.unix_mode ? (3 << 8) | 20 : 20);
    Put16(central, 20);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0x21);
    Put32(central, crc);
    Put32(central, e.data.size());
    Put32(central, e.data.size());
    Put16(central, e.name.size());
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    // The mode sits in the upper 16 bits; 0120777 there marks a symbolic link and 0020644 a
    // character device.
    Put32(central, e.unix_mode << 16);
    Put32(central, offset);
    central += e.name;
  }
  // Noted before `central` is appended, because the end record must give the offset where the
  // directory starts.
  uint32_t at = out.size();
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, entries.size());
  Put16(out, entries.size());
  Put32(out, central.size());
  Put32(out, at);
  Put16(out, 0);
  return out;
}

// A file that can't be opened reads as an empty string, so comparing with the expected text fails
// rather than throws.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AdsArchiveTest : public ::testing::Test {
 protected:
  // The ads folder starts with content, so a test can tell replacement from survival. The template
  // is a writable array because mkdtemp fills in the X's in place.
  void SetUp() override {
    char tmpl[] = "/tmp/kivo-ads-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ads_ = root_ + "/support/ads";
    fs::create_directories(ads_);
    std::ofstream(ads_ + "/ads.json") << "[old]";
    std::ofstream(ads_ + "/old.png") << "OLD";
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Archive(const std::vector<Entry>& entries) {
    const std::string p = root_ + "/ads.zip";
    std::ofstream(p, std::ios::binary) << Zip(entries);
    return p;
  }
  // Every path under the test folder, for "nothing else changed".
  std::vector<std::string> Tree() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      // The archive itself is left out: tests write it after taking their first snapshot, and it
      // would show up as a change.
      if (e.path().filename() != "ads.zip") out.push_back(e.path().string());
    }
    // Directory iteration has no fixed order, so two snapshots compare equal only once sorted.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string root_, ads_;
};

TEST_F(AdsArchiveTest, AGoodArchiveReplacesTheAdsFolder) {
  for (bool deflated : {false, true}) {
    SCOPED_TRACE(deflated);
    std::string zip_path = root_ + "/ads.zip";
    std::vector<std::pair<std::string, std::string>> files = {{"ads.json", "[new]"},
                                                              {"img/a.png", "PNG"}};
    if (deflated) {
      auto zip = ui_common::ZipFiles(files);
      ASSERT_TRUE(zip);
      std::ofstream(zip_path, std::ios::binary) << *zip;
    } else {
      // The stored form also covers an explicit folder entry and a regular file with its Unix mode
      // set.
      Archive({{"ads.json", "[new]"}, {"img/", ""}, {"img/a.png", "PNG", 0100644}});
    }
    EXPECT_FALSE(UnpackAdsArchive(zip_path, ads_));
    EXPECT_EQ(Read(ads_ + "/ads.json"), "[new]");
    EXPECT_EQ(Read(ads_ + "/img/a.png"), "PNG");
    EXPECT_FALSE(fs::exists(ads_ + "/old.png"));
    // No folder of the unpacking is left beside it.
    int beside = 0;
    for (const auto& e : fs::directory_iterator(root_ + "/support")) beside += e.is_directory();
    EXPECT_EQ(beside, 1);
  }
}

TEST_F(AdsArchiveTest, BadEntriesRefuseTheWholeArchiveAndWriteNothing) {
  const auto before = Tree();
  // Where a good ads.json comes before the bad entry, unpacking that wrote entries as it went
  // would be caught replacing "[old]".
  const struct {
    const char* name;
    std::vector<Entry> entries;
  } cases[] = {
      {"parent folder", {{"ads.json", "[x]"}, {"../x", "escaped"}}},
      {"parent inside", {{"img/../../x", "escaped"}}},
      {"absolute", {{"/etc/x", "escaped"}}},
      {"absolute tmp", {{root_ + "/x", "escaped"}}},
      {"link", {{"ads.json", "[x]"}, {"link", "/etc/passwd", 0120777}}},
      {"backslash", {{"..\\x", "escaped"}}},
      {"device", {{"dev", "", 0020644}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quarl::Error err = UnpackAdsArchive(Archive(c.entries), ads_);
    EXPECT_TRUE(err);
    // The text tells a refused entry from an archive that merely failed to parse, which would set
    // `err` as well.
    EXPECT_NE(err.Message().find("refused ads archive entry"), std::string::npos) << err.Message();
    EXPECT_EQ(Tree(), before);
    // The places the names aim at: root_ for the absolute path, and support for "../x" taken from
    // a folder beside or at the ads folder.
    EXPECT_FALSE(fs::exists(root_ + "/x"));
    EXPECT_FALSE(fs::exists(root_ + "/support/x"));
    EXPECT_EQ(Read(ads_ + "/ads.json"), "[old]");
  }
  EXPECT_FALSE(fs::exists("/etc/x"));
}

TEST_F(AdsArchiveTest, BrokenArchivesFailCleanly) {
  const auto before = Tree();
  std::string good = Zip({{"ads.json", "[new]"}});
  std::string bad_crc = good;
  // A local header is 30 bytes and "ads.json" 8, so index 38 is the first data byte. '[' becomes
  // 'X' while the recorded CRC still belongs to "[new]".
  bad_crc[30 + 8] = 'X';  // the data of the only entry
  // In turn: no ZIP at all, an end record cut from 22 bytes to 17, data that fails its CRC, and
  // zeros with no signature in them.
  for (const std::string& bytes : {std::string("not a zip"), good.substr(0, good.size() - 5),
                                   bad_crc, std::string(100, '\0')}) {
    std::ofstream(root_ + "/ads.zip", std::ios::binary) << bytes;
    EXPECT_TRUE(UnpackAdsArchive(root_ + "/ads.zip", ads_));
    EXPECT_EQ(Tree(), before);
  }
  EXPECT_TRUE(UnpackAdsArchive(root_ + "/missing.zip", ads_));
}

}  // namespace
}  // namespace corvane::ads
