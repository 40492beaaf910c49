#include "ui/utils/encrypt.h"

#include "ui/common/utils.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::utils {
namespace {

namespace fs = std::filesystem;

std::string ContainerFileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteContainerFile(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

template <class T>
runtime::Task<void> Store(runtime::Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// The result of a task that runs on the pool, completed on the loop.
template <class T>
T Finish(runtime::FakeLoop& loop, runtime::Task<T> task) {
  std::optional<T> out;
  runtime::Spawn(loop, Store(std::move(task), &out), "container");
  EXPECT_TRUE(loop.RunUntil([&] { return out.has_value(); }));
  return std::move(*out);
}

// Runs the independent reader/writer with `input` on its standard input; its output, or none
// when it exits with a failure.
std::optional<std::string> Peer(const std::string& mode, const std::string& password,
                                std::string_view input, const fs::path& dir) {
  const fs::path in = dir / "peer-in", out = dir / "peer-out";
  WriteContainerFile(in, input);
  const std::string cmd = "python3 '" + std::string(KIVO_CONTAINER_PEER) + "' " + mode + " '" +
                          password + "' <'" + in.string() + "' >'" + out.string() + "' 2>/dev/null";
  const int status = std::system(cmd.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return ContainerFileText(out);
}

class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/container-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  runtime::FakeLoop loop_;
  runtime::BlockingPool pool_{2, "container-test"};
};

// One row per plaintext: what the container must look like and that it reads back.
TEST_F(ContainerTest, EncryptionsDifferAndDecryptWithTheirPassword) {
  struct Case {
    std::string name;
    std::string plain;
    std::string password;
    size_t container_size;
  };
  const std::vector<Case> cases = {
      {"empty plaintext is one block of padding", "", "pw", 48},
      {"one byte short of a block", std::string(15, 'a'), "pw", 48},
      {"a whole block gets a whole block of padding", std::string(16, 'a'), "pw", 64},
      {"empty password derives a key like any other", "data", "", 48},
      {"binary bytes and a UTF-8 password", std::string("\0\xff\x01\x80", 4), "пароль密码", 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = encryptBytes(c.plain, c.password);
    auto b = encryptBytes(c.plain, c.password);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), c.container_size);
    EXPECT_NE(*a, *b);
    EXPECT_NE(a->substr(0, 16), b->substr(0, 16)) << "salt reused";
    EXPECT_NE(a->substr(16, 16), b->substr(16, 16)) << "vector reused";
    EXPECT_EQ(decryptBytes(*a, c.password).value_or("<failed>"), c.plain);
    EXPECT_EQ(decryptBytes(*b, c.password).value_or("<failed>"), c.plain);
  }
}

TEST_F(ContainerTest, MalformedContainersFail) {
  auto good = encryptBytes("some text here", "pw");
  ASSERT_TRUE(good);
  struct Case {
    std::string name;
    std::string container;
    std::string message;  // empty: the cipher's own error
  };
  const std::vector<Case> cases = {
      {"empty", "", "Invalid encrypted data: too small"},
      {"31 bytes", std::string(31, 'x'), "Invalid encrypted data: too small"},
      {"32 bytes: salt and vector, no ciphertext", good->substr(0, 32), ""},
      {"ciphertext not a whole block", good->substr(0, good->size() - 1), ""},
      {"ciphertext cut by a block", good->substr(0, good->size() - 16) + good->substr(0, 5), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decryptBytes(c.container, "pw");
    ASSERT_FALSE(r);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().Message(), c.message);
    } else {
      EXPECT_NE(r.error().Message(), "Invalid encrypted data: too small");
    }
  }
}

// The padding check is all that stands between a wrong password and garbage: it must refuse
// nearly every time and never hand back the real plaintext.
TEST_F(ContainerTest, AWrongPasswordNeverYieldsThePlaintext) {
  const std::string plain = "realm://token@host/realm";
  auto sealed = encryptBytes(plain, "right");
  ASSERT_TRUE(sealed);
  int refused = 0;
  constexpr int kTries = 64;
  for (int i = 0; i < kTries; ++i) {
    auto r = decryptBytes(*sealed, "wrong" + std::to_string(i));
    if (!r) {
      ++refused;
    } else {
      EXPECT_NE(*r, plain);
    }
  }
  // One in 256 passes the padding check by chance; far more than a few means no check at all.
  EXPECT_GE(refused, kTries - 4);
  // A flipped bit in the last block breaks the padding as a wrong key does.
  std::string damaged = *sealed;
  damaged.back() = static_cast<char>(damaged.back() ^ 0x01);
  auto r = decryptBytes(damaged, "right");
  if (r) {
    EXPECT_NE(*r, plain);
  }
}

TEST_F(ContainerTest, Base64FormUsesTheStandardAlphabetAndReadsBothAlphabets) {
  // Long enough that the Base64 almost surely holds "+" or "/" somewhere.
  const std::string plain(300, '\x7f');
  for (int i = 0; i < 8; ++i) {
    auto text = encryptToBase64(plain, "pw");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size() % 4, 0u);
    EXPECT_EQ(text->find_first_of("-_"), std::string::npos);
    EXPECT_EQ(decryptFromBase64(*text, "pw").value_or("<failed>"), plain);
    std::string url_safe = *text;
    for (char& ch : url_safe) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    EXPECT_EQ(decryptFromBase64(url_safe, "pw").value_or("<failed>"), plain);
  }
  EXPECT_FALSE(decryptFromBase64("not base64 at all!", "pw"));
  auto short_one = decryptFromBase64("AAAA", "pw");
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().Message(), "Invalid encrypted data: too small");
}

