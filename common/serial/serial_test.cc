/*
 * Exercises the binary, JSON, text and Any conversions of schema messages on the generated kivo
 * types. Helpers walk the descriptor pool to list message types, so the broad round trips follow
 * the schema and not a fixed list; filled messages go through encode and decode and are compared
 * with what went in. Tables of malformed input check the wording and position in the errors. Two
 * tests run in a child process, because the state they need, a process that has built no
 * descriptor yet, is gone once another test has built one. The geo and text tests pin exact
 * output.
 */
#include "common/serial/serial.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <queue>
#include <set>

#include "common/serial/diagnose.h"
#include "common/serial/filler_test_util.h"
#include "common/testutil/emulator.h"
#include "kivo/common/geo/geo.pb.h"
#include "kivo/config.pb.h"
#include "kivo/proxy/socks/socks.pb.h"

namespace quarl::serial {
namespace {

namespace gp = google::protobuf;
using ::testing::AllOf;
using testing::Filler;
using ::testing::HasSubstr;

// Every message type declared in the schema's files, nested ones included (map entries left out).
std::vector<const gp::Descriptor*> AllSchemaMessages() {
  // The file list below comes from the generated database, which holds just what has been
  // registered, so registration has to come first.
  EnsureSchemaLoaded();
  std::vector<std::string> files;
  // Listing names reads the database of encoded files and builds nothing; the pool lookup in the
  // loop below is what builds each schema file's descriptors.
  gp::DescriptorPool::internal_generated_database()->FindAllFileNames(&files);
  std::vector<const gp::Descriptor*> out;
  // A std::function and not auto, because the lambda calls itself by name to descend into nested
  // types.
  std::function<void(const gp::Descriptor*)> add = [&](const gp::Descriptor* d) {
    // A map field's entry type is a nested message that protobuf generates itself. Returning
    // before the push keeps it out of the list, as it is not a message one would pack on its own.
    if (d->options().map_entry()) return;
    out.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i) add(d->nested_type(i));
  };
  for (const std::string& name : files) {
    // The database also holds protobuf's own files, such as google/protobuf/descriptor.proto,
    // which the prefix leaves out.
    if (!name.starts_with("kivo/")) continue;
    const gp::FileDescriptor* file = gp::DescriptorPool::generated_pool()->FindFileByName(name);
    if (!file) continue;
    for (int i = 0; i < file->message_type_count(); ++i) add(file->message_type(i));
  }
  return out;
}

// Message types reachable from `root` through message fields (map values included).
std::set<std::string> Reachable(const gp::Descriptor* root) {
  std::set<std::string> seen;
  std::queue<const gp::Descriptor*> todo;
  todo.push(root);
  while (!todo.empty()) {
    const gp::Descriptor* d = todo.front();
    todo.pop();
    // An entry type is passed through to its value type and its own name is never recorded: the
    // round-trip test demands that each name returned here was filled as a message. A map key
    // cannot be a message, so the value is the only way onward.
    if (d->options().map_entry()) {
      const gp::FieldDescriptor* v = d->map_value();
      if (v->message_type()) todo.push(v->message_type());
      continue;
    }
    // A name already seen is not expanded again. This is what ends the walk when a message type
    // contains itself, directly or through others; the queue may still hold the same type several
    // times.
    if (!seen.insert(d->full_name()).second) continue;
    for (int i = 0; i < d->field_count(); ++i) {
      if (const gp::Descriptor* m = d->field(i)->message_type()) todo.push(m);
    }
  }
  return seen;
}

int MaxOneofMembers(const std::set<std::string>& types) {
  // Starts at 1 and not 0, so that a schema without a single oneof still gives the caller's loop
  // one pass.
  int most = 1;
  for (const std::string& name : types) {
    const gp::Descriptor* d = gp::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    for (int i = 0; i < d->oneof_decl_count(); ++i) {
      // Protobuf wraps a proto3 optional field in a synthetic oneof of one member, which offers no
      // choice between fields.
      if (d->oneof_decl(i)->is_synthetic()) continue;
      most = std::max(most, d->oneof_decl(i)->field_count());
    }
  }
  return most;
}

// Takes a filled configuration through binary, then JSON, then binary again. Comparing the last
// bytes with the first catches a loss in either form, and the message comparison in between says
// which field differs.
TEST(SerialRoundTrip, FullTmConfigBinaryJsonBinary) {
  std::set<std::string> reachable = Reachable(kivo::TmConfig::descriptor());
  // Guards the closing loop, which would pass without checking anything if the walk had returned
  // an empty set.
  ASSERT_GT(reachable.size(), 50u);
  std::set<std::string> filled;
  // A oneof holds one member at a time, so a single filled message cannot cover them all. With a
  // largest oneof of 4 members the passes are 0 to 3, and the pass number is handed to the filler.
  for (int variant = 0; variant < MaxOneofMembers(reachable); ++variant) {
    SCOPED_TRACE(variant);
    kivo::TmConfig original;
    Filler filler(variant);
    filler.Fill(&original);
    // Gathered over all the passes: a type reachable only through one oneof member may turn up in
    // just one of them.
    filled.insert(filler.seen().begin(), filler.seen().end());

    auto bytes = EncodeBinary(original);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    auto decoded = DecodeBinary<kivo::TmConfig>(*bytes);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    // Indentation is a separate step after the JSON is printed, so both forms have to read back to
    // the same message.
    for (bool indent : {false, true}) {
      auto json = EncodeJson(*decoded, {.indent = indent});
      ASSERT_TRUE(json) << json.error().Message();
      auto back = DecodeJson<kivo::TmConfig>(*json);
      ASSERT_TRUE(back) << back.error().Message() << "\n" << *json;
      std::string diff;
      gp::util::MessageDifferencer differ;
      differ.ReportDifferencesToString(&diff);
      EXPECT_TRUE(differ.Compare(original, *back)) << diff;
      auto again = EncodeBinary(*back);
      ASSERT_TRUE(again);
      // Comparing raw bytes is sound only because EncodeBinary serializes deterministically.
      // Without that, equal maps could be written in different entry orders and the comparison
      // would fail at random.
      EXPECT_EQ(*again, *bytes);
    }
  }
  for (const std::string& name : reachable)
    EXPECT_TRUE(filled.count(name)) << name << " not filled";
}

// The expected text follows field numbers and not the order of the setters: log is set first here
// but printed after inboundManager, and log (field 7) comes before dbPath (field 19).
TEST(SerialJson, EncodingStyle) {
  kivo::TmConfig config;
  config.mutable_log()->set_log_level(kivo::log::WARN);
  config.set_db_path("/x");
  // Calling the mutable accessor is enough to mark a message field as present, hence "userLog": {}
  // in the output, while a field never touched is left out.
  config.mutable_user_log();  // present but empty
  auto* handler = config.mutable_inbound_manager()->add_handlers();
  handler->set_tag("in");
  handler->add_ports(1);
  handler->add_ports(2);
  auto json = EncodeJson(config, {.indent = true});
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({
  "inboundManager": {
    "handlers": [
      {
        "tag": "in",
        "ports": [
          1,
          2
        ]
      }
    ]
  },
  "log": {
    "logLevel": "WARN"
  },
  "dbPath": "/x",
  "userLog": {}
})");
  // The default options leave indent off, so the result is a single line.
  auto compact = EncodeJson(config);
  ASSERT_TRUE(compact);
  EXPECT_EQ(compact->find('\n'), std::string::npos);
  // Original field names are accepted as well as JSON names.
  auto parsed = DecodeJson<kivo::TmConfig>(R"({"db_path": "/y", "log": {"log_level": "ERROR"}})");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->db_path(), "/y");
  EXPECT_EQ(parsed->log().log_level(), kivo::log::ERROR);
}

