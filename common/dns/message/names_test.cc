// Names on the wire: compression pointers (where they point and what they stand for), case, the
// length bounds, and what writing a message costs.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <new>
#include <string>

#include "common/dns/message/message.h"
#include "common/dns/message/test_hex.h"
#include "common/testutil/count_allocations.h"

namespace {
using quarl::testutil::alloc::allocations;
using quarl::testutil::alloc::counting;
}  // namespace

namespace quarl::dnsmsg {
namespace {

using test_hex::Hex;

RR AOf(std::string name) { return {std::move(name), kTypeA, kClassINET, 1, A{{1, 2, 3, 4}}}; }
constexpr const char* kAData = "0001 0001 00000001 0004 01020304";

// Every case is one question and its answers, all of type A, with the exact bytes expected.
TEST(NameCompressionTest, PointsAtTheFirstPlaceThatSpellsTheSameSuffix) {
  struct Case {
    const char* name;
    std::vector<std::string> names;  // the question's, then one A record each
    std::string wire;                // behind the header, up to the last record's name
  };
  const Case cases[] = {
      {"a name again is one pointer",
       {"example.test.", "example.test."},
       "07 6578616d706c65 04 74657374 00 0001 0001 c00c"},
      {"a shared parent",
       {"a.example.test.", "b.example.test."},
       "01 61 07 6578616d706c65 04 74657374 00 0001 0001 01 62 c00e"},
      {"through a name that is itself a label and a pointer",
       // "b.a.example.test." is written "b" + pointer to "a.example.test."; the third name's
       // suffix "b.a.example.test." is found there, pointer and all.
       {"a.example.test.", "b.a.example.test.", "c.b.a.example.test."},
       "01 61 07 6578616d706c65 04 74657374 00 0001 0001 01 62 c00c" + std::string(kAData) +
           " 01 63 c020"},
      {"case makes another suffix",
       {"A.test.", "a.test."},
       "01 41 04 74657374 00 0001 0001 01 61 c00e"},
      {"the same letters cut otherwise share nothing",
       {"ab.c.", "a.bc."},
       "02 6162 01 63 00 0001 0001 01 61 02 6263 00"},
      {"a label that is another's tail is no suffix",
       {"xtest.", "test."},
       "05 7874657374 00 0001 0001 04 74657374 00"},
      {"the root is never a pointer", {".", "."}, "00 0001 0001 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    m.questions.push_back({c.names[0], kTypeA, kClassINET});
    for (size_t i = 1; i < c.names.size(); ++i) m.answers.push_back(AOf(c.names[i]));
    auto wire = Pack(m);
    ASSERT_TRUE(wire) << wire.error().Message();
    std::string expected =
        "0000 0000 0001 " + fmt::format("{:04x}", c.names.size() - 1) + " 0000 0000 " + c.wire;
    if (c.names.size() > 1) expected += std::string(" ") + kAData;
    EXPECT_EQ(*wire, Hex(expected));
    auto back = Unpack(*wire);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, m);
  }
}

// More names than the writer keeps in place: each still points at its own first spelling.
TEST(NameCompressionTest, ManyNamesRoundTripAndEachRepeatIsAPointer) {
  Message m;
  m.questions.push_back({"q.test.", kTypeA, kClassINET});
  for (int i = 0; i < 120; ++i) m.answers.push_back(AOf(fmt::format("n{}.test.", i)));
  auto first = Pack(m);
  ASSERT_TRUE(first) << first.error().Message();
  // The same names again cost two bytes each.
  for (int i = 0; i < 120; ++i) m.answers.push_back(AOf(fmt::format("n{}.test.", i)));
  auto twice = Pack(m);
  ASSERT_TRUE(twice) << twice.error().Message();
  EXPECT_EQ(twice->size(), first->size() + 120 * (2 + 14));
  auto back = Unpack(*twice);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, m);
}

// A message larger than the first guess of its size comes out the same as one written into room
// enough from the start, and so does one that only just fits a span.
TEST(NameCompressionTest, ALargeMessageIsWrittenAsIntoRoomEnough) {
  struct Case {
    const char* name;
    int records;
    size_t label;
  };
  const Case cases[] = {{"just under the first guess", 20, 8},
                        {"a little over it", 30, 8},
                        {"names cut at its end", 27, 13},
                        {"many times over it", 400, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    m.questions.push_back({"question.test.", kTypeA, kClassINET});
    for (int i = 0; i < c.records; ++i) {
      m.answers.push_back(AOf(fmt::format("{}{}.question.test.", std::string(c.label, 'x'), i)));
      m.answers.push_back(AOf(fmt::format("{}{}.question.test.", std::string(c.label, 'x'), i)));
    }
    auto packed = Pack(m);
    ASSERT_TRUE(packed) << packed.error().Message();
    std::vector<uint8_t> room(kMaxMessageSize);
    auto n = PackInto(m, room);
    ASSERT_TRUE(n) << n.error().Message();
    room.resize(*n);
    EXPECT_EQ(*packed, room);
    std::vector<uint8_t> exact(*n);
    auto again = PackInto(m, exact);
    ASSERT_TRUE(again);
    EXPECT_EQ(exact, room);
    std::vector<uint8_t> short_one(*n - 1);
    auto fail = PackInto(m, short_one);
    ASSERT_FALSE(fail);
    EXPECT_EQ(fail.error().Message(), "dns: message too large");
    auto back = Unpack(*packed);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, m);
  }
}

// The 255-byte bound counts the wire form, escapes decoded, on the way out and on the way in.
TEST(NameBoundsTest, TheLongestNameGoesBothWaysAndOneByteMoreNeither) {
  const std::string l63(63, 'a');
  const std::string longest = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b') + ".";
  std::string escaped = l63 + "." + l63 + "." + l63 + ".";
  for (int i = 0; i < 61; ++i) escaped += "\\098";
  escaped += ".";
  struct Case {
    const char* name;
    std::string text;
    bool fits;
  };
  const Case cases[] = {
      {"255 bytes", longest, true},
      {"255 bytes spelled with escapes", escaped, true},
      {"256 bytes", l63 + "." + l63 + "." + l63 + "." + std::string(62, 'b') + ".", false},
      {"256 bytes without the final dot", l63 + "." + l63 + "." + l63 + "." + std::string(62, 'b'),
       false},
      {"many short labels over the bound",
       [] {
         std::string s;
         for (int i = 0; i < 128; ++i) s += "a.";
         return s;
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    m.questions.push_back({c.text, kTypeA, kClassINET});
    auto wire = Pack(m);
    if (!c.fits) {
      ASSERT_FALSE(wire);
      EXPECT_EQ(wire.error().Message().rfind("dns: name longer than 255 bytes: ", 0), 0u)
          << wire.error().Message();
      continue;
    }
    ASSERT_TRUE(wire) << wire.error().Message();
    EXPECT_EQ(wire->size(), 12u + 255u + 4u);
    auto back = Unpack(*wire);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->questions[0].name, longest);
  }
}

// A name read from the wire gives the text that writes the same bytes again: escapes, case and
// pointers included.
TEST(NameTextTest, NamesReadFromTheWireWriteTheSameBytes) {
  struct Case {
    const char* name;
    std::string wire;  // a question behind the header
    const char* text;
  };
  const Case cases[] = {
      {"plain", "07 4578616d706c65 04 54657374 00", "Example.Test."},
      {"a dot and a backslash in a label", "03 612e62 02 5c5c 00", "a\\.b.\\\\\\\\."},
      {"bytes text cannot hold", "04 00 20 7f ff 00", "\\000\\ \\127\\255."},
      {"zone-file specials", "07 22 28 29 3b 40 24 20 00", "\\\"\\(\\)\\;\\@\\$\\ ."},
      {"the root", "00", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = Hex("0000 0000 0001 0000 0000 0000" + c.wire + "0001 0001");
    auto m = Unpack(wire);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->questions[0].name, c.text);
    auto again = Pack(*m);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(*again, wire);
  }
}

// A reply with its question, a CNAME and addresses, as an upstream gives it.
Message TypicalReply() {
  Message m;
  m.header.id = 7;
  m.header.response = true;
  m.questions.push_back({"miss1234-quarl-1.bench.test.", kTypeA, kClassINET});
  m.answers.push_back(
      {"miss1234-quarl-1.bench.test.", kTypeCNAME, kClassINET, 60, CNAME{"edge.cdn.bench.test."}});
  m.answers.push_back(AOf("edge.cdn.bench.test."));
  m.answers.push_back(AOf("edge.cdn.bench.test."));
  m.additionals.push_back(MakeOPT({.udp_size = 1232}, {}));
  return m;
}

// Writing a message into a span takes nothing from the heap, however many names it holds: the
// cost of every answer that goes out.
TEST(PackCostTest, WritingIntoASpanAllocatesNothing) {
  const Message m = TypicalReply();
  std::vector<uint8_t> room(1232);
  ASSERT_TRUE(PackInto(m, room));
  allocations = 0;
  counting = true;
  auto n = PackInto(m, room);
  counting = false;
  ASSERT_TRUE(n);
  EXPECT_EQ(allocations.load(), 0u);
  // Into a vector: the vector alone.
  allocations = 0;
  counting = true;
  auto v = Pack(m);
  counting = false;
  ASSERT_TRUE(v);
  EXPECT_EQ(allocations.load(), 1u);
}

// Reading makes each name's text once, not label by label.
TEST(PackCostTest, ReadingANameAllocatesItsTextOnce) {
  Message m;
  m.questions.push_back(
      {"a-rather-long-label.with-another.and-more.bench.test.", kTypeA, kClassINET});
  auto wire = Pack(m);
  ASSERT_TRUE(wire);
  allocations = 0;
  counting = true;
  auto back = Unpack(*wire);
  counting = false;
  ASSERT_TRUE(back);
  // The question vector and the name.
  EXPECT_EQ(allocations.load(), 2u);
}

}  // namespace
}  // namespace quarl::dnsmsg
