/*
 * Drives the logger through its public calls and checks the rendered lines, mostly by holding a
 * Capture, logging, and then parsing the JSON or matching the console text. The sink tests install
 * sinks of their own and put the old sinks and level back by hand. Level and sinks belong to the
 * whole process, so a change that outlived its test would leak into the next one. Other tests work
 * directly on levels, durations and field values.
 */
#include "common/log/log.h"

#include "common/clock/clock.h"
#include "common/log/counted.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <thread>

namespace quarl::log {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

json Parse(const std::string& line) { return json::parse(line); }

// Counts how often it is turned into text.
struct Counted {
  // A pointer, so that the const String() can still count and the struct stays copyable; the
  // counter has to outlive the logging call.
  std::atomic<int>* calls;
  std::string String() const {
    calls->fetch_add(1);
    return "counted";
  }
};

// Reads the load-time state, so it holds only while nothing earlier in the process has left
// another level or sink list behind.
TEST(LogLevel, StartsAtFatalWithOneJsonStderrSink) {
  EXPECT_EQ(GetLevel(), Level::kFatal);
  auto sinks = GetSinks();
  ASSERT_EQ(sinks.size(), 1u);
  EXPECT_EQ(sinks[0]->options().format, Format::kJson);
}

TEST(LogLevel, FromInt) {
  // 6 and -1 lie just outside the range on either side: a bad configuration value silences the log
  // instead of opening it up.
  struct Case {
    int in;
    Level want;
  } cases[] = {{0, Level::kDebug},    {1, Level::kInfo},     {2, Level::kWarn},
               {3, Level::kError},    {4, Level::kFatal},    {5, Level::kDisabled},
               {6, Level::kDisabled}, {-1, Level::kDisabled}};
  for (const auto& c : cases) EXPECT_EQ(LevelFromInt(c.in), c.want) << c.in;
  EXPECT_EQ(LevelName(Level::kWarn), "warn");
  EXPECT_EQ(LevelShortName(Level::kError), "ERR");
}

TEST(LogLevel, EventWrittenOnlyAtOrAboveMinimum) {
  const Level all[] = {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError, Level::kFatal};
  for (int min = 0; min <= 5; ++min) {
    Capture cap(static_cast<Level>(min));
    for (Level l : all) Default().Log(l, "m");
    // With a minimum of 2, kWarn, kError and kFatal pass, which is 5 - 2 = 3 lines; at 5 nothing
    // passes.
    size_t want = min >= 5 ? 0 : 5 - min;
    EXPECT_EQ(cap.Lines().size(), want) << "min " << min;
    // An event at DISABLED is never written, even at the lowest minimum.
    cap.Clear();
    // Level 5 is at or above each minimum tried here, so the first half of Enabled lets it
    // through; the separate check against kDisabled is what stops it.
    Default().Log(Level::kDisabled, "never");
    EXPECT_TRUE(cap.Lines().empty());
  }
}

TEST(LogLevel, FieldsBelowLevelAreNotConverted) {
  Capture cap(Level::kWarn);
  std::atomic<int> calls{0};
  Info("quiet", F("v", Counted{&calls}));
  Debug("quiet", F("v", Counted{&calls}));
  EXPECT_EQ(calls.load(), 0);
  Warn("loud", F("v", Counted{&calls}));
  // Log converts each field once, before the event is dispatched, so one written event means one
  // String() call.
  EXPECT_EQ(calls.load(), 1);
  ASSERT_EQ(cap.Lines().size(), 1u);
  EXPECT_EQ(Parse(cap.Lines()[0])["v"], "counted");
}

// A line counted per occurrence comes at once the first time, then at most once an interval with
// the number counted since the last; the last occurrence's fields go with it.
TEST(LogCounted, OneLineAnIntervalWithTheCount) {
  clock::ManualTime time;
  Capture cap(Level::kDebug);
  CountedLine line(Level::kWarn, "queue is full");
  // The first Add writes n=0 with count 1; the other 999 are only counted.
  for (int i = 0; i < 1000; ++i) line.Add(F("n", i));
  time.Advance(std::chrono::milliseconds(999));
  line.Add(F("n", 1000));
  time.Advance(std::chrono::milliseconds(1));
  // A full second after the first line the next one is due. Its count is 999 from the loop, plus
  // n=1000, plus this one: 1001. The pending count then starts again, so n=1002 is written with
  // count 1.
  line.Add(F("n", 1001));
  time.Advance(std::chrono::seconds(5));
  line.Add(F("n", 1002));
  EXPECT_THAT(cap.Lines(), ::testing::ElementsAre(::testing::HasSubstr(R"("n":0,"count":1)"),
                                                  ::testing::HasSubstr(R"("n":1001,"count":1001)"),
                                                  ::testing::HasSubstr(R"("n":1002,"count":1)")));
  EXPECT_EQ(line.Total(), 1003u);
  // Off at its level, nothing is written but everything is counted.
  SetLevel(Level::kError);
  // The line's level, kWarn, is now below the minimum: still three lines, but the total goes from
  // 1003 to 1004.
  line.Add();
  EXPECT_EQ(cap.Lines().size(), 3u);
  EXPECT_EQ(line.Total(), 1004u);
}

TEST(LogJson, OneObjectPerLineWithTypedFields) {
  Capture cap;
  // The arguments take different branches of Borrow: signed, unsigned, boolean, floating point and
  // text. The checks below would fail if a number or boolean were written as a quoted string.
  Info("dial", F("sid", 42), F("port", uint16_t{443}), F("ok", true), F("ratio", 0.25),
       F("dst", std::string("1.2.3.4:80")), F("tag", "proxy"), F("neg", int64_t{-7}));
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
  auto j = Parse(lines[0]);
  EXPECT_EQ(j["level"], "info");
  EXPECT_EQ(j["message"], "dial");
  EXPECT_TRUE(j["time"].is_number_integer());
  EXPECT_EQ(j["sid"], 42);
  EXPECT_EQ(j["port"], 443);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["ratio"], 0.25);
  EXPECT_EQ(j["dst"], "1.2.3.4:80");
  EXPECT_EQ(j["tag"], "proxy");
  EXPECT_EQ(j["neg"], -7);
  EXPECT_FALSE(j.contains("caller"));
}

