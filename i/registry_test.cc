/*
 * Checks that a registry of text-producing factories picks the right one for a message, whether it
 * is found by its C++ class or by its full name. Filled supplies a registry with two wrapper
 * types, and DynamicString supplies a message that shares a name with a generated type but not its
 * class, so both lookup paths get used. Further tests add a second factory for a taken name in
 * either order and expect the first to stay. The death test does its work in a child process,
 * because it asserts on process-wide descriptor state.
 */
#include "i/registry.h"

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/testutil/emulator.h"
#include "kivo/proxy/socks/socks.pb.h"

namespace quarl::i {
namespace {

namespace gp = google::protobuf;

// Stands in for the settings of a kind; the suffix shows in the result whether the settings
// reached the factory.
struct Build {
  std::string suffix;
};
using TextRegistry = Registry<std::string, Build>;

// The results of Add go unchecked here; the Size check of 2 in a later test confirms that both
// were accepted.
TextRegistry Filled() {
  TextRegistry r;
  r.Add<gp::StringValue>([](const gp::StringValue& m, const Build& b) -> Result<std::string> {
    return "string " + m.value() + b.suffix;
  });
  r.Add<gp::Int32Value>([](const gp::Int32Value& m, const Build&) -> Result<std::string> {
    if (m.value() < 0) return Err(errors::New("negative"));
    return "int " + std::to_string(m.value());
  });
  return r;
}

// The same message type built from its descriptor at run time: same name, another class.
std::unique_ptr<gp::Message> DynamicString(gp::DynamicMessageFactory& factory, std::string v) {
  // New hands ownership to the caller, but the prototype's type data stays with the factory, so
  // the factory must outlive the message. Callers declare the factory first for that reason.
  std::unique_ptr<gp::Message> m(factory.GetPrototype(gp::StringValue::descriptor())->New());
  m->GetReflection()->SetString(m.get(), m->GetDescriptor()->FindFieldByName("value"), v);
  return m;
}

TEST(Registry, FindsTheFactoryOfAMessagesType) {
  auto r = Filled();
  gp::DynamicMessageFactory dynamic;
  gp::StringValue s;
  s.set_value("a");
  gp::Int32Value n;
  n.set_value(7);
  gp::Int32Value negative;
  negative.set_value(-1);
  auto dyn = DynamicString(dynamic, "b");
  struct Case {
    std::string name;
    const gp::Message* m;
    std::string want;
    std::string want_err;
  };
  // The int factory ignores its settings, so 7 gives "int 7" without the "!" that the string cases
  // carry.
  const std::vector<Case> cases = {
      {"generated", &s, "string a!"},
      {"another type", &n, "int 7"},
      {"the factory's own error", &negative, "", "negative"},
      {"dynamic message of a registered type", dyn.get(), "string b!"},
  };
  for (const auto& c : cases) {
    const auto* f = r.Find(*c.m);
    ASSERT_NE(f, nullptr) << c.name;
    // For the dynamic message the class differs from StringValue, so the wrapper made by Add
    // serializes it and parses it into a generated copy before the lambda sees "b".
    auto got = (*f)(*c.m, Build{"!"});
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.want_err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(Registry, UnknownTypesAreNotFoundAndASecondFactoryIsRefused) {
  auto r = Filled();
  EXPECT_EQ(r.Find(gp::BoolValue()), nullptr);
  EXPECT_FALSE(r.Has("google.protobuf.BoolValue"));
  EXPECT_TRUE(r.Has("google.protobuf.StringValue"));
  EXPECT_EQ(r.Size(), 2u);

  Error err = r.Add<gp::StringValue>(
      [](const gp::StringValue&, const Build&) -> Result<std::string> { return "replaced"; });
  // An Error is true when it holds a failure, so this asserts the refusal.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "a second factory for google.protobuf.StringValue");
  EXPECT_EQ(r.Size(), 2u);
  gp::StringValue s;
  s.set_value("a");
  auto got = (*r.Find(s))(s, Build{"!"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "string a!");
}

// By name or by class, a type that has a factory keeps it, for the generated class and for a
// dynamic message of the same name alike.
TEST(Registry, AFactoryAddedByNameForATypeThatHasOneIsRefused) {
  auto r = Filled();
  Error err = r.AddByName(
      "google.protobuf.StringValue",
      [](const gp::Message&, const Build&) -> Result<std::string> { return "by name"; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "a second factory for google.protobuf.StringValue");
  gp::DynamicMessageFactory dynamic;
  auto dyn = DynamicString(dynamic, "b");
  for (const gp::Message* m :
       {static_cast<const gp::Message*>(&gp::StringValue::default_instance()),
        static_cast<const gp::Message*>(dyn.get())}) {
    auto got = (*r.Find(*m))(*m, Build{});
    ASSERT_TRUE(got);
    // Tests the prefix alone, since the values differ: the default instance gives "string " and
    // the dynamic one "string b". A replaced factory would give "by name".
    EXPECT_EQ(got->rfind("string ", 0), 0u) << *got;
  }

  // The opposite order: the name is taken first. Add checks the name before it records the class,
  // so the refused call leaves no class entry and the lookup falls back to the descriptor's name.
  TextRegistry by_name;
  EXPECT_FALSE(by_name.AddByName(
      "google.protobuf.StringValue",
      [](const gp::Message&, const Build&) -> Result<std::string> { return "by name"; }));
  EXPECT_TRUE(by_name.Add<gp::StringValue>(
      [](const gp::StringValue&, const Build&) -> Result<std::string> { return "class"; }));
  auto got = (*by_name.Find(gp::StringValue()))(gp::StringValue(), Build{});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "by name");
}

// A generated message's factory is found from its class, without its descriptor (whose first use
// builds its file's and descriptor.proto's), and messages of an added type are made from an Any
// the same way.
TEST(RegistryDeathTest, FindsAndMakesGeneratedTypesWithoutDescriptors) {
  // The threadsafe style runs the binary anew for the child, so descriptors built earlier in this
  // process cannot spoil the check; the fast style forks and inherits them.
  GTEST_FLAG_SET(death_test_style, testutil::UnderEmulator() ? "fast" : "threadsafe");
  // The exit code tells which step failed: 1 a descriptor was built, 2 no message came from the
  // Any, 3 no factory was found.
  auto first_use = [] {
    using Socks = kivo::proxy::socks::SocksServerConfig;
    TextRegistry r;
    r.Add<Socks>([](const Socks& m, const Build&) -> Result<std::string> { return m.address(); });
    Socks config;
    config.set_address("192.0.2.1");
    gp::Any any;
    any.set_type_url("type.googleapis.com/kivo.proxy.socks.SocksServerConfig");
    any.set_value(config.SerializeAsString());
    auto made = serial::GetInstanceOf(any);
    if (!made) std::_Exit(2);
    const auto* f = r.Find(**made);
    if (f == nullptr) std::_Exit(3);
    auto got = (*f)(**made, Build{});
    // Runs after the lookup and the factory call, so a build caused by any step above is caught.
    for (const char* file : {"kivo/proxy/socks/socks.proto", "google/protobuf/descriptor.proto"}) {
      if (gp::DescriptorPool::internal_generated_pool()->InternalIsFileLoaded(file)) {
        std::fprintf(stderr, "built %s\n", file);
        std::_Exit(1);
      }
    }
    // A factory error also exits with 0, but its "error" text fails the expected pattern.
    std::fprintf(stderr, "%s\n", got ? got->c_str() : "error");
    std::_Exit(0);
  };
  EXPECT_EXIT(first_use(), ::testing::ExitedWithCode(0), "192\\.0\\.2\\.1\n");
}

}  // namespace
}  // namespace quarl::i
