#include "ui/data/ssh_server/secure_storage.h"

#include "ui/data/database/testing.h"
#include "ui/runtime/fake_loop.h"
#include "ui/utils/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace corvane::ssh_server {
namespace {

using database::testing::TempDir;

int ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <class R>
runtime::Task<void> Keep(runtime::Task<R> task, std::optional<R>* out) {
  R r = co_await std::move(task);
  out->emplace(std::move(r));
}

template <class R>
R Await(runtime::FakeLoop& loop, runtime::Task<R> task) {
  std::optional<R> out;
  runtime::Spawn(loop, Keep<R>(std::move(task), &out));
  if (!loop.RunUntil([&] { return out.has_value(); })) throw std::runtime_error("never ended");
  return std::move(*out);
}

class FileBackendTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_.File(kSecureFileName);
};

TEST_F(FileBackendTest, KeepsValuesAcrossInstancesInAnOwnerOnlyFile) {
  const mode_t old = ::umask(0);  // a careless umask must not widen the file
  {
    FileSecretBackend b(path_);
    ASSERT_FALSE(b.Write("server_web_48213", "{\"port\":22}"));
    ASSERT_FALSE(b.Write("syncPassword", "pa\"ss\nword"));
    ASSERT_FALSE(b.Write("server_web_48213", "{\"port\":2222}"));  // replaces
  }
  ::umask(old);
  EXPECT_EQ(ModeOf(path_), 0600);
  FileSecretBackend again(path_);
  EXPECT_EQ(again.Read("server_web_48213").value(), "{\"port\":2222}");
  EXPECT_EQ(again.Read("syncPassword").value(), "pa\"ss\nword");
  EXPECT_EQ(again.Read("backupPassword").value(), std::nullopt);
  ASSERT_FALSE(again.Delete("syncPassword"));
  EXPECT_FALSE(again.Delete("syncPassword"));  // absent: still fine
  EXPECT_EQ(again.Read("syncPassword").value(), std::nullopt);
  EXPECT_EQ(again.Read("server_web_48213").value(), "{\"port\":2222}");
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
}

TEST_F(FileBackendTest, NoFileReadsAsEmptyAndDeletingCreatesNothing) {
  FileSecretBackend b(path_);
  EXPECT_EQ(b.Read("x").value(), std::nullopt);
  EXPECT_FALSE(b.Delete("x"));
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(FileBackendTest, AWiderFileIsNarrowedToItsOwnerOnFirstRead) {
  { std::ofstream(path_) << "{\"a\":\"1\"}"; }
  ::chmod(path_.c_str(), 0644);
  FileSecretBackend b(path_);
  EXPECT_EQ(b.Read("a").value(), "1");
  EXPECT_EQ(ModeOf(path_), 0600);
}

// A damaged file fails every call and stays as it was: overwriting it would lose every secret in
// it for the sake of one write.
TEST_F(FileBackendTest, ADamagedFileFailsAndIsLeftAlone) {
  const char* damaged[] = {"{\"a\":", "[\"a\"]", "{\"a\":1}", "null"};
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    { std::ofstream(path_, std::ios::trunc) << text; }
    FileSecretBackend b(path_);
    EXPECT_FALSE(b.Read("a").has_value());
    EXPECT_TRUE(b.Write("a", "2"));
    EXPECT_TRUE(b.Delete("a"));
    EXPECT_EQ(Slurp(path_), text);
  }
}

TEST_F(FileBackendTest, ASymbolicLinkInItsPlaceIsNotFollowed) {
  const std::string target = dir_.File("elsewhere");
  { std::ofstream(target) << "{\"a\":\"1\"}"; }
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  FileSecretBackend b(path_);
  EXPECT_FALSE(b.Read("a").has_value());
  EXPECT_TRUE(b.Write("a", "2"));
  EXPECT_EQ(Slurp(target), "{\"a\":\"1\"}");
}

// Hands the log lines to the test as they are written.
class StorageLines final : public utils::LogOutput {
 public:
  explicit StorageLines(std::vector<std::string>* lines) : lines_(lines) {}
  void Write(utils::Level, const std::vector<std::string>& lines) override {
    lines_->insert(lines_->end(), lines.begin(), lines.end());
  }
  void Close() override {}

 private:
  std::vector<std::string>* lines_;
};

class PlatformStorageTest : public ::testing::Test {
 protected:
  runtime::FakeLoop loop_;
  TempDir dir_;
};