// The string value holds a comma, braces, a colon, brackets and an escaped quote. Taking that \"
// for the end of the string would make the indenter break lines inside the text. Empty [] and {}
// stay closed up on one line.
TEST(SerialJson, IndentKeepsStringsIntact) {
  EXPECT_EQ(internal::IndentJson(R"({"a":"x,{:}\"[]","b":[],"c":{}})"),
            "{\n  \"a\": \"x,{:}\\\"[]\",\n  \"b\": [],\n  \"c\": {}\n}");
}

struct JsonErrorCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores.
  const char* name;
  std::string json;
  std::vector<std::string> want;  // substrings of the error text
};

class SerialJsonError : public ::testing::TestWithParam<JsonErrorCase> {};

TEST_P(SerialJsonError, NamesWhatAndWhere) {
  kivo::TmConfig config;
  // The argument is a TmConfig*, so overload resolution picks the template for generated types and
  // not the one taking Message*; these cases therefore run through internal::DecodeJsonAs.
  Error err = DecodeJson(GetParam().json, &config);
  ASSERT_TRUE(err);
  for (const std::string& w : GetParam().want) EXPECT_THAT(err.Message(), HasSubstr(w));
  // Errors must stay on one line even when the input or the runtime's own text spans several.
  EXPECT_EQ(err.Message().find('\n'), std::string::npos) << err.Message();
}

