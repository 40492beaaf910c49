/*
 * Checks the converters in both directions: the exact bytes or text written, what is read back,
 * and which stored values are refused. Most tests call the static functions directly on values
 * built by hand. The last one sends the results through an in-memory SQLite database, to show that
 * the difference between empty and NULL survives storage as well as conversion.
 */
#include "ui/data/database/converters.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace corvane::database {
namespace {

using google::protobuf::util::MessageDifferencer;

// Checks both directions for one converter: a default message must be written as a BLOB of no
// bytes, and such a BLOB must read back as a message that encodes to nothing. The variant is
// asserted first because std::get throws on the wrong alternative.
template <class C>
void ExpectEmptyMessageIsAZeroLengthBlob() {
  const SqlValue stored = C::ToSql(typename C::Value{});
  ASSERT_TRUE(std::holds_alternative<Blob>(stored));
  EXPECT_EQ(std::get<Blob>(stored).bytes.size(), 0u);
  auto back = C::FromSql(Blob{});
  ASSERT_TRUE(back.has_value()) << C::Value::descriptor()->full_name();
  EXPECT_EQ(back->ByteSizeLong(), 0u);
}

// Each alias is listed by hand, so a new message converter is covered only once it is added here.
TEST(MessageConverterTest, EveryMessageColumnStoresEmptyAsZeroBytes) {
  ExpectEmptyMessageIsAZeroLengthBlob<OutboundConverter>();
  ExpectEmptyMessageIsAZeroLengthBlob<SelectorConfigConverter>();
  ExpectEmptyMessageIsAZeroLengthBlob<RouterConfigConverter>();
  ExpectEmptyMessageIsAZeroLengthBlob<DnsRulesConverter>();
  ExpectEmptyMessageIsAZeroLengthBlob<DnsServerConverter>();
  ExpectEmptyMessageIsAZeroLengthBlob<SerialDnsServerConverter>();
  ExpectEmptyMessageIsAZeroLengthBlob<ConcurrentDnsServerConverter>();
  ExpectEmptyMessageIsAZeroLengthBlob<DnsRecordConverter>();
  ExpectEmptyMessageIsAZeroLengthBlob<GeoDomainConverter>();
  ExpectEmptyMessageIsAZeroLengthBlob<GeositeConfigConverter>();
  ExpectEmptyMessageIsAZeroLengthBlob<GeoIpConfigConverter>();
  ExpectEmptyMessageIsAZeroLengthBlob<GreatDomainSetConverter>();
  ExpectEmptyMessageIsAZeroLengthBlob<GreatIpSetConverter>();
  ExpectEmptyMessageIsAZeroLengthBlob<CidrConverter>();
  ExpectEmptyMessageIsAZeroLengthBlob<AppIdConverter>();
}

// Pins the encoding byte for byte, with no length prefix or wrapper around the message. The
// literal is split before "d" because a hex escape takes in every hex digit that follows, and d is
// one.
TEST(MessageConverterTest, TheStoredFormIsTheBareEncoding) {
  kivo::common::geo::Domain d;
  d.set_type(kivo::common::geo::Domain::RootDomain);
  d.set_value("d");
  const SqlValue stored = GeoDomainConverter::ToSql(d);
  EXPECT_EQ(std::get<Blob>(stored).bytes, std::string("\x08\x02\x12\x01"
                                                      "d",
                                                      5));
  auto back = GeoDomainConverter::FromSql(stored);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(MessageDifferencer::Equals(*back, d));
}

// The explicit length of 10 is needed because the bytes contain zeros, at which a plain C string
// would end.
TEST(MessageConverterTest, UnknownFieldsSurviveAReadAndRewrite) {
  // Field 2 (prefix) as this schema knows it, then field 9 that a newer core might write, then
  // field 1 (ip): the known ones come first on rewrite, the unknown one is kept after them.
  const std::string stored(
      "\x10\x08"
      "\x48\x2a"
      "\x0a\x04\x0a\x00\x00\x00",
      10);
  auto cidr = CidrConverter::FromSql(Blob{stored});
  ASSERT_TRUE(cidr.has_value());
  EXPECT_EQ(cidr->prefix(), 8u);
  EXPECT_EQ(cidr->ip(), std::string("\x0a\x00\x00\x00", 4));
  // The expected bytes are the same three fields in another order, so this holds the serializer to
  // its output order as well as to keeping the unknown field.
  EXPECT_EQ(std::get<Blob>(CidrConverter::ToSql(*cidr)).bytes,
            std::string("\x0a\x04\x0a\x00\x00\x00"
                        "\x10\x08"
                        "\x48\x2a",
                        10));
}

// The truncated case announces five bytes of text but carries two. The wire type case is a tag
// whose low three bits are 7, which Protocol Buffers does not define. NULL fails earlier, in
// `StoredBytes`, before any parsing.
TEST(MessageConverterTest, ReadFailures) {
  struct Case {
    const char* name;
    SqlValue stored;
  };
  const Case cases[] = {
      {"truncated field", Blob{std::string("\x12\x05"
                                           "ab",
                                           4)}},
      {"bad wire type", Blob{std::string("\x0f", 1)}},
      {"NULL in a column that is not nullable", Null{}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(GeoDomainConverter::FromSql(c.stored).has_value()) << c.name;
  }
  // A stored text reads as its characters.
  auto from_text =
      GeoDomainConverter::FromSql(std::string("\x12\x01"
                                              "x",
                                              3));
  ASSERT_TRUE(from_text.has_value());
  EXPECT_EQ(from_text->value(), "x");
}

TEST(NullableTest, NullAndAbsentMapToEachOtherAndEmptyStaysPresent) {
  using Column = Nullable<DnsServerConverter>;
  EXPECT_TRUE(std::holds_alternative<Null>(Column::ToSql(std::nullopt)));
  // Two layers are checked here and below: the outer has_value() says that the read succeeded, the
  // inner one that the column held a value.
  auto absent = Column::FromSql(Null{});
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  const SqlValue empty = Column::ToSql(kivo::dns::DnsServerConfig{});
  ASSERT_TRUE(std::holds_alternative<Blob>(empty));
  auto present = Column::FromSql(empty);
  ASSERT_TRUE(present.has_value());
  EXPECT_TRUE(present->has_value());
}

TEST(StringListConverterTest, Cases) {
  struct Case {
    const char* stored;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"[]", {}},
      {"[\"a\",\"b\"]", {"a", "b"}},
      {"[\"a\",1,true,null]", {"a", "1", "true", "null"}},
      {" [ \"x\" , [1,2] , {\"k\":\"v\"} , 1.5 ] ", {"x", "[1,2]", "{\"k\":\"v\"}", "1.5"}},
      {"[\"\\u00e9\\\"\"]", {"\xc3\xa9\""}},
  };
  for (const Case& c : cases) {
    auto got = StringListConverter::FromSql(std::string(c.stored));
    ASSERT_TRUE(got.has_value()) << c.stored << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.stored;
  }
}

// No blank follows a comma, a blank inside a text is kept, and quotes are escaped.
TEST(StringListConverterTest, WritesCompactArrays) {
  EXPECT_EQ(std::get<std::string>(StringListConverter::ToSql({})), "[]");
  EXPECT_EQ(std::get<std::string>(StringListConverter::ToSql({"a", "b c", "\"q\""})),
            "[\"a\",\"b c\",\"\\\"q\\\"\"]");
}

// The inputs fail at different stages. The texts null, {} and "a" are valid JSON but not arrays;
// the unclosed array and the one with a trailing comma do not parse; NULL yields no characters at
// all.
TEST(StringListConverterTest, ReadFailures) {
  // 1000 levels against a limit of 100, so the depth scan refuses it before the parser runs.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  const SqlValue cases[] = {
      std::string(""),       std::string("null"), std::string("{}"), std::string("\"a\""),
      std::string("[\"a\""), std::string("[1,]"), std::string(deep), Null{},
  };
  for (const SqlValue& c : cases) {
    EXPECT_FALSE(StringListConverter::FromSql(c).has_value());
  }
}