TEST_F(PlatformStorageTest, ChoosesItsBackendOnceOnItsOwnThreadAndKeepsTheCallsInOrder) {
  int opened = 0;
  std::thread::id opened_on;
  const std::string path = dir_.File(kSecureFileName);
  PlatformSecureStorage storage([&]() -> std::unique_ptr<SecretBackend> {
    ++opened;
    opened_on = std::this_thread::get_id();
    return std::make_unique<FileSecretBackend>(path);
  });
  EXPECT_EQ(opened, 0);
  // Given one after another without waiting: the read sees the second write.
  std::optional<Error> w1, w2;
  std::optional<Result<std::optional<std::string>>> r;
  runtime::Spawn(loop_, Keep<Error>(storage.write("k", "one"), &w1));
  runtime::Spawn(loop_, Keep<Error>(storage.write("k", "two"), &w2));
  runtime::Spawn(loop_, Keep<Result<std::optional<std::string>>>(storage.read("k"), &r));
  ASSERT_TRUE(loop_.RunUntil([&] { return r.has_value(); }));
  EXPECT_FALSE(*w1);
  EXPECT_FALSE(*w2);
  EXPECT_EQ(r->value(), "two");
  EXPECT_FALSE(Await(loop_, storage.remove("k")));
  EXPECT_EQ(Await(loop_, storage.read("k")).value(), std::nullopt);
  EXPECT_EQ(opened, 1);
  EXPECT_NE(opened_on, std::this_thread::get_id());
}

TEST_F(PlatformStorageTest, WithoutASessionBusSecretsGoToTheFileWithAWarning) {
  std::vector<std::string> lines;
  utils::Logger().Set(std::make_shared<utils::LevelLogger>(utils::Level::kDebug,
                                                           std::make_unique<utils::SimplePrinter>(),
                                                           std::make_unique<StorageLines>(&lines)));
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  std::string saved_bus = bus ? bus : "", saved_run = run ? run : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", dir_.File("no-runtime").c_str(), 1);
  const std::string config = dir_.File("config");
  {
    PlatformSecureStorage storage(config);
    EXPECT_FALSE(Await(loop_, storage.write("backupPassword", "hunter2")));
    EXPECT_EQ(Await(loop_, storage.read("backupPassword")).value(), "hunter2");
  }
  if (bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
  if (run)
    ::setenv("XDG_RUNTIME_DIR", saved_run.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
  utils::Logger().Set(nullptr);

  const std::string file = config + "/" + kSecureFileName;
  EXPECT_EQ(ModeOf(file), 0600);
  bool warned = false;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    if (line.find("No Secret Service is usable") != std::string::npos &&
        line.find(file) != std::string::npos)
      warned = true;
  }
  EXPECT_TRUE(warned);
}

TEST_F(PlatformStorageTest, ABackendThatCannotBeOpenedFailsEveryCall) {
  PlatformSecureStorage storage([]() -> std::unique_ptr<SecretBackend> { return nullptr; });
  EXPECT_FALSE(Await(loop_, storage.read("k")).has_value());
  EXPECT_TRUE(Await(loop_, storage.write("k", "v")));
  EXPECT_TRUE(Await(loop_, storage.remove("k")));
}

}  // namespace
}  // namespace corvane::ssh_server

namespace corvane::ssh_server {
namespace {

// Run by secret_service_test.sh inside a private session bus with gnome-keyring; skipped alone.
bool SecretServiceMode(const char* mode) {
  const char* env = std::getenv("KIVO_SECRET_SERVICE_TEST");
  return env && std::string(env) == mode;
}

TEST(SecretServiceTest, ValuesGoToTheKeyringAndNoFileIsWritten) {
  if (!SecretServiceMode("login")) GTEST_SKIP() << "needs secret_service_test.sh";
  runtime::FakeLoop loop;
  TempDir dir;
  {
    PlatformSecureStorage storage(dir.path());
    EXPECT_FALSE(Await(loop, storage.write("server_lab_7", "{\"port\":22}")));
    EXPECT_FALSE(Await(loop, storage.write("gone", "x")));
    EXPECT_FALSE(Await(loop, storage.remove("gone")));
    EXPECT_EQ(Await(loop, storage.read("server_lab_7")).value(), "{\"port\":22}");
    EXPECT_EQ(Await(loop, storage.read("gone")).value(), std::nullopt);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File(kSecureFileName)));
}

// A keyring with no default collection would ask the user to make one on the first store; with no
// prompter that store never returned, and every call behind it waited with it.
TEST(SecretServiceTest, AKeyringWithoutADefaultCollectionIsPassedOverForTheFile) {
  if (!SecretServiceMode("bare")) GTEST_SKIP() << "needs secret_service_test.sh";
  runtime::FakeLoop loop;
  TempDir dir;
  {
    PlatformSecureStorage storage(dir.path());
    EXPECT_FALSE(Await(loop, storage.write("backend.session", "token")));
    EXPECT_EQ(Await(loop, storage.read("backend.session")).value(), "token");
  }
  EXPECT_TRUE(std::filesystem::exists(dir.File(kSecureFileName)));
}

}  // namespace
}  // namespace corvane::ssh_server
