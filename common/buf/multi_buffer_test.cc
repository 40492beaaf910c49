/*
 * Checks the list operations by their bytes and by where the buffer boundaries fall. Most tests
 * build lists from short strings, run one operation and compare the outcome through Parts or Text.
 * Tables of cases cover the edges of each cut and merge, and a last test mixes the operations at
 * random against a plain string.
 */
#include "common/buf/multi_buffer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/testutil/buffers.h"

namespace quarl::buf {
namespace {

using testutil::BytesOf;
using testutil::MbOf;
using testutil::Text;

class MultiBufferTest : public testutil::LeakCheck {};

// Gives one string per buffer, so a test sees boundaries and empty buffers that the joined text
// would hide. A null buffer shows as "<null>", which tells it apart from an empty one.
std::vector<std::string> Parts(const MultiBuffer& mb) {
  std::vector<std::string> out;
  for (const Buffer& b : mb) out.push_back(b.IsNull() ? "<null>" : Text(b));
  return out;
}

TEST_F(MultiBufferTest, LenCountsNullAsZero) {
  MultiBuffer mb = MbOf({"ab", "", "cde"});
  mb.PushBack(Buffer());
  // 2 + 0 + 3 + 0 bytes: the empty and the null buffer add nothing here, yet both count in Size().
  EXPECT_EQ(mb.Len(), 5);
  EXPECT_EQ(mb.Size(), 4u);
  EXPECT_FALSE(mb.IsEmpty());
  MultiBuffer e = MbOf({"", ""});
  e.PushBack(Buffer());
  EXPECT_TRUE(e.IsEmpty());
  EXPECT_TRUE(MultiBuffer().IsEmpty());
}

TEST_F(MultiBufferTest, ReleaseMultiAndDestructorReturnEverything) {
  MultiBuffer mb = MbOf({"a", "b", "c", "d", "e", "f"});  // beyond the inline capacity
  // Measured against live_ rather than zero, so buffers alive before the test do not disturb the
  // count.
  EXPECT_EQ(LiveCount(), live_ + 6);
  ReleaseMulti(mb);
  EXPECT_EQ(mb.Size(), 0u);
  EXPECT_EQ(LiveCount(), live_);
  { MultiBuffer scoped = MbOf({"x", "y"}); }
  MultiBuffer a = MbOf({"1"});
  a = MbOf({"2", "3"});  // assignment releases the old buffers
  EXPECT_EQ(Text(a), "23");
}

TEST_F(MultiBufferTest, MovesKeepEveryBufferInOrderAndLeaveTheSourceEmpty) {
  // One buffer moves as a handle, more through the container: both ways, to a fresh list and
  // onto one that holds buffers already (which are released), within and beyond the inline room.
  struct Case {
    std::vector<std::string_view> parts;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{"a"}, {"a"}},
      {{""}, {""}},
      {{"ab", "cd"}, {"ab", "cd"}},
      {{"1", "2", "3", "4"}, {"1", "2", "3", "4"}},
      {{"1", "2", "3", "4", "5", "6"}, {"1", "2", "3", "4", "5", "6"}},
  };
  // Makes exactly one buffer per part, an empty part included, so the number of parts decides
  // which path a move takes.
  auto make = [](const std::vector<std::string_view>& parts) {
    MultiBuffer mb;
    for (std::string_view p : parts) mb.PushBack(MbOf({p}).PopFront());
    return mb;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parts.size());
    MultiBuffer src = make(c.parts);
    MultiBuffer moved(std::move(src));
    EXPECT_EQ(Parts(moved), c.want);
    // The single-buffer path has to remove the moved handle from the source itself; without that,
    // the source would still count one buffer.
    EXPECT_EQ(src.Size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
    // Targets holding none, one and five buffers, the last beyond the inline room of four. Each
    // meets every source list, so old contents must vanish whichever path the assignment takes.
    for (const auto& held : {std::vector<std::string_view>{}, std::vector<std::string_view>{"x"},
                             std::vector<std::string_view>{"x", "y", "z", "w", "v"}}) {
      MultiBuffer dst = make(held);
      MultiBuffer from = make(c.parts);
      dst = std::move(from);
      EXPECT_EQ(Parts(dst), c.want);
      EXPECT_EQ(from.Size(), 0u);  // NOLINT(bugprone-use-after-move)
      // A moved-from list takes buffers again.
      from.PushBack(MbOf({"again"}).PopFront());
      EXPECT_EQ(Parts(from), std::vector<std::string>{"again"});
    }
    // A null buffer is moved as one too.
    MultiBuffer with_null;
    // The list has size 1 although it holds no bytes, so it takes the single-handle path. A move
    // that went by IsEmpty() instead of the count would lose this buffer.
    with_null.PushBack(Buffer());
    MultiBuffer null_moved(std::move(with_null));
    EXPECT_EQ(Parts(null_moved), std::vector<std::string>{"<null>"});
  }
  // Self-assignment through a reference keeps the buffers.
  MultiBuffer self = MbOf({"s"});
  MultiBuffer& ref = self;
  // Assignment releases the target's buffers before taking the source's. Without its check for the
  // same object, "s" would be gone before it could be moved.
  self = std::move(ref);
  EXPECT_EQ(Parts(self), std::vector<std::string>{"s"});
}

TEST_F(MultiBufferTest, CopyLeavesBuffersAlone) {
  struct Case {
    // Room for 3 ends inside "cd", 5 ends inside "ef", and 9 is more than the six bytes there are,
    // so the count must stop at 6.
    size_t dst;
    std::string want;
  } cases[] = {{0, ""}, {3, "abc"}, {5, "abcde"}, {9, "abcdef"}};
  MultiBuffer mb = MbOf({"ab", "", "cd", "ef"});
  mb.PushBack(Buffer());
  for (const auto& c : cases) {
    std::string dst(c.dst, '\0');
    size_t n = mb.Copy(std::as_writable_bytes(std::span(dst.data(), dst.size())));
    EXPECT_EQ(dst.substr(0, n), c.want);
  }
  // All six bytes are still there after four copies, so Copy consumed nothing.
  EXPECT_EQ(Text(mb), "abcdef");
}

TEST_F(MultiBufferTest, SplitBytes) {
  struct Case {
    const char* name;
    std::vector<std::string_view> parts;
    size_t dst;
    std::string want;
    // The buffers expected to remain, boundaries included. An empty list means that even emptied
    // buffers are gone, not merely that no bytes are left.
    std::vector<std::string> rest;
  } cases[] = {
      {"into an empty area", {"ab", "cd"}, 0, "", {"ab", "cd"}},
      {"part of the first", {"abcd", "ef"}, 2, "ab", {"cd", "ef"}},
      {"whole first exactly", {"ab", "cd"}, 2, "ab", {"cd"}},
      {"across buffers", {"ab", "cd", "ef"}, 5, "abcde", {"f"}},
      {"everything", {"ab", "cd"}, 10, "abcd", {}},
      {"empty buffers in front go", {"", "", "ab"}, 1, "a", {"b"}},
      {"empty buffers behind the cut go", {"ab", "", "cd"}, 2, "ab", {"cd"}},
      {"empty multibuffer", {}, 4, "", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MultiBuffer mb;
    for (auto p : c.parts) mb.PushBack(testutil::BufferOf(p));
    std::string dst(c.dst, '\0');
    // n can be smaller than dst: "everything" offers room for 10 and gets 4, so only the first n
    // characters are compared.
    auto [rest, n] = SplitBytes(std::move(mb), std::as_writable_bytes(std::span(dst)));
    EXPECT_EQ(dst.substr(0, n), c.want);
    EXPECT_EQ(Parts(rest), c.rest);
  }
}

TEST_F(MultiBufferTest, SplitSize) {
  struct Case {
    const char* name;
    std::vector<std::string_view> parts;
    // An upper bound for the first part, not its exact length: "stops before one that does not
    // fit" asks for 4 and gets 2.
    int32_t n;
    std::vector<std::string> first;
    std::vector<std::string> rest;
  } cases[] = {
      {"whole buffers", {"ab", "cd", "ef"}, 4, {"ab", "cd"}, {"ef"}},
      {"stops before one that does not fit", {"ab", "cde"}, 4, {"ab"}, {"cde"}},
      {"first larger than n is cut", {"abcdef", "g"}, 4, {"abcd"}, {"ef", "g"}},
      {"all", {"ab"}, 100, {"ab"}, {}},
      {"empty", {}, 4, {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MultiBuffer mb;
    for (auto p : c.parts) mb.PushBack(testutil::BufferOf(p));
    // The rest comes first in the pair; swapping the names would still compile, as both are
    // MultiBuffers.
    auto [rest, first] = SplitSize(std::move(mb), c.n);
    EXPECT_EQ(Parts(first), c.first);
    EXPECT_EQ(Parts(rest), c.rest);
  }
}

TEST_F(MultiBufferTest, SplitFirst) {
  auto [rest, first] = SplitFirst(MbOf({"a", "b"}));
  EXPECT_EQ(Text(first), "a");
  EXPECT_EQ(Parts(rest), (std::vector<std::string>{"b"}));
  auto [rest2, none] = SplitFirst(MultiBuffer());
  EXPECT_TRUE(none.IsNull());
}

TEST_F(MultiBufferTest, MergeBytesFillsTheLastBufferFirst) {
  MultiBuffer mb = MbOf({"ab"});
  // Remembered to show below that the first buffer was filled in place and not replaced.
  std::byte* first = mb[0].Bytes().data();
  std::string big(kWritable + 100, 'z');
  mb = MergeBytes(std::move(mb), BytesOf(big));
  ASSERT_EQ(mb.Size(), 2u);
  EXPECT_EQ(mb[0].Bytes().data(), first);
  EXPECT_EQ(mb[0].Len(), kWritable);  // "ab" buffer was BufferOf: pooled with full room
  // 2 + kWritable + 100 bytes in all, less the kWritable in the first buffer, leaves 102.
  EXPECT_EQ(mb[1].Len(), 102);
  EXPECT_EQ(Text(mb), "ab" + big);
  MultiBuffer e = MergeBytes(MultiBuffer(), BytesOf("hi"));
  EXPECT_EQ(Parts(e), (std::vector<std::string>{"hi"}));
}

TEST_F(MultiBufferTest, MergeMulti) {
  MultiBuffer mb = MergeMulti(MbOf({"a"}), MbOf({"b", "c"}));
  EXPECT_EQ(Parts(mb), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(MultiBufferTest, Compact) {
  // Two of these come to 8200 bytes, too many for one buffer, while 4066 + 4066 = 8132 still fits.
  std::string half(4100, 'h');
  struct Case {
    const char* name;
    std::vector<std::string_view> parts;
    // Expected buffer lengths after compacting. In "stops at the limit" the "x" joins the second
    // half, giving 4101, because merging goes on with the latest buffer.
    std::vector<size_t> lens;
  } cases[] = {
      {"small ones merge", {"ab", "cd", "ef"}, {6}},
      {"stops at the limit", {half, half, "x"}, {4100, 4101}},
      {"exactly the limit",
       {std::string_view(half).substr(0, 4066), std::string_view(half).substr(0, 4066)},
       {8132}},
      {"empty ones vanish into the previous", {"a", "", "b"}, {2}},
      {"single", {"abc"}, {3}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MultiBuffer mb;
    std::string all;
    for (auto p : c.parts) {
      mb.PushBack(testutil::BufferOf(p));
      all += p;
    }
    MultiBuffer out = Compact(std::move(mb));
    std::vector<size_t> lens;
    for (auto& b : out) lens.push_back(size_t(b.Len()));
    EXPECT_EQ(lens, c.lens);
    EXPECT_EQ(Text(out), all);
  }
}

TEST_F(MultiBufferTest, CompactMovesBytesBackWhenTheTailIsShort) {
  // A buffer whose start moved far forward has its free room in front; compacting still fits.
  Buffer a = Buffer::New();
  a.Extend(kWritable);
  // Leaves 10 bytes at the very end of the buffer with no room behind them, so "tail" fits only
  // after they are moved forward. The length must then be 10 + 4 = 14.
  a.Advance(kWritable - 10);
  MultiBuffer mb(std::move(a));
  mb.PushBack(testutil::BufferOf("tail"));
  MultiBuffer out = Compact(std::move(mb));
  ASSERT_EQ(out.Size(), 1u);
  EXPECT_EQ(out[0].Len(), 14);
}

// Random sequences of the operations against a plain string model: the bytes always match and every
// buffer comes back.
TEST_F(MultiBufferTest, RandomOperationsMatchAStringModel) {
  // A fixed seed makes the engine give the same numbers on every run, so a failing sequence can be
  // repeated.
  std::mt19937 rng(12345);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int round = 0; round < 200; ++round) {
    MultiBuffer mb;
    std::string model;
    for (int step = 0; step < 30; ++step) {
      switch (pick(0, 5)) {
        case 0: {  // append bytes
          // Up to 12000 bytes, more than one buffer holds, so a single append can fill the last
          // buffer and add new ones.
          std::string add(size_t(pick(0, 12000)), char('a' + pick(0, 25)));
          mb = MergeBytes(std::move(mb), BytesOf(add));
          model += add;
          break;
        }
        case 1: {  // append an empty or null buffer
          // Such buffers add nothing to the model, but every other operation has to cope with them
          // at the end or in the middle of the list.
          mb.PushBack(pick(0, 1) ? Buffer::New() : Buffer());
          break;
        }
        case 2: {  // SplitBytes
          std::string dst(size_t(pick(0, 20000)), '\0');
          auto [rest, n] = SplitBytes(std::move(mb), std::as_writable_bytes(std::span(dst)));
          ASSERT_EQ(dst.substr(0, n), model.substr(0, n));
          model.erase(0, n);
          // The list was moved into the call, so the rest must be put back or the following steps
          // would work on an empty list.
          mb = std::move(rest);
          break;
        }
        case 3: {  // SplitSize
          auto [rest, first] = SplitSize(std::move(mb), pick(1, 20000));
          std::string f = Text(first);
          ASSERT_EQ(f, model.substr(0, f.size()));
          // Cut by what actually came off, since SplitSize may return fewer bytes than asked for.
          model.erase(0, f.size());
          mb = std::move(rest);
          break;
        }
        case 4: {  // Compact
          mb = Compact(std::move(mb));
          for (auto& b : mb) ASSERT_LE(b.Len(), kWritable);
          break;
        }
        case 5: {  // Copy leaves everything in place
          std::string dst(size_t(pick(0, 30000)), '\0');
          size_t n = mb.Copy(std::as_writable_bytes(std::span(dst)));
          // Copy must stop at whichever ends first, the area or the data.
          ASSERT_EQ(n, std::min(dst.size(), model.size()));
          ASSERT_EQ(dst.substr(0, n), model.substr(0, n));
          break;
        }
      }
      // Checked after each step, so a failure points at the operation that caused it and not at
      // the end of the round.
      ASSERT_EQ(mb.Len(), int32_t(model.size()));
      ASSERT_EQ(Text(mb), model);
    }
  }
}

}  // namespace
}  // namespace quarl::buf
