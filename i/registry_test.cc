#include "i/registry.h"

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <memory>

namespace quarl::i {
namespace {

namespace gp = google::protobuf;

struct Build {
  std::string suffix;
};
using TextRegistry = Registry<std::string, Build>;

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
  const std::vector<Case> cases = {
      {"generated", &s, "string a!"},
      {"another type", &n, "int 7"},
      {"the factory's own error", &negative, "", "negative"},
      {"dynamic message of a registered type", dyn.get(), "string b!"},
  };
  for (const auto& c : cases) {
    const auto* f = r.Find(*c.m);
    ASSERT_NE(f, nullptr) << c.name;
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

TEST(Registry, UnknownTypesAreNotFoundAndLaterEntriesReplace) {
  auto r = Filled();
  EXPECT_EQ(r.Find(gp::BoolValue()), nullptr);
  EXPECT_FALSE(r.Has("google.protobuf.BoolValue"));
  EXPECT_TRUE(r.Has("google.protobuf.StringValue"));
  EXPECT_EQ(r.Size(), 2u);

  r.Add<gp::StringValue>(
      [](const gp::StringValue&, const Build&) -> Result<std::string> { return "replaced"; });
  EXPECT_EQ(r.Size(), 2u);
  auto got = (*r.Find(gp::StringValue()))(gp::StringValue(), Build{});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "replaced");
}

}  // namespace
}  // namespace quarl::i