// Lines and columns count from 1, and an unknown field is placed at the opening quote of its key:
// in unknown_nested_in_list the second handler's brace is column 48 and "tga" starts at 49. Input
// that ends early is placed one past its last character, so the 27 characters of truncated give
// column 28. In too_deep_where the object is level 1 and the brackets start at column 8, so the
// bracket at column 107 opens level 101.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialJsonError,
    ::testing::Values(
        JsonErrorCase{"unknown_top",
                      "{\n  \"dbPath\": \"x\",\n  \"foo\": 1\n}",
                      {"invalid JSON: unknown field \"foo\" in kivo.TmConfig at line 3, column 3"}},
        JsonErrorCase{"unknown_nested_in_list",
                      R"({"inboundManager": {"handlers": [{"tag": "a"}, {"tga": "b"}]}})",
                      {"unknown field \"tga\" in kivo.inbound.ProxyInboundConfig",
                       "at inboundManager.handlers[1], line 1, column 49"}},
        JsonErrorCase{"unknown_inside_any",
                      R"({"inboundManager": {"handlers": [{"protocol": {
  "@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig",
  "udpEnabled": true, "udp": 1}}]}})",
                      {"unknown field \"udp\" in kivo.proxy.socks.SocksServerConfig",
                       "inboundManager.handlers[0].protocol", "line 3, column 23"}},
        JsonErrorCase{
            "unknown_any_type",
            R"({"inboundManager": {"handlers": [{"protocol": {"@type": "type.googleapis.com/kivo.Nope"}}]}})",
            {"unknown message type \"kivo.Nope\" in \"@type\""}},
        JsonErrorCase{
            "unknown_in_map_value",
            R"({"policy": {"userPolicyMap": {"3": {"bufferSize": 1, "x": 2}}}})",
            {"unknown field \"x\" in kivo.policy.UserPolicy", "policy.userPolicyMap[\"3\"]"}},
        JsonErrorCase{"missing_comma",
                      "{\"dbPath\": \"x\"\n \"log\": {}}",
                      {"invalid JSON at line 2, column 2: expected ',' or '}'"}},
        JsonErrorCase{"truncated",
                      R"({"log": {"logLevel": "INFO")",
                      {"invalid JSON at line 1, column 28: unexpected end of input"}},
        JsonErrorCase{"trailing", "{} x", {"line 1, column 4", "after the end"}},
        JsonErrorCase{"not_json", "hello", {"invalid JSON at line 1, column 1"}},
        JsonErrorCase{"bad_enum", R"({"log": {"logLevel": "LOUD"}})", {"invalid JSON", "LOUD"}},
        JsonErrorCase{"wrong_type", R"({"servicePort": "abc"})", {"invalid JSON", "abc"}},
        JsonErrorCase{"too_deep", std::string(200, '[') + std::string(200, ']'), {"invalid JSON"}},
        JsonErrorCase{"too_deep_where",
                      "{\n  \"a\": " + std::string(150, '['),
                      {"invalid JSON at line 2, column 107: nesting deeper than 100 levels"}},
        // Hundreds of kilobytes of nesting: refused at once, not after minutes in the runtime.
        JsonErrorCase{"too_deep_and_long",
                      [] {
                        // Each repeat is 6 characters and opens 2 levels. After 50 repeats, 300
                        // characters, 100 levels are open, so the brace at column 301 is the one
                        // refused. CheckJsonNesting runs before the runtime's parser, which is why
                        // the length of the rest does not matter.
                        std::string s;
                        for (int i = 0; i < 40000; ++i) s += "{\"a\":[";
                        return s;
                      }(),
                      {"invalid JSON at line 1, column 301: nesting deeper than 100 levels"}},
        JsonErrorCase{"long_key_quoted_in_part",
                      "{\"" + std::string(100000, 'k') + "\": 1}",
                      {"unknown field \"" + std::string(64, 'k') + "...\" in kivo.TmConfig"}},
        JsonErrorCase{
            "key_not_utf8", "{\"\xff\xfe\": 1}", {"unknown field \"\\xff\\xfe\" in kivo.TmConfig"}},
        JsonErrorCase{"character_not_utf8", "{\xfe}", {"unexpected character '\\xfe'"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SerialAny, PacksWithDefaultPrefix) {
  kivo::proxy::socks::SocksClientConfig socks;
  socks.set_name("u");
  gp::Any any = PackAny(socks);
  EXPECT_EQ(any.type_url(), "type.googleapis.com/kivo.proxy.socks.SocksClientConfig");
  // AnyTypeName returns a view into the Any's own type URL, so it must not be used after the Any
  // is gone or its URL has changed.
  EXPECT_EQ(AnyTypeName(any), "kivo.proxy.socks.SocksClientConfig");
  auto back = GetInstanceOf(any);
  ASSERT_TRUE(back) << back.error().Message();
  // Two dereferences: the first opens the Result, the second the unique_ptr inside it.
  EXPECT_TRUE(gp::util::MessageDifferencer::Equals(**back, socks));
}

TEST(SerialAny, EveryPackableSchemaMessageComesBack) {
  std::vector<const gp::Descriptor*> all = AllSchemaMessages();
  std::set<std::string> names;
  // Names are gathered first so that a few well-spread types can be required below; otherwise a
  // schema file that failed to register would just shorten the loop unnoticed.
  for (const gp::Descriptor* d : all) names.insert(d->full_name());
  for (const char* must :
       {"kivo.proxy.freedom.FreedomConfig", "kivo.proxy.socks.SocksClientConfig",
        "kivo.proxy.vmess.VmessClientConfig", "kivo.transport.security.tls.TlsConfig",
        "kivo.transport.protocols.websocket.WebsocketConfig", "kivo.TmConfig"}) {
    EXPECT_TRUE(names.count(must)) << must;
  }
  for (const gp::Descriptor* d : all) {
    SCOPED_TRACE(d->full_name());
    // The prototype belongs to the factory and is shared; New() makes a separate message that the
    // caller owns.
    std::unique_ptr<gp::Message> m(gp::MessageFactory::generated_factory()->GetPrototype(d)->New());
    Filler().Fill(m.get());
    gp::Any any = PackAny(*m);
    auto back = GetInstanceOf(any);
    ASSERT_TRUE(back) << back.error().Message();
    // Comparing pointers is enough, since a pool holds one descriptor per type. It would differ if
    // the message had been made from another pool.
    EXPECT_EQ((*back)->GetDescriptor(), d);
    EXPECT_TRUE(gp::util::MessageDifferencer::Equals(**back, *m));
  }
}

// The type is named only as text here, so only the schema library's registration can find it.
TEST(SerialAny, FindsTypeNamedOnlyByText) {
  gp::Any any;
  any.set_type_url("type.googleapis.com/kivo.proxy.trojan.TrojanClientConfig");
  // Byte 12 is field 2 with a length, 03 the length of "pwd", 20 is field 4 as a varint and 01 its
  // value: 2 + 3 + 2 = 7 bytes.
  any.set_value(std::string("\x12\x03pwd\x20\x01", 7));  // password = "pwd", vision = true
  auto msg = GetInstanceOf(any);
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(ToText(**msg), R"(password: "pwd" vision: true)");

  // The same lookup by text, this time from "@type" in JSON. Decoding resolves the type to turn
  // the fields beside "@type" into the Any's binary value, and GetInstanceOf then resolves it
  // again to read that value.
  auto config = DecodeJson<kivo::TmConfig>(R"({"outbound": {"handlers": [{"outbound": {
      "tag": "t", "protocol": {"@type": "type.googleapis.com/kivo.proxy.vmess.VmessClientConfig",
      "id": "u", "alterId": 3}}}]}})");
  ASSERT_TRUE(config) << config.error().Message();
  auto inner = GetInstanceOf(config->outbound().handlers(0).outbound().protocol());
  ASSERT_TRUE(inner) << inner.error().Message();
  EXPECT_EQ((*inner)->GetTypeName(), "kivo.proxy.vmess.VmessClientConfig");
  EXPECT_EQ(ToText(**inner), R"(id: "u" alter_id: 3)");
}

