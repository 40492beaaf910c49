#include "common/serial/schema_types.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/type.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/util/type_resolver_util.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/serial/serial.h"
#include "common/testutil/emulator.h"
#include "kivo/config.pb.h"

namespace quarl::serial {
namespace {

namespace gp = google::protobuf;

struct Names {
  std::vector<std::string> messages;
  std::vector<std::string> enums;
};

void Collect(const std::string& scope, const gp::DescriptorProto& m, Names* out) {
  const std::string name = scope + "." + m.name();
  out->messages.push_back(name);
  for (const auto& e : m.enum_type()) out->enums.push_back(name + "." + e.name());
  for (const auto& n : m.nested_type()) Collect(name, n, out);
}

// Every message and enum of every file in the generated database, map entries included.
Names AllGeneratedNames() {
  EnsureSchemaLoaded();
  Names out;
  std::vector<std::string> files;
  gp::DescriptorPool::internal_generated_database()->FindAllFileNames(&files);
  for (const auto& f : files) {
    gp::FileDescriptorProto file;
    if (!gp::DescriptorPool::internal_generated_database()->FindFileByName(f, &file)) continue;
    const std::string scope = file.package().empty() ? "" : "." + file.package();
    for (const auto& m : file.message_type()) Collect(scope, m, &out);
    for (const auto& e : file.enum_type()) out.enums.push_back(scope + "." + e.name());
  }
  for (auto* v : {&out.messages, &out.enums}) {
    for (auto& n : *v) n = "type.googleapis.com/" + n.substr(1);
  }
  return out;
}

std::unique_ptr<gp::util::TypeResolver> ProtobufResolver() {
  return std::unique_ptr<gp::util::TypeResolver>(gp::util::NewTypeResolverForDescriptorPool(
      "type.googleapis.com", gp::DescriptorPool::generated_pool()));
}

// The types read from the encoded files are the ones protobuf converts from built descriptors,
// for every message and enum the program holds (the schema and protobuf's own files, proto2 ones
// among them), so JSON reads and errors are the same whichever resolver served them.
TEST(SchemaTypes, EveryTypeIsTheOneProtobufGives) {
  const Names names = AllGeneratedNames();
  ASSERT_GT(names.messages.size(), 100u);
  ASSERT_GT(names.enums.size(), 10u);
  auto want = ProtobufResolver();
  for (const auto& url : names.messages) {
    gp::Type got_type, want_type;
    auto got = SchemaTypeResolver()->ResolveMessageType(url, &got_type);
    auto expected = want->ResolveMessageType(url, &want_type);
    ASSERT_TRUE(expected.ok()) << url;
    ASSERT_TRUE(got.ok()) << url << ": " << got.message();
    std::string diff;
    gp::util::MessageDifferencer d;
    d.ReportDifferencesToString(&diff);
    EXPECT_TRUE(d.Compare(got_type, want_type)) << url << "\n" << diff;
  }
  for (const auto& url : names.enums) {
    gp::Enum got_enum, want_enum;
    auto got = SchemaTypeResolver()->ResolveEnumType(url, &got_enum);
    ASSERT_TRUE(want->ResolveEnumType(url, &want_enum).ok()) << url;
    ASSERT_TRUE(got.ok()) << url << ": " << got.message();
    std::string diff;
    gp::util::MessageDifferencer d;
    d.ReportDifferencesToString(&diff);
    EXPECT_TRUE(d.Compare(got_enum, want_enum)) << url << "\n" << diff;
  }
}

// Names that are not a type of that kind fail as protobuf's resolver fails them.
TEST(SchemaTypes, UnknownNamesFailAsProtobufFailsThem) {
  struct Case {
    std::string url;
    bool message;
  };
  const std::vector<Case> cases = {
      {"type.googleapis.com/kivo.NoSuchType", true},
      {"type.googleapis.com/kivo.TmConfig.NoSuchNested", true},
      {"example.com/kivo.TmConfig", true},
      {"type.googleapis.com/", true},
      {"kivo.TmConfig", true},
      {"type.googleapis.com/kivo.NoSuchEnum", false},
      // A message asked for as an enum, and the other way round.
      {"type.googleapis.com/kivo.TmConfig", false},
      {"type.googleapis.com/google.protobuf.NullValue", true},
  };
  auto want = ProtobufResolver();
  for (const auto& c : cases) {
    gp::Type t;
    gp::Enum e;
    auto got = c.message ? SchemaTypeResolver()->ResolveMessageType(c.url, &t)
                         : SchemaTypeResolver()->ResolveEnumType(c.url, &e);
    auto expected =
        c.message ? want->ResolveMessageType(c.url, &t) : want->ResolveEnumType(c.url, &e);
    EXPECT_FALSE(got.ok()) << c.url;
    EXPECT_EQ(got.ToString(), expected.ToString()) << c.url;
  }
}

// In a process of its own, where nothing has built a descriptor yet: decoding a configuration
// reads it right and builds no schema file (the types come from the encoded files); files are
// built when the program asks for a descriptor.
TEST(SchemaTypesDeathTest, DecodingJsonBuildsNoDescriptorOnFirstUse) {
  GTEST_FLAG_SET(death_test_style, testutil::UnderEmulator() ? "fast" : "threadsafe");
  auto first_use = [] {
    auto config = DecodeJson<kivo::TmConfig>(R"({"log": {"logLevel": "WARN"},
      "inboundManager": {"handlers": [{"tag": "in", "address": "127.0.0.1", "port": 1080,
        "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig"}}]},
      "router": {"rules": [{"ruleName": "all", "matchAll": true, "outboundTag": "direct"}]}})");
    if (!config) {
      std::fprintf(stderr, "json: %s\n", config.error().Message().c_str());
      std::_Exit(1);
    }
    // Looked at without generated_pool(), whose first use builds descriptor.proto's descriptors.
    for (const char* f :
         {"kivo/config.proto", "kivo/inbound/inbound.proto", "kivo/router/router.proto",
          "kivo/proxy/socks/socks.proto", "google/protobuf/descriptor.proto"}) {
      if (gp::DescriptorPool::internal_generated_pool()->InternalIsFileLoaded(f)) {
        std::fprintf(stderr, "built %s\n", f);
        std::_Exit(1);
      }
    }
    const gp::DescriptorPool* pool = gp::DescriptorPool::generated_pool();
    const auto& h = config->inbound_manager().handlers(0);
    std::fprintf(stderr, "%s %s:%u %s | %s\n", h.tag().c_str(), h.address().c_str(), h.port(),
                 AnyTypeName(h.protocol()).data(),
                 config->router().rules(0).outbound_tag().c_str());
    // A descriptor asked for is built then, and the decoded message reads through it.
    if (!pool->FindMessageTypeByName("kivo.TmConfig") ||
        !pool->InternalIsFileLoaded("kivo/config.proto")) {
      std::_Exit(1);
    }
    std::fprintf(stderr, "text %s\n", ToText(config->log()).c_str());
    std::_Exit(0);
  };
  EXPECT_EXIT(first_use(), ::testing::ExitedWithCode(0),
              "in 127\\.0\\.0\\.1:1080 kivo\\.proxy\\.socks\\.SocksServerConfig \\| direct\n"
              "text log_level: WARN");
}

}  // namespace
}  // namespace quarl::serial