// The written forms differ, NULL against the text "[]", and each must read back as what it was.
TEST(StringListConverterTest, NullableColumnKeepsNullApartFromEmpty) {
  using Column = Nullable<StringListConverter>;
  EXPECT_TRUE(std::holds_alternative<Null>(Column::ToSql(std::nullopt)));
  EXPECT_EQ(std::get<std::string>(Column::ToSql(std::vector<std::string>{})), "[]");
  auto none = Column::FromSql(Null{});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto empty = Column::FromSql(std::string("[]"));
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());
}

TEST(AuthMethodIndexConverterTest, Cases) {
  EXPECT_EQ(std::get<int64_t>(AuthMethodIndexConverter::ToSql(AuthMethod::kPassword)), 0);
  EXPECT_EQ(std::get<int64_t>(AuthMethodIndexConverter::ToSql(AuthMethod::kSshKey)), 1);
  EXPECT_EQ(AuthMethodIndexConverter::FromSql(int64_t{0}).value(), AuthMethod::kPassword);
  EXPECT_EQ(AuthMethodIndexConverter::FromSql(int64_t{1}).value(), AuthMethod::kSshKey);
  // Covers both neighbours of the valid range, NULL, and the text "1", which is refused although
  // it looks like a valid index: this converter does no conversion from text.
  for (const SqlValue& bad : {SqlValue{int64_t{2}}, SqlValue{int64_t{-1}}, SqlValue{Null{}},
                              SqlValue{std::string("1")}}) {
    auto got = AuthMethodIndexConverter::FromSql(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Message().find("RangeError"), std::string::npos);
  }
  EXPECT_EQ(AuthMethodIndexConverter::FromSql(int64_t{2}).error().Message(),
            "RangeError: auth_method 2 is not in the range 0..1");
}

