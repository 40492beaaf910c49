/*
 * Pins down how errors print, chain, match and classify, and how failed checks and the propagation
 * macros behave. The tests build small chains with the public makers, then look through them with
 * Is, As, Of, Unwrap and ClassOf, comparing results by identity where text alone would not tell
 * two errors apart.
 */
#include "common/errors/errors.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/errors/check.h"
#include "common/testutil/emulator.h"

namespace quarl::errors {
namespace {

// Built once and shared, since a sentinel is recognised by its node and a second New with this
// text would be a different error.
const Error kSentinel = New("no rule matched");

struct Coded {
  int code;
};

TEST(ErrorsTest, NoErrorIsFalseAndPrintsNil) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Message(), "");
  EXPECT_EQ(fmt::format("{}", none), "<nil>");
  // With nothing left to join, the result is no error, not an empty one.
  EXPECT_FALSE(Join(Error(), Error()));
}

TEST(ErrorsTest, WrapFormatsCauseTextAndKeepsIdentity) {
  Error inner = Wrap("open /dev/net/tun: {}", New("permission denied"));
  Error outer = Wrap("failed to create tun: {}", inner);
  EXPECT_EQ(outer.Message(), "failed to create tun: open /dev/net/tun: permission denied");
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(inner, outer));
  // Equality compares nodes, so this shows that Unwrap hands back the very error that was wrapped.
  EXPECT_EQ(outer.Unwrap(), inner);
  EXPECT_EQ(Cause(outer).Message(), "permission denied");
}

TEST(ErrorsTest, SentinelsMatchByIdentityNotText) {
  Error wrapped = Wrap("route: {}", kSentinel);
  EXPECT_TRUE(Is(wrapped, kSentinel));
  EXPECT_FALSE(Is(wrapped, New("no rule matched")));
}

TEST(ErrorsTest, JoinDropsAbsentAndJoinsTextsByLineFeed) {
  Error a = New("a"), b = New("b");
  Error j = Join(a, Error(), b);
  EXPECT_EQ(j.Message(), "a\nb");
  EXPECT_TRUE(Is(j, a));
  EXPECT_TRUE(Is(j, b));
  // Three arguments went in, and the absent one takes neither a slot nor a line feed.
  EXPECT_EQ(j.Joined().size(), 2u);
  Error single = Join(Error(), a);
  EXPECT_EQ(single.Message(), "a");
}

TEST(ErrorsTest, WrapWithSeveralCausesSeesAll) {
  Error a = New("a"), b = New("b");
  // Two causes are stored as joined siblings, so both must be found without Unwrap.
  Error w = Wrap("{} and {}", a, b);
  EXPECT_EQ(w.Message(), "a and b");
  EXPECT_TRUE(Is(w, a));
  EXPECT_TRUE(Is(w, b));
}

TEST(ErrorsTest, BaseIsMessageLineFeedCause) {
  Error cause = New("eof");
  Error b = Base("failed to read", cause);
  EXPECT_EQ(b.Message(), "failed to read\neof");
  EXPECT_TRUE(Is(b, cause));
  EXPECT_EQ(Base("only", Error()).Message(), "only");
}

TEST(ErrorsTest, KindsMatchAnyOfTheirKindAndUnwrap) {
  Error cause = New("connection reset");
  Error r1 = ReadError.Wrap(cause);
  Error r2 = ReadError.Wrap(New("other"));
  Error w = WriteError.Wrap(cause);
  EXPECT_EQ(r1.Message(), "connection reset");
  // The two wrap unrelated causes and match through their kind alone.
  EXPECT_TRUE(Is(r1, r2));
  EXPECT_FALSE(Is(r1, w));
  EXPECT_TRUE(Is(r1, cause));
  EXPECT_TRUE(ReadError.Of(Wrap("copy: {}", r1)));
  EXPECT_FALSE(ReadError.Of(w));
  Error dir = LeftToRightError.Wrap(w);
  // The write kind sits one level below the direction kind, so Of has to walk past the outer node
  // to find it.
  EXPECT_TRUE(WriteError.Of(dir));
  EXPECT_TRUE(Is(dir, LeftToRightError.Wrap(New("x"))));
  EXPECT_FALSE(Is(dir, RightToLeftError.Wrap(New("x"))));
  EXPECT_EQ(dir.Unwrap(), w);
}

TEST(ErrorsTest, KindWrapPutsThePrefixBeforeTheCauseText) {
  Error cause = New("broken pipe");
  Error w = WriteError.Wrap(cause, "writeError: ");
  EXPECT_EQ(w.Message(), "writeError: broken pipe");
  EXPECT_TRUE(WriteError.Of(w));
  EXPECT_TRUE(Is(w, WriteError.Wrap(New("other"))));  // the prefix is no part of the kind
  EXPECT_EQ(w.Unwrap(), cause);
  EXPECT_EQ(Cause(Wrap("relay: {}", w)), cause);
}

// Errors are made only through this package's operations; their parts are not reachable.
template <class E>
concept HasImpl = requires(const E& e) {
  e.impl();
};
template <class E>
concept HasShared = requires(const E& e) {
  e.shared();
};
// Fails the build if Error gains a public impl() or shared() accessor.
static_assert(!HasImpl<Error> && !HasShared<Error>);

