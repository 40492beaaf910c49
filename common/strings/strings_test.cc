#include "common/strings/strings.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quarl::strings {
namespace {

struct Described {
  std::string String() const { return "described"; }
};
struct Streamed {
  int x;
};
std::ostream& operator<<(std::ostream& os, const Streamed& s) { return os << "streamed " << s.x; }

TEST(Strings, ToString) {
  std::string s = "text";
  const char* null_text = nullptr;
  int n = 5;
  int* null_int = nullptr;
  std::optional<int> none;
  EXPECT_EQ(ToString(s), "text");
  EXPECT_EQ(ToString("lit"), "lit");
  EXPECT_EQ(ToString(std::string_view("sv")), "sv");
  EXPECT_EQ(ToString(null_text), "");
  EXPECT_EQ(ToString(nullptr), "");
  EXPECT_EQ(ToString(errors::New("boom")), "boom");
  EXPECT_EQ(ToString(Error()), "");
  EXPECT_EQ(ToString(true), "true");
  EXPECT_EQ(ToString(42), "42");
  EXPECT_EQ(ToString(-1.5), "-1.5");
  EXPECT_EQ(ToString(&n), "5");
  EXPECT_EQ(ToString(null_int), "");
  EXPECT_EQ(ToString(none), "");
  EXPECT_EQ(ToString(std::optional<int>(3)), "3");
  EXPECT_EQ(ToString(std::make_shared<Described>()), "described");
  EXPECT_EQ(ToString(std::shared_ptr<Described>()), "");
  EXPECT_EQ(ToString(Described{}), "described");
  EXPECT_EQ(ToString(Streamed{7}), "streamed 7");
}

TEST(Strings, Concat) {
  EXPECT_EQ(Concat("failed to dial ", 3, " times: ", errors::New("refused")),
            "failed to dial 3 times: refused");
  EXPECT_EQ(Concat(), "");
}

}  // namespace
}  // namespace quarl::strings
