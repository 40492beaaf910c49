/*
 * Tests the entry walk, the whole-file fallback and the Clash loaders on small files built in
 * memory and written to temporary paths. OpenCounter sits in the file-opening hook and shows which
 * route a load took: one open means the walk settled it, a second means the fallback ran.
 * Malformed inputs check the walk's own error through Decode and the final outcome through
 * LoadSite, since the two can differ. The case-folding table tests EqualFold directly.
 */
#include "common/geo/memloader/memloader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/geo/memloader/test_files.h"
#include "common/platform/file/file.h"

namespace quarl::memloader {
namespace {

using namespace geotest;  // NOLINT
using ::testing::HasSubstr;

// Counts the files opened through the hook, and can make reads fail.
class OpenCounter {
 public:
  // The hook captures this, so the counter must stay in place while installed; the destructor
  // takes the hook out again. The hook is shared by the whole process, so two counters must not
  // overlap.
  explicit OpenCounter(bool fail_reads = false) {
    file::SetOpenReadSeeker(
        [this,
         fail_reads](const std::string& path) -> Result<std::unique_ptr<file::ReadSeekCloser>> {
          // Counted before the outcome is known, so opens that lead to failing reads are included.
          opens_++;
          if (fail_reads) return std::unique_ptr<file::ReadSeekCloser>(new Failing());
          return file::OpenFile(path);
        });
  }
  ~OpenCounter() { file::SetOpenReadSeeker({}); }
  int opens() const { return opens_; }

