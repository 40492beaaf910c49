/*
 * Tests the field-number JSON writer and reader against exact texts, mainly with protobuf's
 * well-known wrapper types, which each put a single value under key 1. The write cases also serve
 * as round trips: each text is read into a new message, compared, and written again. Further tests
 * cover alternative spellings that the reader accepts, unknown keys that must survive a read and a
 * write, and inputs that must be refused.
 */
#include "ui/data/database/field_number_json.h"

#include "kivo/common/geo/geo.pb.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace corvane::database {
namespace {

namespace pb = google::protobuf;
using pb::util::MessageDifferencer;

// The shared sample: as an enum the type is written as its number 2, so the message reads
// {"1":2,"2":"d"}.
kivo::common::geo::Domain RootDomain() {
  kivo::common::geo::Domain d;
  d.set_type(kivo::common::geo::Domain::RootDomain);
  d.set_value("d");
  return d;
}

// M has to be named by the caller, while V is deduced. Returning the base pointer lets one table
// hold messages of different types.
template <class M, class V>
std::shared_ptr<pb::Message> Wrapped(V v) {
  auto m = std::make_shared<M>();
  m->set_value(v);
  return m;
}

struct WriteCase {
  const char* name;
  std::shared_ptr<pb::Message> message;
  const char* want;
};

// Builds the table on each call. Messages are held through their base class, so the test loop
// needs nothing but reflection to handle them.
std::vector<WriteCase> WriteCases() {
  std::vector<WriteCase> cases;
  cases.push_back({"root domain", std::make_shared<kivo::common::geo::Domain>(RootDomain()),
                   R"({"1":2,"2":"d"})"});
  {
    auto d = std::make_shared<kivo::common::geo::Domain>(RootDomain());
    auto* a = d->add_attribute();
    a->set_key("k");
    a->set_int_value(-5);
    // A oneof member has presence even at its default value, so false is written. The key was
    // never set and therefore does not appear.
    d->add_attribute()->set_bool_value(false);
    cases.push_back({"attributes, a oneof set to its default", d,
                     R"({"1":2,"2":"d","3":[{"1":"k","3":"-5"},{"2":false}]})"});
  }
  {
    auto c = std::make_shared<kivo::common::geo::CIDR>();
    // The explicit length is needed because the address contains zero bytes; without it the string
    // would end after the first byte.
    c->set_ip(std::string("\x0a\x00\x00\x00", 4));
    c->set_prefix(8);
    cases.push_back({"10.0.0.0/8", c, R"({"1":"CgAAAA==","2":8})"});
  }
  cases.push_back({"empty message", std::make_shared<kivo::common::geo::CIDR>(), "{}"});
  cases.push_back({"int64 max", Wrapped<pb::Int64Value>(std::numeric_limits<int64_t>::max()),
                   R"({"1":"9223372036854775807"})"});
  cases.push_back({"int64 min", Wrapped<pb::Int64Value>(std::numeric_limits<int64_t>::min()),
                   R"({"1":"-9223372036854775808"})"});
  cases.push_back({"uint64 max", Wrapped<pb::UInt64Value>(std::numeric_limits<uint64_t>::max()),
                   R"({"1":"18446744073709551615"})"});
  // A double would round this to 9007199254740992, so the case fails if the value passes through
  // floating point anywhere.
  cases.push_back({"2^53+1, not representable as a double",
                   Wrapped<pb::UInt64Value>(uint64_t{9007199254740993}),
                   R"({"1":"9007199254740993"})"});
  cases.push_back(
      {"uint32 max", Wrapped<pb::UInt32Value>(uint32_t{4294967295}), R"({"1":4294967295})"});
  cases.push_back(
      {"int32 min", Wrapped<pb::Int32Value>(int32_t{-2147483647 - 1}), R"({"1":-2147483648})"});
  cases.push_back({"NaN", Wrapped<pb::DoubleValue>(std::nan("")), R"({"1":"NaN"})"});
  cases.push_back({"infinity", Wrapped<pb::DoubleValue>(HUGE_VAL), R"({"1":"Infinity"})"});
  cases.push_back({"minus infinity", Wrapped<pb::FloatValue>(-HUGE_VALF), R"({"1":"-Infinity"})"});
  cases.push_back({"integral double", Wrapped<pb::DoubleValue>(2.0), R"({"1":2})"});
  // Written as plain -0 it would be read back as an integer and lose its sign, so the fraction is
  // part of the expected text.
  cases.push_back({"negative zero", Wrapped<pb::DoubleValue>(-0.0), R"({"1":-0.0})"});
  cases.push_back({"fraction", Wrapped<pb::DoubleValue>(0.1), R"({"1":0.1})"});
  cases.push_back(
      {"float keeps its own shortest form", Wrapped<pb::FloatValue>(0.1f), R"({"1":0.1})"});
  // This is the first size at which whole numbers switch from plain digits to an exponent.
  cases.push_back({"large integral double", Wrapped<pb::DoubleValue>(1e21), R"({"1":1e+21})"});
  // The leading 0xff shows whether bytes are treated as unsigned, and the zero byte whether the
  // length is respected.
  cases.push_back(
      {"bytes", Wrapped<pb::BytesValue>(std::string("\xff\x00\x01", 3)), R"({"1":"/wAB"})"});
  // The quote, backslash and newline are escaped, while the two UTF-8 bytes of é pass through
  // unchanged.
  cases.push_back({"string escapes", Wrapped<pb::StringValue>(std::string("q\"\\\n\xc3\xa9")),
                   R"({"1":"q\"\\\né"})"});
  {
    // Any gets no special treatment: the type URL is an ordinary string, and the packed message is
    // a bytes field in Base64, not nested JSON.
    auto any = std::make_shared<pb::Any>();
    any->PackFrom(RootDomain());
    cases.push_back({"Any is its two fields", any,
                     R"({"1":"type.googleapis.com/kivo.common.geo.Domain","2":"CAISAWQ="})"});
  }
  {
    // The entries are inserted as b, a, c and expected as a, b, c. Each one becomes an object with
    // its key under "1" and its value under "2".
    auto s = std::make_shared<pb::Struct>();
    (*s->mutable_fields())["b"].set_string_value("x");
    (*s->mutable_fields())["a"].set_number_value(1);
    (*s->mutable_fields())["c"].set_bool_value(true);
    cases.push_back({"map entries in key order", s,
                     R"({"1":[{"1":"a","2":{"2":1}},{"1":"b","2":{"3":"x"}},)"
                     R"({"1":"c","2":{"4":true}}]})"});
  }
  return cases;
}

TEST(FieldNumberJsonTest, WritesAndReadsBack) {
  for (const WriteCase& c : WriteCases()) {
    const std::string text = WriteFieldNumberJson(*c.message);
    EXPECT_EQ(text, c.want) << c.name;
    // New() on the original gives an empty message of the same concrete type, which the table's
    // base pointer alone would not tell.
    std::unique_ptr<pb::Message> back(c.message->New());
    auto ok = ReadFieldNumberJson(text, back.get());
    ASSERT_TRUE(ok.has_value()) << c.name << ": " << ok.error().Message();
    MessageDifferencer diff;
    // NaN is never equal to itself; its text is checked above and below.
    diff.set_float_comparison(MessageDifferencer::APPROXIMATE);
    if (std::string(c.name) != "NaN") {
      EXPECT_TRUE(diff.Compare(*back, *c.message)) << c.name;
    }
    // Writing the result again is a second check on the round trip, and for NaN the only one,
    // since the comparison above is skipped.
    EXPECT_EQ(WriteFieldNumberJson(*back), text) << c.name;
  }
}

TEST(FieldNumberJsonTest, ReadsOtherSpellingsOfTheSameValues) {
  struct Case {
    const char* text;
    std::shared_ptr<pb::Message> want;
  };
  // These texts are accepted but never produced by the writer: numbers as strings and the reverse,
  // 7.0 for an integer, white space, keys out of order, a leading zero in "01" and Base64 without
  // padding. The null case leaves the field unset, which equals a wrapper holding 0.
  const Case cases[] = {
      // 64-bit values as plain numbers stay exact.
      {R"({"1":9007199254740993})", Wrapped<pb::UInt64Value>(uint64_t{9007199254740993})},
      {R"({"1":-9223372036854775808})",
       Wrapped<pb::Int64Value>(std::numeric_limits<int64_t>::min())},
      {R"({"1":"-7"})", Wrapped<pb::Int32Value>(-7)},
      {R"({"1":7.0})", Wrapped<pb::Int32Value>(7)},
      {R"( { "2" : "d" , "1" : 2 } )", std::make_shared<kivo::common::geo::Domain>(RootDomain())},
      {R"({"01":2,"2":"d"})", std::make_shared<kivo::common::geo::Domain>(RootDomain())},
      {R"({"1":"CgAAAA","2":8})",
       [] {
         auto c = std::make_shared<kivo::common::geo::CIDR>();
         c->set_ip(std::string("\x0a\x00\x00\x00", 4));
         c->set_prefix(8);
         return c;
       }()},
      {R"({"1":null})", Wrapped<pb::Int32Value>(0)},
      // Past float's range: an infinity, not an undefined conversion.
      {R"({"1":-1e300})", Wrapped<pb::FloatValue>(-HUGE_VALF)},
  };
  for (const Case& c : cases) {
    std::unique_ptr<pb::Message> got(c.want->New());
    auto ok = ReadFieldNumberJson(c.text, got.get());
    ASSERT_TRUE(ok.has_value()) << c.text << ": " << ok.error().Message();
    EXPECT_TRUE(MessageDifferencer::Equals(*got, *c.want)) << c.text;
  }
}

TEST(FieldNumberJsonTest, KeysNamingNoFieldAreKeptAndWrittenBack) {
  // Unknown keys sit before, between and after the known ones, and inside the second attribute.
  // The twenty-digit key is longer than any field number, so it has to be kept as text.
  const char* text = R"({"30":true,"1":2,"7":{"x":[1,2],"a":null},"2":"d",)"
                     R"("3":[{"1":"k"},{"1":"m","9":"z"}],"99999999999999999999":1})";
  kivo::common::geo::Domain d;
  HeldAsideKeys aside;
  auto ok = ReadFieldNumberJson(text, &d, &aside);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(d.type(), kivo::common::geo::Domain::RootDomain);
  ASSERT_EQ(d.attribute_size(), 2);
  EXPECT_EQ(d.attribute(1).key(), "m");
  // The three are 7, 30 and the twenty-digit key; the one inside the attribute is filed under
  // nested instead.
  ASSERT_EQ(aside.keys.size(), 3u);
  // Reading opened a slot for both attributes, but the first had no unknown keys, so its slot was
  // removed. The remaining one is field 3, position 1.
  ASSERT_EQ(aside.nested.size(), 1u);
  EXPECT_EQ(aside.nested.begin()->first, (std::pair<int, int>{3, 1}));
  // Known and unknown keys now share one numeric order, with 7 and 30 after field 3. The null and
  // the array under key 7 come back unchanged.
  const std::string want =
      R"({"1":2,"2":"d","3":[{"1":"k"},{"1":"m","9":"z"}],"7":{"x":[1,2],"a":null},"30":true,)"
      R"("99999999999999999999":1})";
  EXPECT_EQ(WriteFieldNumberJson(d, &aside), want);
  // Without the keys held aside only the schema's fields are written.
  EXPECT_EQ(WriteFieldNumberJson(d), R"({"1":2,"2":"d","3":[{"1":"k"},{"1":"m"}]})");

  kivo::common::geo::Domain again;
  HeldAsideKeys aside_again;
  ASSERT_TRUE(ReadFieldNumberJson(want, &again, &aside_again).has_value());
  // Equality includes the order of the keys. It holds because reading sorts them, although the
  // first text had 30 before 7.
  EXPECT_EQ(aside_again, aside);
  EXPECT_EQ(WriteFieldNumberJson(again, &aside_again), want);
}

TEST(FieldNumberJsonTest, Failures) {
  struct Case {
    const char* name;
    std::string text;
    std::shared_ptr<pb::Message> into;
  };
  auto domain = [] { return std::make_shared<kivo::common::geo::Domain>(); };
  // The target type is part of each case: -1 is refused because the field is unsigned, and 1
  // because the field is a boolean. Each case has its own message, so a partly filled one cannot
  // affect the next.
  const Case cases[] = {
      {"not JSON", "{", domain()},
      {"an array", "[]", domain()},
      {"a key that is no number", R"({"type":2})", domain()},
      {"a negative key", R"({"-1":2})", domain()},
      {"an empty key", R"({"":2})", domain()},
      {"enum as a name", R"({"1":"RootDomain"})", domain()},
      {"string as a number", R"({"2":5})", domain()},
      {"repeated as an object", R"({"3":{"1":"k"}})", domain()},
      {"message as a string", R"({"3":["k"]})", domain()},
      {"bytes that are not Base64", R"({"1":"!!"})", std::make_shared<kivo::common::geo::CIDR>()},
      {"uint32 past its range", R"({"1":4294967296})", std::make_shared<pb::UInt32Value>()},
      {"negative into unsigned", R"({"1":-1})", std::make_shared<pb::UInt64Value>()},
      {"int64 past its range", R"({"1":"9223372036854775808"})",
       std::make_shared<pb::Int64Value>()},
      {"a fraction into an integer", R"({"1":1.5})", std::make_shared<pb::Int32Value>()},
      {"a word as a double", R"({"1":"nan"})", std::make_shared<pb::DoubleValue>()},
      {"a number as a boolean", R"({"1":1})", std::make_shared<pb::BoolValue>()},
      {"nested too deeply", std::string(200, '[') + std::string(200, ']'), domain()},
  };
  for (const Case& c : cases) {
    auto ok = ReadFieldNumberJson(c.text, c.into.get());
    EXPECT_FALSE(ok.has_value()) << c.name;
  }
  kivo::common::geo::Domain d;
  // Pins the whole message: the offending key in quotes, then the full name of the message type it
  // was found in.
  EXPECT_EQ(ReadFieldNumberJson(R"({"type":2})", &d).error().Message(),
            "field-number JSON: key \"type\" of kivo.common.geo.Domain is not a field number");
}

}  // namespace
}  // namespace corvane::database