// The stored forms as SQLite keeps them: an empty message is a zero-length blob, not NULL, and an
// empty list is the text "[]", apart from a NULL list.
TEST(ConverterStorageTest, SqliteKeepsEmptyApartFromNull) {
  SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("CREATE TABLE t (m BLOB NULL, l TEXT NULL)");
  // Inserts one row, binding each value by the variant it holds; SQLite numbers parameters from 1.
  auto put = [&](const SqlValue& m, const SqlValue& l) {
    SQLite::Statement s(db, "INSERT INTO t (m, l) VALUES (?, ?)");
    for (int i = 1; i <= 2; ++i) {
      const SqlValue& v = i == 1 ? m : l;
      if (const auto* b = std::get_if<Blob>(&v)) {
        // An empty std::string still has a non-null data() pointer, so SQLite stores a zero-length
        // blob. A null pointer here would be bound as NULL and defeat the test.
        s.bind(i, b->bytes.data(), static_cast<int>(b->bytes.size()));
      } else if (const auto* t = std::get_if<std::string>(&v)) {
        s.bind(i, *t);
      } else {
        // Binding with no value stores NULL.
        s.bind(i);
      }
    }
    s.exec();
  };
  put(Nullable<DnsRulesConverter>::ToSql(kivo::dns::DnsRules{}),
      Nullable<StringListConverter>::ToSql(std::vector<std::string>{}));
  put(Nullable<DnsRulesConverter>::ToSql(std::nullopt),
      Nullable<StringListConverter>::ToSql(std::nullopt));
  // typeof() reports the storage class SQLite really used, which reading the value alone would not
  // show. Ordering by rowid returns the rows as inserted: the empty values first, then the NULL
  // ones.
  SQLite::Statement q(db, "SELECT typeof(m), length(m), typeof(l), l FROM t ORDER BY rowid");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "blob");
  EXPECT_EQ(q.getColumn(1).getInt(), 0);
  EXPECT_EQ(q.getColumn(2).getString(), "text");
  EXPECT_EQ(q.getColumn(3).getString(), "[]");
  ASSERT_TRUE(q.executeStep());
  // typeof() gives the text "null" for a NULL, so this compares an ordinary string.
  EXPECT_EQ(q.getColumn(0).getString(), "null");
  EXPECT_EQ(q.getColumn(2).getString(), "null");
}

}  // namespace
}  // namespace corvane::database