// The same in a process of its own, where nothing has built a descriptor yet: the schema's
// descriptors are built on first use, not at the start.
TEST(SerialAnyDeathTest, FindsTypeNamedOnlyByTextOnFirstUse) {
  // Death tests run before the others, so a forked child too starts with no descriptor built; it
  // is the only way under an emulator, where the program cannot execute itself again.
  GTEST_FLAG_SET(death_test_style, testutil::UnderEmulator() ? "fast" : "threadsafe");
  // Runs in the child process, where a failed gtest assertion would not reach the parent. It
  // reports through its exit code and stderr instead, the two things EXPECT_EXIT checks.
  auto first_use = [] {
    auto config = DecodeJson<kivo::TmConfig>(R"({"outbound": {"handlers": [{"outbound": {
        "tag": "t", "protocol": {"@type": "type.googleapis.com/kivo.proxy.vmess.VmessClientConfig",
        "id": "u", "alterId": 3}}}]}})");
    if (!config) {
      std::fprintf(stderr, "json: %s\n", config.error().Message().c_str());
      std::_Exit(1);
    }
    auto inner = GetInstanceOf(config->outbound().handlers(0).outbound().protocol());
    if (!inner) {
      std::fprintf(stderr, "any: %s\n", inner.error().Message().c_str());
      std::_Exit(1);
    }
    std::fprintf(stderr, "%s | %s\n", (*inner)->GetTypeName().c_str(), ToText(**inner).c_str());
    // _Exit ends the child without running static destructors or exit handlers. Nothing is lost by
    // that, as stderr is not buffered.
    std::_Exit(0);
  };
  EXPECT_EXIT(first_use(), ::testing::ExitedWithCode(0),
              R"(kivo\.proxy\.vmess\.VmessClientConfig \| id: "u" alter_id: 3)");
}