TEST_F(ContainerTest, PoolFormsCompleteOnTheLoop) {
  auto sealed = Finish(loop_, encryptBytes(pool_, std::string("pooled"), std::string("pw")));
  ASSERT_TRUE(sealed);
  auto plain = Finish(loop_, decryptBytes(pool_, *sealed, std::string("pw")));
  EXPECT_EQ(plain.value_or("<failed>"), "pooled");
  auto wrong = Finish(loop_, decryptBytes(pool_, std::string(31, 'x'), std::string("pw")));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "Invalid encrypted data: too small");
}

TEST_F(ContainerTest, OutputPathsOfFiles) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"/b/db.sqlite.encrypted", "/b/db.sqlite.decrypted"},
      {"/b/x.encrypted/db.encrypted", "/b/x.encrypted/db.decrypted"},
      {"/b/x.encrypted/db", "/b/x.encrypted/db"},
      {"/b/1735460000000", "/b/1735460000000"},
      {"/b/db.encrypted.bak", "/b/db.encrypted.bak"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecryptedPathFor(c.in), c.out) << c.in;
}

TEST_F(ContainerTest, FilesRoundTripBesideTheirInput) {
  fs::create_directory(dir_ / "x.encrypted");
  const fs::path plain = dir_ / "x.encrypted" / "db";
  const std::string bytes = std::string("SQLite format 3\0", 16) + std::string(5000, '\x42');
  WriteContainerFile(plain, bytes);

  auto sealed = Finish(loop_, encryptFile(pool_, plain.string(), std::string("pw")));
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(*sealed, plain.string() + ".encrypted");
  EXPECT_EQ(ContainerFileText(plain), bytes) << "the input must stay";
  struct stat st {};
  ASSERT_EQ(::stat(sealed->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto opened = Finish(loop_, decryptFile(pool_, *sealed, std::string("pw")));
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, (dir_ / "x.encrypted" / "db.decrypted").string());
  EXPECT_EQ(ContainerFileText(*opened), bytes);

  // A downloaded backup under a numbered temporary name is decrypted in place...
  const fs::path temp = dir_ / "1735460000000";
  fs::copy_file(*sealed, temp);
  auto in_place = Finish(loop_, decryptFile(pool_, temp.string(), std::string("pw")));
  ASSERT_TRUE(in_place);
  EXPECT_EQ(*in_place, temp.string());
  EXPECT_EQ(ContainerFileText(temp), bytes);

  // ...and under a wrong password it keeps the container it had: nothing half-written.
  fs::copy_file(*sealed, temp, fs::copy_options::overwrite_existing);
  const std::string before = ContainerFileText(temp);
  auto refused = Finish(loop_, decryptFile(pool_, temp.string(), std::string("wrong")));
  if (!refused) {
    EXPECT_EQ(ContainerFileText(temp), before);
  }
}

TEST_F(ContainerTest, FileErrorsReachTheCaller) {
  auto missing = Finish(loop_, encryptFile(pool_, (dir_ / "none").string(), std::string("pw")));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("No such file"), std::string::npos);
  auto missing2 = Finish(loop_, decryptFile(pool_, (dir_ / "none.encrypted").string(), "pw"));
  EXPECT_FALSE(missing2);
  EXPECT_FALSE(fs::exists(dir_ / "none.decrypted"));
}

// Containers written here open in a reader written from the format alone, and the other way
// round; a wrong password fails there as it does here.
TEST_F(ContainerTest, AnIndependentReaderAndWriterAgree) {
  if (std::string(KIVO_CONTAINER_PEER).empty()) GTEST_SKIP() << "no Python peer in this build";
  if (std::system("command -v python3 >/dev/null && command -v openssl >/dev/null") != 0) {
    GTEST_SKIP() << "python3 and openssl are needed";
  }
  const std::vector<std::string> plains = {"", std::string(16, 'z'), "a realm URL, as UTF-8: ключ",
                                           std::string(70000, '\x01')};
  for (const std::string& plain : plains) {
    SCOPED_TRACE(plain.size());
    auto ours = encryptBytes(plain, "shared secret");
    ASSERT_TRUE(ours);
    EXPECT_EQ(Peer("decrypt", "shared secret", *ours, dir_).value_or("<failed>"), plain);
    EXPECT_NE(Peer("decrypt", "other secret", *ours, dir_).value_or("<failed>"), plain);

    auto theirs = Peer("encrypt", "shared secret", plain, dir_);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(decryptBytes(*theirs, "shared secret").value_or("<failed>"), plain);
    auto wrong = decryptBytes(*theirs, "other secret");
    if (wrong) {
      EXPECT_NE(*wrong, plain);
    }
  }
}

}  // namespace
}  // namespace corvane::utils