TEST(ErrorsTest, AsFindsTypedValueInChain) {
  Error typed = NewTyped(Coded{7}, "coded");
  // The search must cross both links: the outer error's single cause is the join, and the typed
  // value is its second sibling.
  Error outer = Wrap("outer: {}", Join(New("x"), typed));
  const Coded* c = As<Coded>(outer);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, 7);
  EXPECT_EQ(As<int>(outer), nullptr);

  Error cause = New("refused");
  Error with_cause = NewTyped(Coded{9}, "dial: refused", cause);
  // NewTyped takes the text as given and does not append the cause's text, which is why "refused"
  // appears once.
  EXPECT_EQ(with_cause.Message(), "dial: refused");
  EXPECT_EQ(with_cause.Unwrap(), cause);
  EXPECT_EQ(As<Coded>(Wrap("x: {}", with_cause))->code, 9);
}

TEST(CheckDeathTest, AFailedCheckAbortsByDefault) {
  if (!KIVO_DEBUG_CHECKS_ON) GTEST_SKIP() << "built with KIVO_NO_DEBUG_CHECKS";
  // The threadsafe style re-executes the test binary, which qemu-user cannot do without
  // binfmt_misc; the child of a plain fork checks the same abort.
  ::testing::FLAGS_gtest_death_test_style = testutil::UnderEmulator() ? "fast" : "threadsafe";
  EXPECT_DEATH(KIVO_DEBUG_CHECK(1 + 1 == 3, "arithmetic"), "check failed: arithmetic");
}

// A global, because CheckHandler is a plain function pointer and the lambda installed below can
// capture nothing.
std::atomic<int> g_seen{0};
TEST(CheckTest, AHandlerSeesOnlyFailures) {
  if (!KIVO_DEBUG_CHECKS_ON) GTEST_SKIP() << "built with KIVO_NO_DEBUG_CHECKS";
  g_seen = 0;
  CheckHandler previous = SetCheckHandler([](const char*, const char*, int) { g_seen++; });
  KIVO_DEBUG_CHECK(true, "holds");
  KIVO_DEBUG_CHECK(false, "fails");
  // Put back before the expectation, so that later tests in this process get the previous handler
  // again.
  SetCheckHandler(previous);
  EXPECT_EQ(g_seen.load(), 1);
}

Result<int> Half(int v) {
  if (v % 2) return Err(New("odd"));
  return v / 2;
}

// Shows both forms of the macro: the first use declares h, the second assigns to it. Quarter(8)
// goes 8, 4, 2. Quarter(6) gets 3 from the first step, and the second returns the "odd" error. The
// macro's temporary is named after the source line, so two uses in one scope need separate lines.
Result<int> Quarter(int v) {
  QUARL_ASSIGN_OR_RETURN(int h, Half(v));
  QUARL_ASSIGN_OR_RETURN(h, Half(h));
  return h;
}

TEST(ErrorsTest, AssignOrReturnPropagates) {
  EXPECT_EQ(*Quarter(8), 2);
  ASSERT_FALSE(Quarter(6));
  EXPECT_EQ(Quarter(6).error().Message(), "odd");
  EXPECT_EQ(ErrorOf(Quarter(6)).Message(), "odd");
  EXPECT_FALSE(ErrorOf(Quarter(4)));
}

TEST(ErrorsTest, TheClassIsFoundThroughTheChainAndTheFirstOneWins) {
  struct Status {
    int code = 0;
  };
  const Error refused = New(Class::kRefusedByProtocol, "refused by rule");
  const Error closed = NewTyped(Status{1000}, "closed", {}, Class::kNormalClosure);
  struct Case {
    const char* name;
    Error err;
    Class want;
  };
  // Covers a class on the error itself, below wraps, in a joined sibling and under a kind. In "the
  // outer class wins" both levels set one, and the search must stop at the first.
  const std::vector<Case> cases = {
      {"no error", Error(), Class::kNone},
      {"plain", New("plain"), Class::kNone},
      {"itself", refused, Class::kRefusedByProtocol},
      {"wrapped twice", Wrap("a: {}", Wrap("b: {}", refused)), Class::kRefusedByProtocol},
      {"typed, with its value", closed, Class::kNormalClosure},
      {"typed without a class", NewTyped(Status{1001}, "going away"), Class::kNone},
      {"a joined sibling", Join(New("first"), closed), Class::kNormalClosure},
      {"the outer class wins", NewTyped(Status{1}, "outer", refused, Class::kNormalClosure),
       Class::kNormalClosure},
      {"a kind around it", ReadError.Wrap(refused), Class::kRefusedByProtocol},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassOf(c.err), c.want) << c.name;
  }
  // The class is no part of the text or the identity.
  EXPECT_EQ(refused.Message(), "refused by rule");
  // Same class and same text, yet a separate node, so it does not match.
  EXPECT_FALSE(Is(New(Class::kRefusedByProtocol, "refused by rule"), refused));
  EXPECT_EQ(As<Status>(closed)->code, 1000);
}

}  // namespace
}  // namespace quarl::errors