// A type made known by KnowType (as the registries do for theirs) is made and decoded without its
// descriptor, and without the pool's first use, which builds descriptor.proto's; what comes out,
// and the error for bad bytes (which reads the descriptor to say what is wrong), are what the
// pool's way gives.
TEST(SerialAnyDeathTest, KnownTypesAreMadeWithoutDescriptors) {
  GTEST_FLAG_SET(death_test_style, testutil::UnderEmulator() ? "fast" : "threadsafe");
  auto first_use = [] {
    using Socks = kivo::proxy::socks::SocksServerConfig;
    // Must come before GetInstanceOf. An unknown name falls through to generated_pool(), whose
    // first use builds descriptor.proto, and the check below would then report a built file.
    KnowType<Socks>();
    Socks want;
    want.set_address("192.0.2.1");
    want.set_udp_enabled(true);
    // Fills the Any by hand, because the second call needs a value that no message encodes to,
    // which PackAny could not produce.
    auto any_of = [](std::string value) {
      gp::Any any;
      any.set_type_url("type.googleapis.com/kivo.proxy.socks.SocksServerConfig");
      any.set_value(std::move(value));
      return any;
    };
    auto good = GetInstanceOf(any_of(want.SerializeAsString()));
    // This check has to stand between the good and the bad decode: explaining bad bytes calls
    // GetDescriptor(), which builds the socks file. InternalIsFileLoaded only asks whether a file
    // is built and does not build it.
    for (const char* f : {"kivo/proxy/socks/socks.proto", "google/protobuf/descriptor.proto"}) {
      if (gp::DescriptorPool::internal_generated_pool()->InternalIsFileLoaded(f)) {
        std::fprintf(stderr, "built %s\n", f);
        std::_Exit(1);
      }
    }
    // The cast succeeds only for the generated class itself, so a message of some other class with
    // equal content would print "other". A failed decode gives null and prints the same.
    const auto* socks = good ? dynamic_cast<const Socks*>(good->get()) : nullptr;
    std::fprintf(
        stderr, "good: %s\n",
        socks && socks->SerializeAsString() == want.SerializeAsString() ? "same" : "other");
    // Field 3 announces 5 bytes and 2 follow. The literal is split because a hex escape takes in
    // as many hex digits as follow it: written together, \x05ab would be one escape and not the
    // byte 05 and two letters.
    const std::string bad_bytes =
        "\x1a\x05"
        "ab";  // a string field cut short
    // GetInstanceOf hands on the error of DecodeBinary unchanged, so decoding the same bytes
    // directly must give the same text.
    auto bad = GetInstanceOf(any_of(bad_bytes));
    Socks direct;
    Error err = DecodeBinary(bad_bytes, &direct);
    // The tests of bad and err come first, so that an error text is read only when both decodes
    // did fail.
    std::fprintf(stderr, "bad: %s\n",
                 !bad && err && err.Message() == bad.error().Message() ? "same error" : "other");
    std::_Exit(0);
  };
  EXPECT_EXIT(first_use(), ::testing::ExitedWithCode(0), "good: same\nbad: same error\n");
}

