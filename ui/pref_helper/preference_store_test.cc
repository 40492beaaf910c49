#include "ui/pref_helper/preference_store.h"

#include "ui/data/database/testing.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace corvane::pref_helper {
namespace {

namespace fs = std::filesystem;
using database::testing::TempDir;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& text, mode_t mode = 0644) {
  { std::ofstream(path, std::ios::binary) << text; }
  ::chmod(path.c_str(), mode);
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

const PrefMap kEveryKind = {
    {"flag", true},
    {"count", int64_t{-9007199254740993}},  // not exact as a double
    {"big", std::numeric_limits<int64_t>::max()},
    {"width", 800.0},
    {"ratio", 0.1},
    {"name", std::string("代理 \"quoted\"\n")},
    {"empty", std::string()},
    {"ids", PrefList{"1", "", "7205759403792793599"}},
    {"none", PrefList{}},
};

TEST(PreferenceStoreTest, ValuesSurviveReopening) {
  TempDir dir;
  const std::string path = PreferencesPath(dir.path() + "/support");  // folder made on write
  {
    auto store = PreferenceStore::Open(path);
    for (const auto& [key, value] : kEveryKind) {
      std::visit(
          [&, &k = key](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) store->setBool(k, v);
            if constexpr (std::is_same_v<T, int64_t>) store->setInt(k, v);
            if constexpr (std::is_same_v<T, double>) store->setDouble(k, v);
            if constexpr (std::is_same_v<T, std::string>) store->setString(k, v);
            if constexpr (std::is_same_v<T, PrefList>) store->setStringList(k, v);
          },
          value);
    }
    store->setInt("gone", 1);
    store->remove("gone");
  }  // the store's end waits for its writes
  auto store = PreferenceStore::Open(path);
  EXPECT_EQ(store->Snapshot(), kEveryKind);
  EXPECT_TRUE(store->setAsidePath().empty());
  // Kinds stay apart: the double 800.0 is no integer, the integer no text.
  EXPECT_EQ(store->getInt("width"), std::nullopt);
  EXPECT_EQ(store->getDouble("width"), 800.0);
  EXPECT_EQ(store->getString("count"), std::nullopt);
  EXPECT_EQ(store->getInt("count"), -9007199254740993);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(FilesIn(dir.path() + "/support"), std::vector<std::string>{"shared_preferences.json"});
}

TEST(PreferenceStoreTest, FileIsPrivate) {
  TempDir dir;
  const std::string path = PreferencesPath(dir.path());
  // Even over a file that others could read, the replacement is the owner's alone.
  WriteAll(path, "{}", 0644);
  auto store = PreferenceStore::Open(path);
  store->setString("fileTransferAuth", "secret");
  ASSERT_FALSE(store->Flush());
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_NE(ReadAll(path).find("secret"), std::string::npos);
}

TEST(PreferenceStoreTest, DamagedFileStartsFromDefaultsAndIsKeptAside) {
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"httpPort\": 80"},
      {"empty", ""},
      {"not an object", "[1, 2]"},
      {"bytes", std::string("\xff\xfe\x00\x01", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = PreferencesPath(dir.path());
    WriteAll(path, c.text);
    auto store = PreferenceStore::Open(path);
    EXPECT_TRUE(store->Snapshot().empty());
    ASSERT_FALSE(store->setAsidePath().empty());
    EXPECT_EQ(ReadAll(store->setAsidePath()), c.text);
    EXPECT_EQ(ModeOf(store->setAsidePath()), 0600u);
    EXPECT_FALSE(fs::exists(path));

    // The store goes on as a fresh one.
    store->setInt("httpPort", 8080);
    ASSERT_FALSE(store->Flush());
    EXPECT_EQ(PreferenceStore::Open(path)->getInt("httpPort"), 8080);
  }
}

