#include "app/buildclient/builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quarl::buildclient {
namespace {

using ::testing::ElementsAre;

struct Shape {
  virtual ~Shape() = default;
  virtual std::string Name() const = 0;
};
struct Square : Shape {
  explicit Square(std::string n = "square") : name(std::move(n)) {}
  std::string Name() const override { return name; }
  std::string name;
};
struct Circle : Shape {
  std::string Name() const override { return "circle"; }
};
struct Dep1 {
  int v = 1;
};
struct Dep2 {
  int v = 2;
};
struct Never {};

TEST(BuilderTest, ReadyResolutionRunsAtOnceAndReturnsItsError) {
  Builder b;
  ASSERT_FALSE(b.AddFeature(std::make_shared<Dep1>()));
  int runs = 0;
  Error err = b.RequireFeature([&](std::shared_ptr<Dep1> d) -> Error {
    ++runs;
    EXPECT_EQ(d->v, 1);
    return errors::New("boom");
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(err.Message(), "boom");
  EXPECT_TRUE(b.Resolved());
}

TEST(BuilderTest, OfferRunsCompletedResolutionsInOrderAndStopsAtFirstError) {
  Builder b;
  std::vector<std::string> order;
  ASSERT_FALSE(b.RequireFeature([&](std::shared_ptr<Dep1>, std::shared_ptr<Dep2>) -> Error {
    order.push_back("first");
    return errors::New("first failed");
  }));
  ASSERT_FALSE(b.RequireFeature([&](std::shared_ptr<Dep2>) { order.push_back("second"); }));
  ASSERT_FALSE(b.RequireFeature([&](std::shared_ptr<Never>) { order.push_back("never"); }));
  ASSERT_FALSE(b.AddFeature(std::make_shared<Dep1>()));
  EXPECT_TRUE(order.empty());
  Error err = b.AddFeature(std::make_shared<Dep2>());
  EXPECT_EQ(err.Message(), "first failed");
  EXPECT_THAT(order, ElementsAre("first"));
  // The second was ready, so it is no longer pending; only the one on Never is.
  auto missing = b.MissingFeatures();
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_THAT(missing[0].types, ElementsAre("quarl::buildclient::(anonymous namespace)::Never"));
  EXPECT_FALSE(b.Resolved());
}

TEST(BuilderTest, ExactTypeFirstThenFirstOfferedInterface) {
  Builder b;
  auto big = std::make_shared<Square>("big");
  ASSERT_FALSE((b.AddFeature<Square, Shape>(big)));
  ASSERT_FALSE((b.AddFeature<Circle, Shape>(std::make_shared<Circle>())));
  EXPECT_EQ(b.GetFeature<Shape>()->Name(), "big");  // the first offered wins
  EXPECT_EQ(b.GetFeature<Circle>()->Name(), "circle");
  EXPECT_EQ(b.GetFeature<Never>(), nullptr);
}

struct Base {
  virtual ~Base() = default;
  std::string name = "base";
};
struct Derived : Base {
  Derived() { name = "derived"; }
};

TEST(BuilderTest, ObjectOfExactTypeBeatsEarlierInterfaceOffer) {
  Builder b;
  ASSERT_FALSE((b.AddFeature<Derived, Base>(std::make_shared<Derived>())));
  ASSERT_FALSE(b.AddFeature(std::make_shared<Base>()));
  EXPECT_EQ(b.GetFeature<Base>()->name, "base");
  std::string seen;
  ASSERT_FALSE(b.RequireFeature([&](std::shared_ptr<Base> x, std::shared_ptr<Derived> y) {
    seen = x->name + "," + y->name;
  }));
  EXPECT_EQ(seen, "base,derived");
}

TEST(BuilderTest, ResolutionsMayOfferFeaturesThemselves) {
  Builder b;
  std::vector<std::string> order;
  ASSERT_FALSE(b.RequireFeature(
      [&](std::shared_ptr<Dep2> d) { order.push_back("on dep2 " + std::to_string(d->v)); }));
  ASSERT_FALSE(b.RequireFeature([&](std::shared_ptr<Dep1>) -> Error {
    order.push_back("on dep1");
    return b.AddFeature(std::make_shared<Dep2>());
  }));
  ASSERT_FALSE(b.AddFeature(std::make_shared<Dep1>()));
  EXPECT_THAT(order, ElementsAre("on dep1", "on dep2 2"));
  EXPECT_TRUE(b.Resolved());
}

TEST(BuilderTest, ErrorOfANestedOfferReachesTheOuterOffer) {
  Builder b;
  ASSERT_FALSE(b.RequireFeature([](std::shared_ptr<Dep2>) { return errors::New("inner"); }));
  ASSERT_FALSE(b.RequireFeature(
      [&](std::shared_ptr<Dep1>) { return b.AddFeature(std::make_shared<Dep2>()); }));
  EXPECT_EQ(b.AddFeature(std::make_shared<Dep1>()).Message(), "inner");
}

TEST(BuilderTest, OptionalResolutionsAreDroppedWhenResolved) {
  Builder b;
  int runs = 0;
  ASSERT_FALSE(b.RequireOptionalFeatures([&](std::shared_ptr<Dep1>) { ++runs; }));
  EXPECT_TRUE(b.MissingFeatures().empty());
  EXPECT_TRUE(b.Resolved());
  ASSERT_FALSE(b.AddFeature(std::make_shared<Dep1>()));
  EXPECT_EQ(runs, 0);
}

TEST(BuilderTest, ComponentsKeepTheirOrder) {
  Builder b;
  b.AddComponent(std::make_shared<Dep1>());
  b.AddComponent(std::make_shared<Square>());
  ASSERT_EQ(b.Components().size(), 2u);
  EXPECT_EQ(b.Components()[0].TypeName(), "quarl::buildclient::(anonymous namespace)::Dep1");
  EXPECT_EQ(b.Components()[1].TypeName(), "quarl::buildclient::(anonymous namespace)::Square");
}

}  // namespace
}  // namespace quarl::buildclient