TEST(SerialAny, Errors) {
  struct Case {
    std::string url;
    std::string value;
    std::string want;
  } cases[] = {
      {"", "", "no message type in type URL \"\""},
      {"type.googleapis.com/", "", "no message type"},
      {"type.googleapis.com/kivo.Nope", "", "unknown message type \"kivo.Nope\""},
      {"type.googleapis.com/kivo.proxy.socks.SocksClientConfig",
       "\x0a\x05"
       "ab",
       "invalid binary kivo.proxy.socks.SocksClientConfig: length 5 exceeds the 2 bytes left at "
       "byte 1 (field name)"},
  };
  // The first two URLs leave an empty name after the last slash, or no text at all, and are
  // refused before any lookup. In the last case the value is 0a 05 61 62: the length 5 stands at
  // byte 1, counted from 0, and 2 bytes follow it.
  for (const Case& c : cases) {
    gp::Any any;
    any.set_type_url(c.url);
    any.set_value(c.value);
    auto got = GetInstanceOf(any);
    ASSERT_FALSE(got) << c.url;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want));
  }
}

struct BinaryErrorCase {
  const char* name;
  std::string bytes;
  // A part of the error text, not the whole of it.
  std::string want;
};

// A tag is the field number times 8 plus the wire type: b8 01 is 184, field 23 as a varint; 3a is
// 58, field 7 with a length; 9a 01 is 154, field 19 with a length. Offsets count from 0 and for a
// bad length point at the length, not its tag. The explicit sizes matter where a zero byte occurs:
// without one, field_zero would be an empty string, which decodes as a valid empty message.
TEST(SerialBinary, ErrorsSayWhatAndWhere) {
  const BinaryErrorCase cases[] = {
      {"truncated_varint", std::string("\xb8\x01\xff", 3),  // service_port, varint cut off
       "invalid binary kivo.TmConfig: truncated varint at byte 2 (field service_port)"},
      {"length_past_end", std::string("\x3a\x09\x08", 3),  // log, 9 bytes announced
       "length 9 exceeds the 1 bytes left at byte 1 (field log)"},
      {"nested", std::string("\x3a\x02\x12\x05", 4),  // log.file_path announces 5 bytes
       "length 5 exceeds the 0 bytes left at byte 3 (field log.file_path)"},
      {"wire_type_7", std::string("\x0f", 1), "invalid wire type 7 at byte 0"},
      {"field_zero", std::string("\x00\x01", 2), "invalid field number 0 at byte 0"},
      {"bad_utf8", std::string("\x9a\x01\x02\xc3\x28", 5),  // db_path = C3 28
       "invalid UTF-8 in a text field at byte 3 (field db_path)"},
      {"lone_end_group", std::string("\x0c", 1), "unexpected end-group tag of field 1 at byte 0"},
      {"open_group", std::string("\x0b", 1), "missing end-group tag of field 1 at byte 1"},
      {"overlong_varint", std::string("\xb8\x01") + std::string(10, '\xff') + "\x01",
       "malformed varint (longer than 10 bytes) at byte 2"},
      // The runtime takes a length of at most 5 bytes, even one padded to say a small number.
      {"padded_length", std::string("\x3a\x80\x80\x80\x80\x80\x00", 7),
       "malformed length (longer than 5 bytes) at byte 1 (field log)"},
      {"eleven_byte_length", "\x3a" + std::string(10, '\xff') + "\x01",
       "malformed length (longer than 5 bytes) at byte 1 (field log)"},
      {"length_near_2_gib", std::string("\x3a\xf7\xff\xff\xff\x07", 6),
       "length 2147483639 too large at byte 1 (field log)"},
      {"length_past_end_of_packed", std::string("\x0a\x02\x3a\x05", 4),
       "length 5 exceeds the 0 bytes left at byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeBinary<kivo::TmConfig>(c.bytes);
    // Ends the whole test at the first input that is wrongly accepted, as there is no error to
    // read; a wrong text below lets the later cases run.
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want));
  }
}

