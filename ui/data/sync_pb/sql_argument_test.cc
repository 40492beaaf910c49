/*
 * Fixes the bytes of the sync messages on the wire and the values that toObject makes of
 * parameters. Some tests compare a serialized message with expected hex, others parse bytes
 * written by hand, so a changed field number, type or packing shows up. In those bytes a tag is
 * the field number times 8 plus the wire type: 0x22 is field 4 with wire type 2, a
 * length-delimited one.
 */
#include "ui/data/sync_pb/sql_argument.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace corvane::sync_pb {
namespace {

// Built byte by byte, since a string made from a plain literal would end at the first NUL.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

std::string Hex(const std::string& s) {
  std::string out;
  // The unsigned type matters: where char is signed, 0xff would be formatted as a negative number.
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

TEST(SyncMessagesTest, DeleteIdsArePackedInOneField) {
  kivo::SqlOperation op;
  op.set_type(kivo::DELETE);
  op.add_ids(1);
  op.add_ids(2);
  // type = 2; field 4 length-delimited, two bytes: 1, 2.
  EXPECT_EQ(Hex(op.SerializeAsString()),
            "0802"
            "22020102");

  // A sender that does not pack is read all the same.
  kivo::SqlOperation unpacked;
  // 0x20 is field 4 as a varint (4 * 8 + 0), so here each id has a tag of its own.
  ASSERT_TRUE(unpacked.ParseFromString(Bytes({0x08, 0x02, 0x20, 0x01, 0x20, 0x02})));
  EXPECT_EQ(std::vector<int64_t>(unpacked.ids().begin(), unpacked.ids().end()),
            (std::vector<int64_t>{1, 2}));
}

TEST(SyncMessagesTest, FieldsSetToTheirDefaultGoOnTheWire) {
  kivo::SqlOperation op;
  op.set_type(kivo::INSERT);
  op.set_table("apps");
  // INSERT is 0 and is written all the same, because the field was set. After it come field 2, the
  // length 4 and the letters of "apps".
  EXPECT_EQ(Hex(op.SerializeAsString()),
            "0800"
            "120461707073");

  kivo::SyncOperation sync;
  sync.set_time(0);
  sync.mutable_serveroperation()->set_type(kivo::ServerOperation::ADD);
  // 0x6a is field 13, length-delimited (13 * 8 + 2); its two bytes are the inner type, ADD, again
  // written as 0.
  EXPECT_EQ(Hex(sync.SerializeAsString()),
            "0800"
            "6a020800");

  // Missing on the wire: the default, INSERT (or ADD) for a type.
  kivo::SqlOperation empty;
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_FALSE(empty.has_type());
  EXPECT_EQ(empty.type(), kivo::INSERT);
  EXPECT_EQ(kivo::CommonSshKeyOperation().type(), kivo::CommonSshKeyOperation::ADD);
  EXPECT_EQ(kivo::CommonSshKeyOperation::DELETE, 1);
}

TEST(SyncMessagesTest, OneMemberOfTheOperationAtATime) {
  kivo::SyncOperation sync;
  sync.set_time(1700000000000);
  sync.mutable_sqloperation()->set_table("apps");
  // Setting one member of the operation clears the one set before it.
  sync.mutable_serveroperation()->set_id(9);
  EXPECT_FALSE(sync.has_sqloperation());
  EXPECT_EQ(sync.operation_case(), kivo::SyncOperation::kServerOperation);

  kivo::SyncOperation back;
  ASSERT_TRUE(back.ParseFromString(sync.SerializeAsString()));
  EXPECT_EQ(back.operation_case(), kivo::SyncOperation::kServerOperation);
  EXPECT_EQ(back.serveroperation().id(), 9);
  EXPECT_EQ(back.time(), 1700000000000u);

  // On the wire the last member wins too.
  kivo::SyncOperation two;
  // 0x62 is 12 * 8 + 2 and 0x72 is 14 * 8 + 2, each followed by the length 0.
  ASSERT_TRUE(two.ParseFromString(Bytes({0x62, 0x00, 0x72, 0x00})));  // 12, then 14
  EXPECT_EQ(two.operation_case(), kivo::SyncOperation::kCommonSshKeyOperation);

  // Only a time: no member, and reading one gives an empty message.
  kivo::SyncOperation only_time;
  only_time.set_time(5);
  kivo::SyncOperation parsed;
  ASSERT_TRUE(parsed.ParseFromString(only_time.SerializeAsString()));
  EXPECT_EQ(parsed.operation_case(), kivo::SyncOperation::OPERATION_NOT_SET);
  EXPECT_EQ(parsed.sqloperation().table(), "");
}

TEST(SyncMessagesTest, BatchesAndUnknownFields) {
  EXPECT_EQ(kivo::SyncOperations().SerializeAsString(), "");

  kivo::SyncOperations batch;
  auto* op = batch.add_operations();
  op->set_time(3);
  op->mutable_sqloperation()->set_type(kivo::UPDATE);
  op->mutable_sqloperation()->add_rows(R"({"name":"g"})");
  // A newer sender's field 99 (varint 7) inside the operation.
  std::string wire = batch.SerializeAsString();
  kivo::SyncOperation with_unknown;
  // The tag 99 * 8 + 0 = 792 takes two varint bytes, 0x98 and 0x06. Serialized fields simply
  // follow one another, so the extra one can be appended.
  ASSERT_TRUE(with_unknown.ParseFromString(op->SerializeAsString() + Bytes({0x98, 0x06, 0x07})));
  EXPECT_EQ(with_unknown.sqloperation().rows(0), R"({"name":"g"})");

  kivo::SyncOperations back;
  ASSERT_TRUE(back.ParseFromString(wire));
  ASSERT_EQ(back.operations_size(), 1);
  EXPECT_EQ(back.operations(0).sqloperation().type(), kivo::UPDATE);

  kivo::SyncOperations broken;
  // Field 1 announces five bytes, but only one follows.
  EXPECT_FALSE(broken.ParseFromString(Bytes({0x0a, 0x05, 0x08})));
}

TEST(SqlArgumentTest, ToObject) {
  struct Case {
    std::string name;
    std::string wire;
    SqlValue want;
  };
  // The int64 -1 takes ten bytes, as a varint carries seven bits a byte and all 64 bits are set.
  // 0x50 is field 10, `isNull`.
  const std::vector<Case> cases = {
      {"text", Bytes({0x0a, 0x02, 'h', 'i'}), std::string("hi")},
      {"empty text is text", Bytes({0x0a, 0x00}), std::string()},
      {"int64", Bytes({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       int64_t{-1}},
      {"int32", Bytes({0x18, 0x07}), int32_t{7}},
      {"bool", Bytes({0x20, 0x01}), true},
      {"false is a value", Bytes({0x20, 0x00}), false},
      {"bytes", Bytes({0x2a, 0x02, 0x00, 0xff}), SqlBytes{Bytes({0x00, 0xff})}},
      {"no member", "", SqlNull{}},
      {"int64 with isNull", Bytes({0x10, 0x05, 0x50, 0x01}), SqlNull{}},
      // Presence decides, not the value it holds.
      {"int64 with isNull false", Bytes({0x10, 0x05, 0x50, 0x00}), SqlNull{}},
      {"isNull alone", Bytes({0x50, 0x00}), SqlNull{}},
      {"the last member on the wire", Bytes({0x18, 0x07, 0x0a, 0x01, 'x'}), std::string("x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivo::SqlArgument arg;
    ASSERT_TRUE(arg.ParseFromString(c.wire));
    // Variants are equal only if they hold the same alternative, so an int32 7 would not pass for
    // an int64 7.
    EXPECT_TRUE(toObject(arg) == c.want);
  }
}

TEST(SqlArgumentTest, DoubleIsA32BitFloatWidened) {
  kivo::SqlArgument arg;
  arg.set_double_(0.1f);
  // Field 6, wire type 5 (fixed 32 bits), the float nearest to 0.1.
  EXPECT_EQ(Hex(arg.SerializeAsString()), "35cdcccc3d");
  const SqlValue v = toObject(arg);
  ASSERT_TRUE(std::holds_alternative<double>(v));
  EXPECT_EQ(fmt::format("{}", std::get<double>(v)), "0.10000000149011612");
  EXPECT_NE(std::get<double>(v), 0.1);

  // Setting the field to false still puts it on the wire, which makes the value NULL; only
  // clearing it brings the double back.
  arg.set_isnull(false);
  EXPECT_TRUE(std::holds_alternative<SqlNull>(toObject(arg)));
  arg.clear_isnull();
  EXPECT_TRUE(std::holds_alternative<double>(toObject(arg)));
}

TEST(SqlArgumentTest, StatementWithArguments) {
  kivo::SqlQuery q;
  q.set_type(kivo::CUSTOM);
  q.set_statement("UPDATE apps SET name = ? WHERE id = ?");
  q.add_arguments()->set_string("n");
  q.add_arguments()->set_int64(4);
  kivo::SqlQuery back;
  ASSERT_TRUE(back.ParseFromString(q.SerializeAsString()));
  // The arguments must keep their order, since they are matched to the `?` marks by position.
  ASSERT_EQ(back.arguments_size(), 2);
  EXPECT_TRUE(toObject(back.arguments(0)) == SqlValue(std::string("n")));
  EXPECT_TRUE(toObject(back.arguments(1)) == SqlValue(int64_t{4}));
}

}  // namespace
}  // namespace corvane::sync_pb