TEST(LogJson, TimeIsUnixSecondsOfTheInjectableClock) {
  Capture cap;
  clock::ManualTime t;
  Info("a");
  t.Advance(std::chrono::hours(1));
  Info("b");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  int64_t a = Parse(lines[0])["time"], b = Parse(lines[1])["time"];
  // The upper bound leaves a second beyond the hour, so crossing a second boundary between the two
  // events does not fail the test.
  EXPECT_GE(b - a, 3600);
  EXPECT_LE(b - a, 3601);
}

TEST(LogJson, HostileTextStillParses) {
  Capture cap;
  // Mixes characters that JSON must escape, bytes that are not valid UTF-8 and valid multi-byte
  // text. The space after \x7f matters: without it the hex escape would run on into "bad", whose
  // letters are all hex digits.
  std::string nasty = "q\"b\\s\nnl\ttab\x01\x7f bad\xff\xfe utf8 é 😀";
  // The same text is also used as a key, since keys need escaping just as values do.
  Error("x\"y\n", F("v", nasty), F(nasty, 1));
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
  auto j = Parse(lines[0]);
  EXPECT_EQ(j["message"], "x\"y\n");
  std::string v = j["v"];
  EXPECT_THAT(v, HasSubstr("q\"b\\s\nnl\ttab\x01\x7f bad"));
  EXPECT_THAT(v, HasSubstr("\xEF\xBF\xBD"));  // the bad bytes became U+FFFD
  EXPECT_THAT(v, HasSubstr("é 😀"));
}