// Brackets inside strings are text, not nesting.
TEST(SerialJson, BracketsInStringsAreNotNesting) {
  // Three times the limit of 100 levels, so counting them as nesting would refuse the input. In
  // the third case the value is an escaped backslash: taking its closing quote for an escaped one
  // would swap inside and outside from there on, and the later brackets would count.
  const std::string brackets(300, '[');
  for (const std::string& json : {
           "{\"dbPath\": \"" + brackets + "\"}",
           "{\"dbPath\": \"\\\"" + brackets + "\"}",  // after an escaped quote
           "{\"dbPath\": \"\\\\\", \"log\": {}, \"redirectStdErr\": \"" + brackets + "\"}",
           "{'dbPath': '\"" + brackets + "'}",  // single quotes, which the runtime takes too
       }) {
    SCOPED_TRACE(json.substr(0, 40));
    kivo::TmConfig config;
    Error err = DecodeJson(json, &config);
    EXPECT_FALSE(err) << err.Message();
  }
}

TEST(SerialBinary, DeepNestingIsRefused) {
  // Unknown groups nested far deeper than the runtime allows.
  std::string bytes = std::string(2000, '\x0b') + std::string(2000, '\x0c');
  // The bytes are 2000 start tags of field 1 (0b) and 2000 matching end tags (0c). They balance,
  // so depth is the sole reason to refuse them.
  auto got = DecodeBinary<kivo::TmConfig>(bytes);
  ASSERT_FALSE(got);
  // Only the beginning is checked, which the located explanation and the plain fallback in
  // DecodeBinary share.
  EXPECT_THAT(got.error().Message(), HasSubstr("invalid binary kivo.TmConfig"));
}