 private:
  // Every seek fails, so DecodeFile stops while measuring and reports its own error in place of
  // "no seek". The message of Read can therefore come only from the whole-file read.
  struct Failing : file::ReadSeekCloser {
    Result<size_t> Read(std::span<uint8_t>) override { return Err(errors::New("disk on fire")); }
    Result<int64_t> Seek(int64_t, file::Whence) override { return Err(errors::New("no seek")); }
    Error Close() override { return Error(); }
  };
  int opens_ = 0;
};

// Holds an empty code and the code CN twice in different case, so that lookups can show which
// entry wins. The number given to DomainMsg is the domain type: tests below read 2 back as
// RootDomain and 0 as Plain.
const std::string kSiteFile = ListOf({
    SiteEntry("GOOGLE", {DomainMsg(2, "google.com"), DomainMsg(3, "www.google.com")}),
    SiteEntry("CN", {DomainMsg(2, "cn", {"cn"}), DomainMsg(0, "baidu")}),
    SiteEntry("", {DomainMsg(2, "empty.test")}),
    SiteEntry("cn", {DomainMsg(2, "second.test")}),
});

TEST(DecodeTest, FindsTheEntryBytesOfACode) {
  TempFile f(kSiteFile);
  auto got = Decode(f.path(), "google");
  ASSERT_TRUE(got) << got.error().Message();
  // Equality with the bare SiteEntry shows that the key and length ListOf puts before it are not
  // part of the result.
  EXPECT_EQ(*got,
            SiteEntry("GOOGLE", {DomainMsg(2, "google.com"), DomainMsg(3, "www.google.com")}));
}

// The misses sit close to real codes: a prefix, a longer word and a trailing space, so only a full
// match may succeed. The empty code is a valid request and finds the entry whose code is empty.
TEST(MemLoaderTest, CodeLookup) {
  TempFile f(kSiteFile);
  MemLoader loader;
  struct Case {
    std::string code;
    std::string first_domain;  // empty: not found
  };
  const std::vector<Case> cases = {
      {"cn", "cn"},
      {"CN", "cn"},
      {"Cn", "cn"},  // the first of two entries with one code wins
      {"google", "google.com"},
      {"", "empty.test"},
      {"C", ""},
      {"cnx", ""},
      {"GOOGLE ", ""},
  };
  for (const auto& c : cases) {
    // A new counter for each case starts from zero, so the expected count is 1 whatever ran
    // before.
    OpenCounter counter;
    auto site = loader.LoadSite(f.path(), c.code);
    if (c.first_domain.empty()) {
      ASSERT_FALSE(site) << c.code;
      EXPECT_EQ(site.error().Message(), "list " + c.code + " not found in " + f.path());
      EXPECT_EQ(counter.opens(), 1) << "no whole-file decode for a well-formed file";
      continue;
    }
    ASSERT_TRUE(site) << c.code << ": " << site.error().Message();
    ASSERT_GT((*site)->domain_size(), 0);
    EXPECT_EQ((*site)->domain(0).value(), c.first_domain) << c.code;
    EXPECT_EQ(counter.opens(), 1);
  }
}

TEST(MemLoaderTest, EntryFieldsComeBackWhole) {
  TempFile f(kSiteFile);
  auto site = MemLoader().LoadSite(f.path(), "cn");
  ASSERT_TRUE(site);
  EXPECT_EQ((*site)->country_code(), "CN");
  ASSERT_EQ((*site)->domain_size(), 2);
  EXPECT_EQ((*site)->domain(0).type(), kivo::common::geo::Domain::RootDomain);
  ASSERT_EQ((*site)->domain(0).attribute_size(), 1);
  EXPECT_EQ((*site)->domain(0).attribute(0).key(), "cn");
  EXPECT_EQ((*site)->domain(1).type(), kivo::common::geo::Domain::Plain);
}

TEST(MemLoaderTest, GeoIP) {
  // The explicit length is needed because the address contains zero bytes, at which a plain C
  // string would end.
  std::string v4("\x0a\x00\x00\x00", 4);
  std::string v6(16, '\0');
  v6[0] = 0x20;
  v6[1] = 0x01;
  // The wanted entry comes second, so the walk must skip PRIVATE by the right number of bytes to
  // reach it.
  TempFile f(ListOf({IPEntry("PRIVATE", {CidrMsg(v4, 8)}), IPEntry("XX", {CidrMsg(v6, 32)})}));
  auto ip = MemLoader().LoadIP(f.path(), "xx");
  ASSERT_TRUE(ip) << ip.error().Message();
  ASSERT_EQ((*ip)->cidr_size(), 1);
  EXPECT_EQ((*ip)->cidr(0).ip(), v6);
  EXPECT_EQ((*ip)->cidr(0).prefix(), 32u);
  auto missing = MemLoader().LoadIP(f.path(), "YY");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "country code YY not found in " + f.path());
}

// The very first key read meets the end of the file, which is a final "not found" and not a layout
// error, so the file is opened once.
TEST(MemLoaderTest, EmptyFileIsNotFoundWithoutFallback) {
  TempFile f("");
  OpenCounter counter;
  auto site = MemLoader().LoadSite(f.path(), "cn");
  ASSERT_FALSE(site);
  EXPECT_EQ(site.error().Message(), "list cn not found in " + f.path());
  EXPECT_EQ(counter.opens(), 1);
}

TEST(MemLoaderTest, OpenFailure) {
  auto site = MemLoader().LoadSite("/nonexistent/geosite.dat", "cn");
  ASSERT_FALSE(site);
  EXPECT_THAT(site.error().Message(),
              HasSubstr("failed to open file /nonexistent/geosite.dat: open /nonexistent/"));
  // The opening error must stay reachable as the cause beneath the added text.
  EXPECT_TRUE(site.error().Unwrap());
}

// What a geo file path may name besides a regular file: refused with a reason, never sized from
// an unchecked length.
TEST(MemLoaderTest, OnlyRegularFilesOfBoundedSize) {
  TempFile sparse("");
  // Extends the file to 2^40 bytes without writing data, far above the limit of 256 << 20 =
  // 268435456 bytes.
  ASSERT_EQ(::truncate(sparse.path().c_str(), off_t{1} << 40), 0);
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {sparse.path(), "read " + sparse.path() + ": larger than 268435456 bytes"},
      {"/dev/null", "open /dev/null: not a regular file (a character device)"},
      {"/tmp", "open /tmp: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto site = MemLoader().LoadSite(c.path, "cn");
    ASSERT_FALSE(site);
    // A substring here but the full text for the rules below: LoadSite may add its own prefix to
    // an opening error, while LoadClashDomains hands the error on unchanged.
    EXPECT_THAT(site.error().Message(), HasSubstr(c.want));
    EXPECT_TRUE(file::Refused.Of(site.error()));
    auto rules = LoadClashDomains(c.path);
    ASSERT_FALSE(rules);
    EXPECT_EQ(rules.error().Message(), c.want);
  }
}

// A pipe does not seek: it is read whole, once.
TEST(MemLoaderTest, HeldPipeIsReadWhole) {
  for (std::string code : {"google", "cn", "nowhere"}) {
    SCOPED_TRACE(code);
    // A new pipe for each code, because bytes read from a pipe are gone. The failed seek comes
    // before the first read, so the fallback still receives the whole content.
    HeldPipe pipe(kSiteFile);
    auto site = MemLoader().LoadSite(pipe.path(), code);
    if (code == "nowhere") {
      ASSERT_FALSE(site);
      // Here the not-found error comes from searching the decoded list, yet it reads the same as
      // the one from the walk.
      EXPECT_EQ(site.error().Message(), "list nowhere not found in " + pipe.path());
      continue;
    }
    ASSERT_TRUE(site) << site.error().Message();
    EXPECT_TRUE(EqualFold((*site)->country_code(), code));
  }
  HeldPipe rules("DOMAIN,a.test\n");
  auto domains = LoadClashDomains(rules.path());
  ASSERT_TRUE(domains) << domains.error().Message();
  ASSERT_EQ(domains->size(), 1u);
  EXPECT_EQ((*domains)[0].value(), "a.test");
}

TEST(MemLoaderTest, ReadErrorFallsBackAndTheFallbackErrorIsReturned) {
  TempFile f(kSiteFile);
  OpenCounter counter(/*fail_reads=*/true);
  auto bytes = Decode(f.path(), "cn");
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(errors::Is(bytes.error(), ErrFailedToReadBytes()));
  auto site = MemLoader().LoadSite(f.path(), "cn");
  ASSERT_FALSE(site);
  // The walk's own error is replaced by that of the whole-file read, which is the one that tells
  // the user what went wrong.
  EXPECT_EQ(site.error().Message(), "disk on fire");
  EXPECT_EQ(counter.opens(), 3);  // Decode, then the walk and the whole-file read of LoadSite
}

// Files the walk cannot follow. `walk` is the walk's error; `found` tells whether the whole-file
// decode still finds "CN" (else the load fails with the decoder's or a not-found error).
struct MalformedCase {
  std::string name;
  std::string bytes;
  // An accessor, not an error value: the test calls it and compares with errors::Is.
  const Error& (*walk)();
  bool found;
};

std::vector<MalformedCase> MalformedCases() {
  const std::string cn = SiteEntry("CN", {DomainMsg(2, "cn")});
  // An entry that starts with its domains, then its code.
  std::string domain_first = Bytes(2, DomainMsg(2, "cn")) + Bytes(1, "CN");
  std::string full = ListOf({cn});
  // The fallback rescues only files that are valid protobuf in an unexpected order, such as a code
  // after its domains. Damaged lengths defeat both routes. With ten bytes, a last byte of 2 is
  // already too much, since only one bit is left. With an entry length of 2^63 the code matches,
  // but just 4 bytes of the entry arrive before the end.
  return {
      {"entry not starting with its code", ListOf({domain_first}), ErrInvalidGeodataFile, true},
      {"other top-level field first", VarintField(2, 7) + full, ErrInvalidGeodataFile, true},
      {"cut inside the matching entry", full.substr(0, full.size() - 2),
       ErrFailedToReadExpectedLenBytes, false},
      {"eleven-byte varint", "\x0a" + std::string(10, '\xff') + "\x01", ErrInvalidGeodataVarLength,
       false},
      {"ten-byte varint overflowing 64 bits", "\x0a" + std::string(9, '\xff') + "\x02",
       ErrInvalidGeodataVarLength, false},
      {"endless varint", "\x0a" + std::string(100000, '\xff'), ErrInvalidGeodataVarLength, false},
      {"entry length of 2^63 on the matching code",
       "\x0a" + Varint(uint64_t(1) << 63) + Bytes(1, "CN"), ErrFailedToReadExpectedLenBytes, false},
      {"code length past the end", "\x0a" + Varint(1000) + "\x0a" + Varint(500) + "CN",
       ErrFailedToReadExpectedLenBytes, false},
      {"entry shorter than its code",
       "\x0a\x02\x0a\x02"
       "CN" +
           full,
       ErrInvalidGeodataFile, false},
      {"entry length zero", "\x0a\x00\x0a\x00" + full, ErrInvalidGeodataFile, false},
  };
}

TEST(MemLoaderTest, MalformedFiles) {
  for (const auto& c : MalformedCases()) {
    SCOPED_TRACE(c.name);
    TempFile f(c.bytes);
    auto bytes = Decode(f.path(), "cn");
    ASSERT_FALSE(bytes);
    // Checks the reason as well as the failure, because a wrong error kind would change whether
    // LoadSite falls back.
    EXPECT_TRUE(errors::Is(bytes.error(), c.walk())) << bytes.error().Message();
    auto site = MemLoader().LoadSite(f.path(), "cn");
    EXPECT_EQ(bool(site), c.found) << (site ? "" : site.error().Message());
    if (site) {
      EXPECT_EQ((*site)->domain(0).value(), "cn");
    }
  }
}

// The two lengths lie on either side of the skip limit, 2^62 - 1. For 2^63 the rest to skip is
// 2^63 - 4, over the limit, so the walk reports the code as absent without seeking. For 2^62 it is
// 2^62 - 4, just under, so the seek is tried.
TEST(MemLoaderTest, HugeLengthOfASkippedEntryMeansNotFound) {
  TempFile f("\x0a" + Varint(uint64_t(1) << 63) + Bytes(1, "XX") + "trailing");
  auto site = MemLoader().LoadSite(f.path(), "cn");
  ASSERT_FALSE(site);
  EXPECT_EQ(site.error().Message(), "list cn not found in " + f.path());
  // A skip the file system refuses leaves the walk on bytes that are no entry key.
  TempFile g("\x0a" + Varint(uint64_t(1) << 62) + Bytes(1, "XX") + "trailing");
  EXPECT_FALSE(MemLoader().LoadSite(g.path(), "cn"));
}

TEST(EqualFoldTest, Table) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // Characters are compared one to one, so sharp s does not equal SS. The literal is split before
  // the e because a hex escape would otherwise take that letter as another digit.
  const std::vector<Case> cases = {
      {"cn", "CN", true},
      {"geolocation-!cn", "GEOLOCATION-!CN", true},
      {"cn", "cnn", false},
      {"", "", true},
      {"\xc3\x84", "\xc3\xa4", true},  // Ä ä
      {"k", "\xe2\x84\xaa", true},     // Kelvin sign
      {"\xce\xa3", "\xcf\x83", true},  // Σ σ
      {"stra\xc3\x9f"
       "e",
       "STRASSE", false},
      {"\xff", "\xfe", false},  // bytes that are not UTF-8 compare exactly
      {"\xff", "\xff", true},
      {"a", "\xc3\x84", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(ClashLoadTest, OpensAndReads) {
  // One rule of each kind in a single file: each loader must pick out its own and ignore the other
  // two, hence the count of 1 three times.
  TempFile f("payload:\n  - DOMAIN-SUFFIX,a.test\n  - PROCESS-NAME,curl\n  - 10.0.0.0/8\n",
             ".yaml");
  MemLoader loader;
  auto d = loader.LoadDomains(f.path());
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 1u);
  EXPECT_EQ((*d)[0].value(), "a.test");
  auto c = loader.LoadCidrs(f.path());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->size(), 1u);
  auto a = loader.LoadApps(f.path());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 1u);
  auto missing = loader.LoadDomains("/nonexistent/rules.yaml");
  ASSERT_FALSE(missing);
  // The path is inside the message even though the loader adds nothing to the opening error.
  EXPECT_THAT(missing.error().Message(), HasSubstr("open /nonexistent/rules.yaml"));
}

}  // namespace
}  // namespace quarl::memloader