TEST(LogJson, SpecialValues) {
  Capture cap;
  // The type is written quarl::Error because plain Error names the logging function in this
  // namespace.
  Info("m", log::Err(errors::New("boom")), F("none", quarl::Error()), F("nan", 0.0 / 0.0),
       F("null_text", static_cast<const char*>(nullptr)), F("c", 'x'),
       F("dur", std::chrono::milliseconds(1500)));
  auto j = Parse(cap.Lines().at(0));
  EXPECT_EQ(j["error"], "boom");
  EXPECT_TRUE(j["none"].is_null());
  // JSON has no number for NaN, so it arrives as a string.
  EXPECT_EQ(j["nan"], "NaN");
  // Borrow tests a pointer for null before making a string_view of it, which would otherwise read
  // through the null pointer.
  EXPECT_TRUE(j["null_text"].is_null());
  EXPECT_EQ(j["c"], "x");
  EXPECT_EQ(j["dur"], "1.5s");
}

TEST(LogJson, CallerIsBaseNameAndLine) {
  Capture cap(Level::kDebug, SinkOptions{.caller = true});
  // Must stay directly above the Info call: the source location is taken where the call is
  // written, and a line put between them breaks the + 1.
  int line = __LINE__ + 1;
  Info("here");
  auto j = Parse(cap.Lines().at(0));
  EXPECT_EQ(j["caller"], "log_test.cc:" + std::to_string(line));
}

TEST(LogRedact, SecretNeverReachesTheLine) {
  for (auto format : {Format::kJson, Format::kConsole}) {
    Capture cap(Level::kDebug, SinkOptions{.format = format});
    std::string password = "hunter2-secret";
    // Covers both ways into a line, a field kept by the child logger and a field of the event.
    // Redact returns an empty type, so the password is already gone before either is stored.
    auto l = Default().With("token", Redact(password));
    l.Info("login", F("password", Redact(password)));
    auto line = cap.Lines().at(0);
    EXPECT_THAT(line, Not(HasSubstr("hunter2")));
    EXPECT_THAT(line, HasSubstr("***"));
  }
}

TEST(LogChild, CarriesFieldsWithoutChangingParent) {
  Capture cap;
  Logger base = Default().With("sid", 42);
  Logger child = base.With("tag", "proxy");
  {
    std::string temp = "gone-after-scope";
    // With calls Owned() on the borrowed value, which copies the text before temp is destroyed.
    // Assigning to child leaves base as it was, as the check for "tag" in the second line shows.
    child = child.With("dst", temp);  // the child keeps its own copy
  }
  child.Info("c", F("extra", 1));
  base.Info("b");
  Info("root");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 3u);
  auto c = Parse(lines[0]);
  EXPECT_EQ(c["sid"], 42);
  EXPECT_EQ(c["tag"], "proxy");
  EXPECT_EQ(c["dst"], "gone-after-scope");
  EXPECT_EQ(c["extra"], 1);
  // Context fields come first, then the event's, each in order.
  EXPECT_LT(lines[0].find("\"sid\""), lines[0].find("\"tag\""));
  EXPECT_LT(lines[0].find("\"dst\""), lines[0].find("\"extra\""));
  auto b = Parse(lines[1]);
  EXPECT_EQ(b["sid"], 42);
  EXPECT_FALSE(b.contains("tag"));
  EXPECT_EQ(Parse(lines[2]).size(), 3u);  // level, time, message
}

TEST(LogChild, SharedAcrossThreadsAsConstPointer) {
  Capture cap;
  auto shared = std::make_shared<const Logger>(Default().With("sid", 7));
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    // Each thread holds its own copy of the shared pointer, and i is copied because the loop
    // changes it while threads run.
    ts.emplace_back([shared, i] {
      for (int k = 0; k < 100; ++k) shared->Info("t", F("i", i), F("k", k));
    });
  }
  for (auto& t : ts) t.join();
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& l : lines) EXPECT_EQ(Parse(l)["sid"], 7);
}