// Geo data files are the binary form of these lists; their bytes are fixed by other programs.
TEST(SerialGeo, SiteListWireBytes) {
  kivo::common::geo::GeoSiteList list;
  auto* site = list.add_entry();
  site->set_country_code("CN");
  auto* domain = site->add_domain();
  domain->set_type(kivo::common::geo::Domain::Full);
  domain->set_value("a.cn");
  auto* attr = domain->add_attribute();
  attr->set_key("k");
  attr->set_bool_value(true);
  site->set_resource_hash(std::string("\x01\x02", 2));
  site->set_code("cn");
  site->set_file_path("/g");

  // The entry's 35 bytes are 4 for country_code, 17 for domain, 4 for resource_hash, 4 for code
  // and 6 for file_path; its own tag and length make 37. The tag of file_path is 68000 * 8 + 2 =
  // 544002, in 7-bit groups from the low end 02, 1a, 21, hence 82 9a 21. Literals are split after
  // some escapes because a letter such as C would be read as one more hex digit.
  const std::string want = std::string(
      "\x0a\x23"  // entry (1, LEN), 35 bytes
      "\x0a\x02"
      "CN"        //   country_code (1, LEN)
      "\x12\x0f"  //   domain (2, LEN), 15 bytes
      "\x08\x03"  //     type (1, VARINT) = Full
      "\x12\x04"
      "a.cn"      //     value (2, LEN)
      "\x1a\x05"  //     attribute (3, LEN), 5 bytes
      "\x0a\x01"
      "k"                 //       key (1, LEN)
      "\x10\x01"          //       bool_value (2, VARINT)
      "\x1a\x02\x01\x02"  //   resource_hash (3, LEN)
      "\x22\x02"
      "cn"  //   code (4, LEN)
      "\x82\x9a\x21\x02"
      "/g",  //   file_path (68000, LEN): tag 544002 as a varint
      37);
  auto bytes = EncodeBinary(list);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, want);
  // Decodes the expected bytes and not the ones just encoded, so the reader is checked against the
  // fixed form on its own.
  auto back = DecodeBinary<kivo::common::geo::GeoSiteList>(want);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(gp::util::MessageDifferencer::Equals(*back, list));
}

TEST(SerialGeo, IpListWireBytes) {
  kivo::common::geo::GeoIPList list;
  auto* ip = list.add_entry();
  ip->set_country_code("US");
  auto* cidr = ip->add_cidr();
  // The explicit length keeps the three zero bytes; without it the string would end after the
  // first byte.
  cidr->set_ip(std::string("\x0a\x00\x00\x00", 4));
  cidr->set_prefix(8);
  ip->set_inverse_match(true);
  ip->set_resource_hash("h");
  ip->set_code("us");
  ip->set_file_path("/i");

  // Here inverse_match takes field 3, so resource_hash and code are fields 4 and 5, one higher
  // than in the site list. The entry is 4 + 10 + 2 + 3 + 4 + 6 = 29 bytes, 31 with its tag and
  // length. The final size is needed because the address contains zero bytes.
  const std::string want = std::string(
      "\x0a\x1d"  // entry (1, LEN), 29 bytes
      "\x0a\x02"
      "US"                        //   country_code (1, LEN)
      "\x12\x08"                  //   cidr (2, LEN), 8 bytes
      "\x0a\x04\x0a\x00\x00\x00"  //     ip (1, LEN) 10.0.0.0
      "\x10\x08"                  //     prefix (2, VARINT) 8
      "\x18\x01"                  //   inverse_match (3, VARINT)
      "\x22\x01"
      "h"  //   resource_hash (4, LEN)
      "\x2a\x02"
      "us"  //   code (5, LEN)
      "\x82\x9a\x21\x02"
      "/i",  //   file_path (68000, LEN)
      31);
  auto bytes = EncodeBinary(list);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, want);
  auto back = DecodeBinary<kivo::common::geo::GeoIPList>(want);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(gp::util::MessageDifferencer::Equals(*back, list));
}

TEST(SerialText, SingleLine) {
  kivo::common::geo::CIDR cidr;
  cidr.set_ip(std::string("\x7f\x00\x00\x01", 4));
  cidr.set_prefix(8);
  // Bytes that are not printable come out as three octal digits: 7f is \177.
  EXPECT_EQ(ToText(cidr), R"(ip: "\177\000\000\001" prefix: 8)");
  // A message with nothing set prints as an empty string, so a log line shows no trace of it.
  EXPECT_EQ(ToText(kivo::common::geo::CIDR()), "");
  kivo::common::geo::Domain domain;
  domain.set_value("x");
  domain.add_attribute()->set_key("a");
  // The printer leaves a blank after the last field in single-line mode, which ToText strips; the
  // exact comparison would catch it here after the closing brace.
  EXPECT_EQ(ToText(domain), R"(value: "x" attribute { key: "a" })");
}

}  // namespace
}  // namespace quarl::serial
