/*
 * Checks the file transfer from both ends over in-memory streams and a temporary folder on disk.
 * The first tests call the header codec, the name rules and the progress throttle directly with
 * tables of inputs. The receiving tests feed hand-built byte streams to a Receiver and then look
 * at three things: the returned Error, the recorded events and what lies on disk. The sending
 * tests pass the receiver fixture's Receiver, or a far end that misbehaves, to Send as its
 * handler. The fixture's callback appends to one event list under a mutex, so a test that loops
 * over cases clears it or reads its last entry.
 */
#include "app/filetransfer/filetransfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

#include "common/buf/buffer.h"
#include "common/buf/multi_buffer.h"
#include "common/buf/reader.h"
#include "common/pipe/link.h"
#include "common/testutil/buffers.h"
#include "common/testutil/stepped_reader.h"
#include "common/testutil/testutil.h"

namespace quarl::filetransfer {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string Hdr(std::string_view name, uint64_t size) { return EncodeHeader(name, size); }

// The fixed seed gives the same bytes for the same arguments, so a failure can be repeated. The
// bytes may include NUL and newlines, which is why the file helpers below open in binary mode.
std::string RandomText(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void WriteText(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

// ---- header ----

struct HeaderCase {
  const char* name;
  std::string bytes;
  std::string want_name;  // empty: an error is expected
  uint64_t want_size;
  // The test branches on this field, not on want_name: an empty string starts with its terminating
  // NUL, so `*c.want_error` is false and the decode has to succeed.
  const char* want_error;
};

std::vector<HeaderCase> HeaderCases() {
  // The first 7 bytes are magic (4), version (1) and name length (2), so a stream built from this
  // announces a 5-byte name. Adding "a.txt" and nothing else ends it exactly where the size should
  // begin.
  std::string prefix_only = Hdr("a.txt", 5).substr(0, 7);
  std::string v2 = Hdr("a.txt", 5);
  // Offset 4 is the version byte, right after the four bytes of magic.
  v2[4] = 2;
  std::string bad_magic = Hdr("a.txt", 5);
  bad_magic[0] = 'k';
  std::string len0 = Hdr("a.txt", 5);
  // Offsets 5 and 6 hold the name length; both have to be zero for a length of 0.
  len0[5] = len0[6] = 0;
  // Written by hand to announce a length just past the limit: the bytes 04 01 are 4 * 256 + 1 =
  // 1025. The name and size really follow, so the length check alone can cause the error, not a
  // short read.
  std::string len1025 = "KVFT\x01\x04\x01" + std::string(1025, 'n') + std::string(8, '\0');
  // Where the cut falls decides the message: a stream ending on a field's first byte gives "EOF",
  // one ending inside a field gives "unexpected EOF". Nine bytes are the prefix plus 2 of 6 name
  // bytes; 15 are prefix, 5 name bytes and 3 of 8 size bytes. A size of all ones still decodes,
  // because the size limit is applied by the receiver and not by the decoder.
  return {
      {"plain", Hdr("a.txt", 5), "a.txt", 5, ""},
      {"size of all ones", Hdr("x", ~uint64_t{0}), "x", ~uint64_t{0}, ""},
      {"name of 1024 bytes", Hdr(std::string(1024, 'n'), 0), std::string(1024, 'n'), 0, ""},
      {"name of 1025 bytes", len1025, "", 0, "invalid filename length"},
      {"name length 0", len0, "", 0, "invalid filename length"},
      {"version 2", v2, "", 0, "unsupported file transfer version: 2"},
      {"bad magic", bad_magic, "", 0, "invalid file transfer magic"},
      {"nothing", "", "", 0, "read header prefix: EOF"},
      {"three bytes", "KVF", "", 0, "read header prefix: unexpected EOF"},
      {"name cut short", Hdr("abcdef", 1).substr(0, 9), "", 0, "read filename: unexpected EOF"},
      {"no size", prefix_only + "a.txt", "", 0, "read size: EOF"},
      {"size cut short", Hdr("a.txt", 5).substr(0, 15), "", 0, "read size: unexpected EOF"},
  };
}

TEST(HeaderTest, ReadFromBytesAndFromAStreamAlike) {
  for (const auto& c : HeaderCases()) {
    SCOPED_TRACE(c.name);
    size_t used = 0;
    auto from_bytes = DecodeHeaderBytes(testutil::BytesOf(c.bytes), &used);
    // The stream hands its bytes over one at a time, so every read boundary is crossed.
    auto from_stream = testutil::RunCo([&]() -> asio::awaitable<Result<Header>> {
      testutil::SteppedReader r(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(),
                                1);
      co_return co_await DecodeHeader(r);
    });
    // One set of expectations runs over both results, so a difference in value or error text
    // between the two decoders fails here.
    for (const auto* got : {&from_bytes, &from_stream}) {
      if (*c.want_error) {
        ASSERT_FALSE(*got);
        EXPECT_EQ(got->error().Message(), c.want_error);
      } else {
        ASSERT_TRUE(*got) << got->error().Message();
        EXPECT_EQ((*got)->name, c.want_name);
        EXPECT_EQ((*got)->size, c.want_size);
      }
    }
    if (from_bytes) {
      // The successful inputs hold one header and no content, so the count has to equal the whole
      // input. Nothing is expected of `used` after an error.
      EXPECT_EQ(used, c.bytes.size());
    }
  }
}

TEST(HeaderTest, LayoutIsBigEndianAndNameLengthPrefixed) {
  // The length 17 (4 + 1 + 2 + 2 + 8) is passed explicitly because the bytes contain a NUL, which
  // would otherwise end the string early. The literal is split before "ab" because a and b are hex
  // digits and would be read as part of the \x02 escape.
  EXPECT_EQ(Hdr("ab", 0x0102030405060708), std::string("KVFT\x01\x00\x02"
                                                       "ab\x01\x02\x03\x04\x05\x06\x07\x08",
                                                       17));
  // The fixed part is 15 bytes: the 7-byte prefix and the 8-byte size.
  EXPECT_EQ(Hdr(std::string(300, 'n'), 0).size(), 300u + 15u);
}

TEST(HeaderTest, VersionErrorWrapsOneComparableError) {
  std::string v7 = Hdr("a", 0);
  v7[4] = 7;
  auto a = DecodeHeaderBytes(testutil::BytesOf(v7));
  v7[4] = 0;
  auto b = DecodeHeaderBytes(testutil::BytesOf(v7));
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error().Message(), "unsupported file transfer version: 7");
  // The two messages differ in their number, yet both wrap the same cause, so callers can
  // recognise a version mismatch with errors::Is instead of comparing text.
  EXPECT_TRUE(errors::Is(a.error(), errors::Cause(b.error())));
}

// ---- names ----

TEST(NameTest, SanitizeKeepsTheBaseNameOnly) {
  struct Case {
    const char* in;
    const char* want;  // null: refused with `err`
    const char* err;
  } cases[] = {
      {"../../etc/passwd", "passwd", ""},
      {"dir\\sub\\a.txt", "a.txt", ""},
      {"  a.txt  ", "a.txt", ""},
      {"/abs/path/b.bin", "b.bin", ""},
      {"trailing/slash/", "slash", ""},
      {"dir/ spaced name.txt ", "spaced name.txt", ""},
      {"отчёт.pdf", "отчёт.pdf", ""},
      {"..", nullptr, "invalid filename"},
      {".", nullptr, "invalid filename"},
      {"/", nullptr, "invalid filename"},
      {"///", nullptr, "invalid filename"},
      {"   ", nullptr, "invalid filename"},
      {"", nullptr, "invalid filename"},
      {"a/..", nullptr, "invalid filename"},
      {"a\\..\\", nullptr, "invalid filename"},
      {"bad\xff.txt", nullptr, "invalid filename encoding"},
      {"over\xc0\xaf.txt", nullptr, "invalid filename encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Cleaning works on the last element once backslashes count as slashes: "a\..\" becomes
    // "a/../", whose last element is "..", and is refused, while "trailing/slash/" still yields
    // "slash". C0 AF is an overlong UTF-8 form of a slash and has to fail as bad encoding.
    auto got = SanitizeFilename(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// What a sender announces is a name, never a path: the receiver refuses anything that could
// pick another folder or make a hidden file, where the sender's own cleaning keeps a base name.
TEST(NameTest, ReceivedNamesAreRefusedUnlessPlain) {
  struct Case {
    // A std::string and not a const char*, because one row has a NUL inside the name; as a C
    // string it would shrink to "a" and be accepted.
    std::string in;
    const char* want;  // null: refused with `err`
    const char* err;
  } cases[] = {
      {"report.pdf", "report.pdf", ""},
      {"  spaced name.txt ", "spaced name.txt", ""},
      {"отчёт.pdf", "отчёт.pdf", ""},
      {"a.b.c", "a.b.c", ""},
      {"../x", nullptr, "invalid filename"},
      {"../../etc/passwd", nullptr, "invalid filename"},
      {"a/b", nullptr, "invalid filename"},
      {"/abs", nullptr, "invalid filename"},
      {"dir\\a.txt", nullptr, "invalid filename"},
      {".hidden", nullptr, "invalid filename"},
      {" .hidden", nullptr, "invalid filename"},
      {"..", nullptr, "invalid filename"},
      {"a..b", nullptr, "invalid filename"},
      {std::string("a\0b", 3), nullptr, "invalid filename"},
      {"", nullptr, "invalid filename"},
      {"bad\xff.txt", nullptr, "invalid filename encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ReceivedFilename(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(NameTest, NumberedFormsPutTheNumberBeforeTheLastDot) {
  struct Case {
    const char* name;
    int n;
    const char* want;
  } cases[] = {
      {"a.txt", 0, "a.txt"},
      {"a.txt", 1, "a (1).txt"},
      {"a.txt", 2, "a (2).txt"},
      {"backup.tar.gz", 1, "backup.tar (1).gz"},
      {".bashrc", 1, " (1).bashrc"},
      {"README", 3, "README (3)"},
      {"report.pdf", 12, "report (12).pdf"},
  };
  // Only the last dot counts, so "backup.tar.gz" is split before "gz". In ".bashrc" that dot is
  // the first character, which leaves an empty stem and a name starting with a blank; "README" has
  // no dot and takes the number at its end.
  for (const auto& c : cases) EXPECT_EQ(NumberedName(c.name, c.n), c.want) << c.name;
}

// ---- progress ----

TEST(ProgressTest, ReportsPerQuarterMebibyteOrTenthOfASecond) {
  // Time stands still until Advance is called, so the first half of the test exercises the byte
  // threshold alone.
  clock::ManualTime time;
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  constexpr uint64_t kTotal = 10 << 20;
  ThrottledProgress p(kTotal, [&](uint64_t d, uint64_t t) { reports.emplace_back(d, t); });
  // Each step adds 8 KiB, so 32 steps make 256 KiB: calls 1, 33, 65 and so on up to 1249 report,
  // which is 40 reports. Call 1280 reaches the total only 248 KiB after the last of them and
  // reports for that reason.
  for (uint64_t done = 0; done < kTotal; done += 8192) p.Add(8192);
  // The first count, then every 256 KiB from it (8 KiB + k * 256 KiB for k = 0..39), then the
  // total: 41 reports where an unthrottled counter would make 1,280.
  ASSERT_EQ(reports.size(), 41u);
  EXPECT_EQ(reports.front(), std::make_pair(uint64_t{8192}, kTotal));
  EXPECT_EQ(reports[1].first, 8192u + (256u << 10));
  EXPECT_EQ(reports.back(), std::make_pair(kTotal, kTotal));

  // Time opens the throttle too.
  reports.clear();
  // A total of 0 stands for an unknown size, so reaching the total cannot trigger a report. The
  // count goes 1 (reported as the first), 2, 3 at 99 ms, then 4 at 100 ms, which is reported.
  // Adding 0 or a negative number reports nothing, and Force reports its own figure although no
  // time has passed.
  ThrottledProgress q(0, [&](uint64_t d, uint64_t) { reports.emplace_back(d, 0); });
  q.Add(1);
  q.Add(1);
  time.Advance(std::chrono::milliseconds(99));
  q.Add(1);
  time.Advance(std::chrono::milliseconds(1));
  q.Add(1);
  q.Add(0);
  q.Add(-5);
  q.Force(100);
  EXPECT_EQ(reports, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 0}, {4, 0}, {100, 0}}));
}

// ---- receiving ----

class ReceiveTest : public testutil::LeakCheck {
 protected:
  void SetUp() override {
    LeakCheck::SetUp();
    // mkdtemp writes the chosen name back into its argument, so this has to be a modifiable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/kvft_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Two levels below the root and deliberately not created here: the receiver has to make both,
    // which lets a test check the mode of the parent as well.
    save_ = root_ / "in" / "box";
  }
  void TearDown() override {
    fs::remove_all(root_);
    LeakCheck::TearDown();
  }

  // The callback looks up on_event_ when an event arrives, so a test may set the hook after making
  // the receiver. It captures the fixture itself, so the receiver must not deliver events after
  // the fixture is gone.
  std::shared_ptr<Receiver> MakeReceiver(FreeSpaceFunc free_space = FreeSpace) {
    return std::make_shared<Receiver>(
        save_.string(),
        [this](const ReceiveEvent& ev) {
          std::lock_guard l(mu_);
          events_.push_back(ev);
          // The hook runs while mu_ is held. It may touch plain counters without a lock of its
          // own, but it must not lock mu_, which is not recursive.
          if (on_event_) on_event_(ev);
        },
        std::move(free_space));
  }

  // Streams `chunks` to the receiver (then the end of the stream) and returns its result.
  Error Receive(Receiver& r, std::vector<std::string> chunks) {
    // The feeder runs beside the receiver and not before it, so content larger than the pipe takes
    // at once can still flow. The result is the receiver's alone.
    return testutil::RunCo([&]() -> asio::awaitable<Error> {
      auto [mine, theirs] = pipe::NewLinks(1 << 20, false);
      asio::co_spawn(co_await asio::this_coro::executor, Feed(theirs, std::move(chunks)),
                     asio::detached);
      co_return co_await r.HandleFlow(Context(), Destination(), mine);
    });
  }

  // Parameters are taken by value so that this detached coroutine owns its chunks and its link and
  // does not depend on the caller's locals.
  static asio::awaitable<void> Feed(std::shared_ptr<pipe::Link> w,
                                    std::vector<std::string> chunks) {
    for (const auto& c : chunks) {
      // A receiver that refuses the header stops reading, so a failed write here is an expected
      // way to end and is not reported.
      if (co_await w->WriteMultiBuffer(testutil::FromText(c))) break;
    }
    // Without the close, a receiver still waiting for announced bytes would not see the stream
    // end, and the short-file case could not finish.
    co_await w->CloseWrite();
  }

  // A missing folder counts as empty, since a refusal may come before the folder is made.
  // Temporary files are listed too, so comparing against an exact set also shows that none was
  // left behind.
  std::set<std::string> Listing() {
    std::set<std::string> out;
    if (!fs::exists(save_)) return out;
    for (const auto& e : fs::directory_iterator(save_)) out.insert(e.path().filename().string());
    return out;
  }

  // lstat looks at the entry itself and not at a link's target. The mask keeps the permission and
  // special bits and drops the file type.
  static unsigned ModeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path root_, save_;
  std::mutex mu_;
  std::vector<ReceiveEvent> events_;
  std::function<void(const ReceiveEvent&)> on_event_;
};

TEST_F(ReceiveTest, StoresTheFileUnderItsNameOwnerOnly) {
  auto r = MakeReceiver();
  const std::string body = RandomText(3 << 20, 1);
  // Header and content cut at odd places.
  const std::string all = Hdr("passwd", body.size()) + body;
  // The header is 7 + 6 + 8 = 21 bytes. The first cut falls inside the magic, and the second chunk
  // ends at byte 23, two bytes into the content, so the receiver must keep content that arrives
  // together with the header.
  std::vector<std::string> chunks = {all.substr(0, 3), all.substr(3, 20), all.substr(23)};
  ASSERT_FALSE(Receive(*r, chunks));
  EXPECT_EQ(Listing(), std::set<std::string>{"passwd"});
  EXPECT_EQ(ReadAll(save_ / "passwd"), body);
  EXPECT_EQ(ModeOf(save_ / "passwd"), 0600u);
  EXPECT_EQ(ModeOf(save_), 0700u);
  EXPECT_EQ(ModeOf(save_.parent_path()), 0700u);

  ASSERT_GE(events_.size(), 3u);
  EXPECT_EQ(events_.front().filename, "passwd");
  EXPECT_EQ(events_.front().save_path, (save_ / "passwd").string());
  EXPECT_EQ(events_.front().done, 0u);
  EXPECT_EQ(events_.front().total, body.size());
  const auto& last = events_.back();
  EXPECT_TRUE(last.complete);
  EXPECT_FALSE(last.err);
  EXPECT_EQ(last.done, body.size());
  // The last event is left out because it alone may be complete. The others have to show `done`
  // never falling, which a progress display relies on.
  for (size_t i = 0; i + 1 < events_.size(); ++i) {
    EXPECT_FALSE(events_[i].complete);
    if (i > 0) {
      EXPECT_GE(events_[i].done, events_[i - 1].done);
    }
  }
}

TEST_F(ReceiveTest, SameNameTwiceTakesTheNextNumberAndLeavesTheFirstAlone) {
  auto r = MakeReceiver();
  ASSERT_FALSE(Receive(*r, {Hdr("a.txt", 3) + "one"}));
  ASSERT_FALSE(Receive(*r, {Hdr("a.txt", 3) + "two"}));
  // The leading blank is trimmed before the lookup, so this name collides with the two stored ones
  // and moves on to number 2.
  ASSERT_FALSE(Receive(*r, {Hdr(" a.txt", 5) + "three"}));
  EXPECT_EQ(Listing(), (std::set<std::string>{"a.txt", "a (1).txt", "a (2).txt"}));
  EXPECT_EQ(ReadAll(save_ / "a.txt"), "one");
  EXPECT_EQ(ReadAll(save_ / "a (1).txt"), "two");
  EXPECT_EQ(ReadAll(save_ / "a (2).txt"), "three");
}

TEST_F(ReceiveTest, EmptyFileIsStoredAndCompletes) {
  auto r = MakeReceiver();
  // No content follows, so completion has to come from the size alone and not from a chunk
  // arriving.
  ASSERT_FALSE(Receive(*r, {Hdr("empty", 0)}));
  EXPECT_EQ(Listing(), std::set<std::string>{"empty"});
  EXPECT_EQ(fs::file_size(save_ / "empty"), 0u);
  EXPECT_TRUE(events_.back().complete);
}

TEST_F(ReceiveTest, BytesPastTheSizeAreNotStored) {
  auto r = MakeReceiver();
  // The file ends after the 2 announced bytes, and the surplus is no error.
  ASSERT_FALSE(Receive(*r, {Hdr("a", 2) + "abEXTRA"}));
  EXPECT_EQ(ReadAll(save_ / "a"), "ab");
}

TEST_F(ReceiveTest, RefusalsStoreNothing) {
  struct Case {
    const char* name;
    std::string stream;
    uint64_t free;
    const char* error;
    bool named;  // whether the failure event names the file
  } cases[] = {
      {"size 2^63", Hdr("big", kSizeLimit) + "x", ~uint64_t{0},
       "file size 9223372036854775808 is not supported", true},
      {"size of all ones", Hdr("big", ~uint64_t{0}), ~uint64_t{0},
       "file size 18446744073709551615 is not supported", true},
      {"above the free space", Hdr("big", 11) + std::string(11, 'x'), 10,
       "not enough free space in save dir: 11 bytes needed, 10 free", true},
      {"short file", Hdr("half", 100) + std::string(50, 'x'), ~uint64_t{0},
       "short file: missing 50 bytes", true},
      {"bad magic",
       "XXXX\x01\x00\x01"
       "a" +
           std::string(8, '\0'),
       ~uint64_t{0}, "invalid file transfer magic", false},
      {"dot dot", Hdr("..", 1) + "x", ~uint64_t{0}, "invalid filename", false},
      {"up a folder", Hdr("../x", 1) + "x", ~uint64_t{0}, "invalid filename", false},
      {"into a folder", Hdr("a/b", 1) + "x", ~uint64_t{0}, "invalid filename", false},
      {"hidden", Hdr(".hidden", 1) + "x", ~uint64_t{0}, "invalid filename", false},
      {"cut header", Hdr("a.txt", 1).substr(0, 10), ~uint64_t{0}, "read filename: unexpected EOF",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    uint64_t free = c.free;
    // The free space is faked per case. The largest value rules out lack of space as the reason,
    // while the 10 bytes of one case fall one short of its 11-byte file.
    auto r = MakeReceiver([free](const std::string&) -> Result<uint64_t> { return free; });
    Error err = Receive(*r, {c.stream});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(Listing(), std::set<std::string>{});
    ASSERT_FALSE(events_.empty());
    const auto& last = events_.back();
    EXPECT_EQ(last.err.Message(), c.error);
    EXPECT_FALSE(last.complete);
    // A failure reports no bytes as done, even in the short-file case where 50 of 100 bytes did
    // arrive.
    EXPECT_EQ(last.done, 0u);
    EXPECT_EQ(!last.filename.empty(), c.named);
    // Nothing anywhere under the test's folder: not beside the save folder, not above it.
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      // Folders are allowed, since the save folder may have been made before the failure; a plain
      // file would be a temporary one that was not removed.
      EXPECT_TRUE(e.is_directory()) << e.path();
    }
  }
}

TEST_F(ReceiveTest, ALookupFailureOtherThanAbsenceStopsTheSearch) {
  auto r = MakeReceiver();
  // Too long for the file system: the lookup fails with ENAMETOOLONG, not ENOENT.
  const std::string name(300, 'n');
  Error err = Receive(*r, {Hdr(name, 1) + "x"});
  ASSERT_TRUE(err);
  // rfind with position 0 tests for a prefix; the rest of the message holds the path, which
  // differs from run to run.
  EXPECT_EQ(err.Message().rfind("create temp file: lstat ", 0), 0u) << err.Message();
  EXPECT_NE(err.Message().find("File name too long"), std::string::npos) << err.Message();
  EXPECT_EQ(Listing(), std::set<std::string>{});
}

TEST_F(ReceiveTest, ATemporaryFileInTheWayIsNeitherFollowedNorReused) {
  auto r = MakeReceiver();
  fs::create_directories(save_);
  // A stale temporary file of another stream, and a link planted where the next one would go.
  WriteText(save_ / "a.txt.kvft.tmp", "stale");
  WriteText(root_ / "outside", "precious");
  fs::create_symlink(root_ / "outside", save_ / "a (1).txt.kvft.tmp");
  // The stale file blocks "a.txt" and the link blocks "a (1).txt", since O_EXCL fails on a link as
  // well, so the content lands under number 2. The final name "a.txt" stays unused: a busy
  // temporary name alone is enough to skip a number.
  ASSERT_FALSE(Receive(*r, {Hdr("a.txt", 3) + "new"}));
  EXPECT_EQ(ReadAll(save_ / "a (2).txt"), "new");
  EXPECT_EQ(ReadAll(save_ / "a.txt.kvft.tmp"), "stale");
  EXPECT_EQ(ReadAll(root_ / "outside"), "precious");
  EXPECT_FALSE(fs::exists(save_ / "a.txt"));
}

TEST_F(ReceiveTest, AFileThatAppearsMeanwhileIsNotReplaced) {
  auto r = MakeReceiver();
  // Someone stores a.txt between the choice of the name and the move into place.
  on_event_ = [&](const ReceiveEvent& ev) {
    // Picks the event sent when the name is chosen, before any content counts. Failure events also
    // carry done == 0, hence the check of err, and the exists check keeps a file already in place
    // from being overwritten.
    if (ev.done == 0 && !ev.save_path.empty() && !ev.err && !fs::exists(ev.save_path)) {
      WriteText(ev.save_path, "theirs");
    }
  };
  ASSERT_FALSE(Receive(*r, {Hdr("a.txt", 4) + "mine"}));
  EXPECT_EQ(ReadAll(save_ / "a.txt"), "theirs");
  EXPECT_EQ(ReadAll(save_ / "a (1).txt"), "mine");
  // The path in the first event is provisional; the last event names the file that was really
  // stored.
  EXPECT_EQ(events_.back().save_path, (save_ / "a (1).txt").string());
  EXPECT_EQ(Listing(), (std::set<std::string>{"a.txt", "a (1).txt"}));
}

TEST_F(ReceiveTest, TwoStreamsOfOneNameAtOnceGiveTwoIntactFiles) {
  auto r = MakeReceiver();
  const std::string one = RandomText(2 << 20, 2), two = RandomText(2 << 20, 3);
  Error e1, e2;
  testutil::RunCo([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Both contents wait until both streams have chosen their file: then both temporary files
    // exist at once, which is when two streams of one name used to share one.
    auto gate = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    int chosen = 0;
    // Progress events have a nonzero `done` and fail the first test, so `chosen` goes up once per
    // stream. The timer never expires by itself, and cancel() wakes just the waits already begun,
    // so both feeds have to be waiting by the time the second file is chosen.
    on_event_ = [&](const ReceiveEvent& ev) {
      if (ev.done == 0 && !ev.save_path.empty() && !ev.err && ++chosen == 2) gate->cancel();
    };
    // The lambda captures nothing and takes what it needs as parameters, because a coroutine's
    // frame keeps its parameters but not the captures of the lambda object.
    auto feed = [](std::shared_ptr<pipe::Link> w, std::shared_ptr<asio::steady_timer> gate,
                   std::string header, std::string body) -> asio::awaitable<void> {
      co_await w->WriteMultiBuffer(testutil::FromText(header));
      // as_tuple turns the cancellation into a returned error code; without it the wake-up would
      // throw and the content would never be sent.
      co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
      co_await w->WriteMultiBuffer(testutil::FromText(body));
      co_await w->CloseWrite();
    };
    auto [a, a_peer] = pipe::NewLinks(4 << 20, false);
    auto [b, b_peer] = pipe::NewLinks(4 << 20, false);
    asio::co_spawn(ex, feed(a_peer, gate, Hdr("a.txt", one.size()), one), asio::detached);
    asio::co_spawn(ex, feed(b_peer, gate, Hdr("a.txt", two.size()), two), asio::detached);
    auto recv = [](std::shared_ptr<Receiver> r, std::shared_ptr<pipe::Link> rw,
                   Error* out) -> asio::awaitable<void> {
      *out = co_await r->HandleFlow(Context(), Destination(), rw);
    };
    asio::co_spawn(ex, recv(r, a, &e1), asio::detached);
    co_await recv(r, b, &e2);
  });
  ASSERT_FALSE(e1) << e1.Message();
  ASSERT_FALSE(e2) << e2.Message();
  EXPECT_EQ(Listing(), (std::set<std::string>{"a.txt", "a (1).txt"}));
  // Which stream gets the plain name depends on scheduling, so the contents are compared as a set.
  // Bytes mixed between the streams would match neither body.
  std::set<std::string> bodies = {ReadAll(save_ / "a.txt"), ReadAll(save_ / "a (1).txt")};
  EXPECT_EQ(bodies, (std::set<std::string>{one, two}));
}

TEST_F(ReceiveTest, UdpIsRefused) {
  auto r = MakeReceiver();
  Error err = testutil::RunCo([&]() -> asio::awaitable<Error> {
    // The null stream shows that the refusal has to come before the stream is used.
    co_return co_await r->HandlePacketConn(Context(), Destination(), nullptr);
  });
  EXPECT_EQ(err.Message(), "file transfer does not accept UDP");
}

// ---- sending ----

class SendTest : public ReceiveTest {};

TEST_F(SendTest, ThroughAHandlerToTheReceiver) {
  auto r = MakeReceiver();
  const std::string body = RandomText((5 << 20) + 17, 4);
  WriteText(root_ / "photo.jpg", body);
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  Error err = testutil::RunCo([&]() -> asio::awaitable<Error> {
    // The Receiver is itself the handler, so both ends run in this process. Send waits for the far
    // end to finish, which is why the stored file can be compared as soon as it returns.
    co_return co_await Send(Context(), r, (root_ / "photo.jpg").string(),
                            [&](uint64_t d, uint64_t t) { reports.emplace_back(d, t); });
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadAll(save_ / "photo.jpg"), body);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), std::make_pair(uint64_t(body.size()), uint64_t(body.size())));
  EXPECT_TRUE(events_.back().complete);
}

// The sender reads the next batch of the file while the one before it is written: sizes around
// the batch's edges (1 MiB) arrive whole and in order, the last batch neither dropped nor doubled.
TEST_F(SendTest, SizesAroundTheReadBatchArriveWhole) {
  constexpr size_t kMiB = 1 << 20;
  const size_t sizes[] = {0, 1, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB, 3 * kMiB - 1};
  int seed = 10;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    // Without a fresh folder the second round would be stored as "part (1).bin" and the listing
    // would not match.
    fs::remove_all(save_);
    auto r = MakeReceiver();
    const std::string body = RandomText(size, seed++);
    WriteText(root_ / "part.bin", body);
    Error err = testutil::RunCo([&]() -> asio::awaitable<Error> {
      co_return co_await Send(Context(), r, (root_ / "part.bin").string(), nullptr);
    });
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Listing(), std::set<std::string>{"part.bin"});
    EXPECT_TRUE(ReadAll(save_ / "part.bin") == body);
  }
}

TEST_F(SendTest, RefusesWhatIsNoFile) {
  fs::create_directories(root_ / "dir");
  struct Case {
    fs::path path;
    const char* error;
  } cases[] = {
      {root_ / "missing", "stat file: No such file or directory"},
      {root_ / "dir", "path is a directory"},
  };
  for (const auto& c : cases) {
    auto r = MakeReceiver();
    Error err = testutil::RunCo([&]() -> asio::awaitable<Error> {
      co_return co_await Send(Context(), r, c.path.string(), nullptr);
    });
    // The exact text also shows that Send passes these errors on without a prefix of its own.
    EXPECT_EQ(err.Message(), c.error);
  }
}

// A far end that reads everything and then fails, as a receiver that cannot store the file.
class FailingEnd final : public i::FlowHandler {
 public:
  // It fails only after reading to the end, when the sender's writes have gone through, so a
  // sender that judged by its writes alone would report success.
  asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr rw) override {
    while (true) {
      auto more = co_await rw->ReadMultiBuffer();
      if (!more) break;
      more->Release();
    }
    co_return errors::New("disk full");
  }
};

TEST_F(SendTest, AFarEndThatFailsIsNoSuccess) {
  WriteText(root_ / "f", RandomText(100000, 6));
  Error err = testutil::RunCo([&]() -> asio::awaitable<Error> {
    co_return co_await Send(Context(), std::make_shared<FailingEnd>(), (root_ / "f").string(),
                            nullptr);
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "send file: disk full");
}

// A far end that takes the header and then stops reading, cancelling the sender's context.
class Stall final : public i::FlowHandler {
 public:
  explicit Stall(context::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr rw) override {
    auto first = co_await rw->ReadMultiBuffer();
    if (first) first->Release();
    cancel_();
    // Waits for the sender to close the stream.
    while (true) {
      // Ends when the sender closes its side. Had the cancellation been ignored, the remaining
      // content would be drained here, the handler would return no error and Send would look
      // successful, which the test rejects.
      auto more = co_await rw->ReadMultiBuffer();
      if (!more) break;
      more->Release();
    }
    co_return Error();
  }

 private:
  context::CancelFunc cancel_;
};

TEST_F(SendTest, CancellingClosesTheStreamMidCopy) {
  // 16 MiB spans many read batches, so plenty is left to send when the first read triggers the
  // cancellation.
  WriteText(root_ / "big", RandomText(16 << 20, 5));
  auto [ctx, cancel] = context::WithCancel(Context());
  auto stall = std::make_shared<Stall>(cancel);
  Error err = testutil::RunCo([&]() -> asio::awaitable<Error> {
    co_return co_await Send(ctx, stall, (root_ / "big").string(), nullptr);
  });
  ASSERT_TRUE(err);
  // Cancelling may surface as a failed write on the closed stream or as the context's own error,
  // depending on which the sender meets first, so both are accepted.
  EXPECT_TRUE(err.Message().rfind("send file: ", 0) == 0 || errors::Is(err, context::Canceled()))
      << err.Message();
}

}  // namespace
}  // namespace quarl::filetransfer