TEST(LogChild, WithFieldList) {
  Capture cap;
  std::vector<Field> fs;
  fs.push_back(Field{"a", Borrow(1)});
  // Borrow only takes a view here, which cannot dangle because a literal lives as long as the
  // program.
  fs.push_back(Field{"b", Borrow("two")});
  Default().With(std::move(fs)).Info("m");
  auto j = Parse(cap.Lines().at(0));
  EXPECT_EQ(j["a"], 1);
  EXPECT_EQ(j["b"], "two");
}

TEST(LogConsole, LineLayout) {
  Capture cap(Level::kDebug, SinkOptions{.format = Format::kConsole});
  Default().With("sid", 42).Warn("dial failed", F("dst", "a b"), F("n", 3),
                                 log::Err(errors::New("x")));
  auto line = cap.Lines().at(0);
  // "2006-01-02 15:04:05 " then the rest.
  ASSERT_GT(line.size(), 20u);
  // The time itself varies, so only its shape is checked: d stands for a digit and the other
  // characters must match exactly. The length, 20, is also where the fixed rest of the line
  // begins.
  const std::string shape = "dddd-dd-dd dd:dd:dd ";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      // The cast is needed because isdigit is undefined for a negative char.
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[i]))) << line;
    } else {
      EXPECT_EQ(line[i], shape[i]) << line;
    }
  }
  // The logger's own sid comes before the event's fields, and only the value with a space in it is
  // quoted.
  EXPECT_EQ(line.substr(shape.size()), "WRN dial failed sid=42 dst=\"a b\" n=3 error=x");
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

TEST(LogConsole, CallerAndColour) {
  Capture cap(Level::kDebug,
              SinkOptions{.format = Format::kConsole, .color = true, .caller = true});
  Info("m", F("k", "v"));
  auto line = cap.Lines().at(0);
  EXPECT_THAT(line, HasSubstr("\x1b["));
  EXPECT_THAT(line, HasSubstr("log_test.cc:"));
  EXPECT_THAT(line, HasSubstr(" >"));
}

TEST(LogConsole, MaskAppliesToFieldValuesNotMessage) {
  SinkOptions o{.format = Format::kConsole};
  o.mask = [](std::string_view s) {
    std::string out(s);
    // The loop ends because the replacement no longer contains the text searched for.
    for (auto pos = out.find("1.2.3.4"); pos != std::string::npos; pos = out.find("1.2.3.4"))
      out.replace(pos, 7, "1.2.***");
    return out;
  };
  Capture cap(Level::kDebug, o);
  Default()
      .With("src", "1.2.3.4")
      .Info("to 1.2.3.4", F("dst", "1.2.3.4:80"), log::Err(errors::New("dial 1.2.3.4 failed")));
  auto line = cap.Lines().at(0);
  EXPECT_THAT(line, HasSubstr("to 1.2.3.4 "));
  EXPECT_THAT(line, HasSubstr("src=1.2.***"));
  EXPECT_THAT(line, HasSubstr("dst=1.2.***:80"));
  EXPECT_THAT(line, HasSubstr("error=\"dial 1.2.*** failed\""));
}