TEST(PreferenceStoreTest, UnknownKindsAreDroppedAndTheFileIsCopiedAside) {
  TempDir dir;
  const std::string path = PreferencesPath(dir.path());
  const std::string text =
      R"({"httpPort": 8080, "nested": {"a": 1}, "nothing": null, "huge": 18446744073709551615,
          "mixed": ["a", 1], "sniff": false})";
  WriteAll(path, text);
  auto store = PreferenceStore::Open(path);
  EXPECT_EQ(store->Snapshot(), (PrefMap{{"httpPort", int64_t{8080}}, {"sniff", false}}));
  ASSERT_FALSE(store->setAsidePath().empty());
  EXPECT_EQ(ReadAll(store->setAsidePath()), text);
  EXPECT_EQ(ReadAll(path), text);  // left as it was until the next write
}

TEST(PreferenceStoreTest, KeepsTheLastThreeDamagedFiles) {
  TempDir dir;
  const std::string path = PreferencesPath(dir.path());
  for (int i = 1; i <= 4; ++i) WriteAll(path + ".bad." + std::to_string(i), "old");
  WriteAll(path, "garbage");
  auto store = PreferenceStore::Open(path);
  const std::string kept = fs::path(store->setAsidePath()).filename().string();
  std::vector<std::string> expected = {"shared_preferences.json.bad.3",
                                       "shared_preferences.json.bad.4", kept};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(FilesIn(dir.path()), expected);
}

TEST(PreferenceStoreTest, FailedWriteIsReportedToFlushAndRetriedWithTheNextChange) {
  TempDir dir;
  // The folder of the file is a file: no write can succeed.
  const std::string blocker = dir.File("support");
  WriteAll(blocker, "x");
  const std::string path = PreferencesPath(blocker);
  auto store = PreferenceStore::Open(path);
  store->setBool("connect", true);
  EXPECT_TRUE(store->Flush());
  EXPECT_EQ(store->getBool("connect"), true);  // memory keeps the value

  fs::remove(blocker);
  store->setBool("sniff", false);
  EXPECT_FALSE(store->Flush());
  auto reopened = PreferenceStore::Open(path);
  EXPECT_EQ(reopened->getBool("connect"), true);
  EXPECT_EQ(reopened->getBool("sniff"), false);
}

TEST(PreferenceStoreTest, WritesFromManyThreadsEndWithTheLastValues) {
  TempDir dir;
  const std::string path = PreferencesPath(dir.path());
  {
    auto store = PreferenceStore::Open(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&store, t] {
        for (int64_t i = 0; i <= 500; ++i) store->setInt("k" + std::to_string(t), i);
      });
    }
    for (auto& th : threads) th.join();
  }
  auto store = PreferenceStore::Open(path);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(store->getInt("k" + std::to_string(t)), 500);
}

TEST(PreferenceStoreTest, NonFiniteDoublesAreNotStored) {
  auto store = PreferenceStore::InMemory({{"windowX", 10.0}});
  store->setDouble("windowX", std::numeric_limits<double>::quiet_NaN());
  store->setDouble("windowY", std::numeric_limits<double>::infinity());
  EXPECT_EQ(store->getDouble("windowX"), 10.0);
  EXPECT_FALSE(store->containsKey("windowY"));
}

TEST(PreferenceStoreTest, TextFormRoundTrips) {
  const std::string text = SerializePreferences(kEveryKind);
  auto parsed = ParsePreferences(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->values, kEveryKind);
  EXPECT_TRUE(parsed->dropped.empty());
  // Doubles keep a fraction so that they read back as doubles.
  EXPECT_NE(text.find("\"width\": 800.0"), std::string::npos) << text;
  // Text that is not UTF-8 cannot fail the write.
  const std::string bad = SerializePreferences({{"dir", std::string("/home/\xff")}});
  auto back = ParsePreferences(bad);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<std::string>(back->values.at("dir")), "/home/\xEF\xBF\xBD");
}

}  // namespace
}  // namespace corvane::pref_helper