TEST(LogDuration, GoStyleText) {
  // Units are combined from a minute up: 90 s gives "1m30s", and a full hour keeps its zero parts
  // as "1h0m0s". Below that one unit with a fraction is used, so 1500 ns gives "1.5µs".
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5µs"},
      {2'000'000, "2ms"},
      {1'500'000, "1.5ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {90'000'000'000, "1m30s"},
      {3'600'000'000'000, "1h0m0s"},
      {-1'500'000'000, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::FormatDuration(c.ns), c.want) << c.ns;
  // INT64_MIN has no positive counterpart in int64_t, so a plain negation would overflow; only
  // some text is asked for.
  EXPECT_FALSE(detail::FormatDuration(INT64_MIN).empty());
}

TEST(LogSinks, FdSinkWritesWholeLinesAndOwnsDescriptor) {
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/quarl_log_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  auto saved = GetSinks();
  auto saved_level = GetLevel();
  SetLevel(Level::kInfo);
  SetSinks({NewFdSink(fd, {})});
  Info("one", F("k", 1));
  Info("two");
  SetSinks(saved);  // drops the last reference: the descriptor is closed
  SetLevel(saved_level);
  // F_GETFD fails on a closed descriptor. This has to come before fopen, which could be given the
  // same number again.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  FILE* f = fopen(path, "r");
  ASSERT_NE(f, nullptr);
  char buf[512];
  std::vector<std::string> lines;
  while (fgets(buf, sizeof buf, f)) lines.emplace_back(buf);
  fclose(f);
  unlink(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].back(), '\n');
  EXPECT_EQ(Parse(lines[0])["message"], "one");
  EXPECT_EQ(Parse(lines[1])["message"], "two");
}

TEST(LogSinks, SeveralSinksEachInTheirForm) {
  std::vector<std::string> a, b;
  std::mutex mu;
  auto saved = GetSinks();
  auto saved_level = GetLevel();
  SetLevel(Level::kDebug);
  // The null entry in the middle must not keep the event from the sink after it.
  SetSinks({NewCallbackSink([&](Level, std::string_view l) {
              std::lock_guard g(mu);
              a.emplace_back(l);
            }),
            nullptr,
            NewCallbackSink(
                [&](Level lv, std::string_view l) {
                  std::lock_guard g(mu);
                  EXPECT_EQ(lv, Level::kError);
                  b.emplace_back(l);
                },
                SinkOptions{.format = Format::kConsole})});
  Error("e");
  // The old sinks go back before the assertions: a failed ASSERT returns at once and would leave
  // installed callbacks that refer to the dead locals a, b and mu.
  SetSinks(saved);
  SetLevel(saved_level);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(Parse(a[0])["level"], "error");
  EXPECT_THAT(b[0], HasSubstr(" ERR e"));
}

TEST(LogSinks, SwappingSinksWhileLoggingLosesNoLine) {
  std::atomic<int> seen{0};
  auto counting = [&] {
    return NewCallbackSink([&](Level, std::string_view l) {
      // Only a line ending in the closing brace of its JSON object counts, so a cut-off line would
      // show up as a missing one.
      if (!l.empty() && l.back() == '}') seen.fetch_add(1);
    });
  };
  auto saved = GetSinks();
  auto saved_level = GetLevel();
  SetLevel(Level::kInfo);
  SetSinks({counting()});
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) SetSinks({counting()});
  });
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([] {
      for (int k = 0; k < 2000; ++k) Info("x", F("k", k));
    });
  }
  // The writers are joined before the swapper is told to stop, so sinks keep changing under every
  // event. The swapper in turn must end before the saved sinks go back, or it could replace them
  // again. The expected sum is 4 * 2000 = 8000.
  for (auto& t : ts) t.join();
  stop = true;
  swapper.join();
  SetSinks(saved);
  SetLevel(saved_level);
  EXPECT_EQ(seen.load(), 8000);
}

TEST(LogValue, OwnedCopiesBorrowedText) {
  std::string s = "abc";
  Value borrowed = Borrow(s);
  Value owned = borrowed.Owned();
  // Overwriting a character in place keeps the buffer where it is, so the view stays valid and
  // shows the change while the owned copy does not.
  s[0] = 'X';
  EXPECT_EQ(borrowed.Text(), "Xbc");
  EXPECT_EQ(owned.Text(), "abc");
  EXPECT_EQ(Borrow(12).ToText(), "12");
  EXPECT_EQ(Value().ToText(), "<nil>");
  EXPECT_EQ(Borrow(false).ToText(), "false");
}

}  // namespace
}  // namespace quarl::log
