/*
 * Tests loading a configuration from files, standard input and pipes, for both encodings and for
 * inputs that must be refused. The fixture gives each test its own temporary directory, and the
 * tests write small files there, load them and compare the message with an expected one or look
 * for fragments of the error text. The error cases pin exact positions, so a change in how the
 * diagnosis counts lines, columns or bytes shows up here.
 */
#include "common/serial/config.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "common/serial/serial.h"

namespace quarl::serial {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "serial-config-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `tmpl` holds the real directory name only
    // after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& data) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  // Runs LoadConfig("stdin") with `data` fed through a pipe on standard input.
  Result<kivo::TmConfig> LoadFromStdin(const std::string& data) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    // Nobody reads yet while this writes, so `data` has to fit in the pipe's buffer or the call
    // would block. The write end is closed afterwards, because the reader sees the end of input
    // only when no writer is left.
    EXPECT_EQ(::write(p[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(p[1]);
    // Keeps the real standard input under another descriptor, so that it can be put back after the
    // load.
    int saved = ::dup(STDIN_FILENO);
    ::dup2(p[0], STDIN_FILENO);
    ::close(p[0]);
    auto got = LoadConfig("stdin");
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    return got;
  }

  // The message that the JSON text in JsonFile spells out; the two must be changed together.
  static kivo::TmConfig Sample() {
    kivo::TmConfig c;
    c.mutable_log()->set_log_level(kivo::log::INFO);
    auto* in = c.mutable_inbound_manager()->add_handlers();
    in->set_tag("socks-in");
    in->set_address("127.0.0.1");
    in->set_port(1080);
    c.set_db_path("/var/lib/kivo/db");
    return c;
  }

  static bool Same(const kivo::TmConfig& a, const kivo::TmConfig& b) {
    return google::protobuf::util::MessageDifferencer::Equals(a, b);
  }

  std::filesystem::path dir_;
};

TEST_F(ConfigLoad, JsonFile) {
  // Mixes both spellings of field names on purpose of coverage: "inbound_manager" as declared,
  // "logLevel" and "dbPath" in camel case.
  std::string path = Write("c.json", R"({
    "log": {"logLevel": "INFO"},
    "inbound_manager": {"handlers": [{"tag": "socks-in", "address": "127.0.0.1", "port": 1080}]},
    "dbPath": "/var/lib/kivo/db"
  })");
  auto got = LoadConfig(path);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(Same(*got, Sample()));
}

TEST_F(ConfigLoad, BinaryFile) {
  std::string path = Write("c.bin", *EncodeBinary(Sample()));
  auto got = LoadConfig(path);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(Same(*got, Sample()));
}

// A binary file may begin with a line feed and "{" (field 1, 123 bytes long); the content decides,
// not its first bytes.
TEST_F(ConfigLoad, BinaryFileThatStartsLikeJson) {
  kivo::TmConfig config;
  auto* in = config.mutable_inbound_manager()->add_handlers();
  std::string tag;
  // Grows the tag until the inner message is 123 bytes long, the code of "{". The lengths involved
  // stay below 128 and so take one byte each, which means every further letter adds exactly one
  // byte and 123 cannot be jumped over.
  while (config.inbound_manager().ByteSizeLong() < 123) {
    tag += 'x';
    in->set_tag(tag);
  }
  std::string bytes = *EncodeBinary(config);
  ASSERT_EQ(bytes.substr(0, 2), "\n{");
  auto got = LoadConfig(Write("odd.json", bytes));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(Same(*got, config));
}

TEST_F(ConfigLoad, EmptyFileIsEmptyConfig) {
  // Zero bytes are a valid binary message with no field set.
  auto got = LoadConfig(Write("empty", ""));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(Same(*got, kivo::TmConfig()));
}

TEST_F(ConfigLoad, Stdin) {
  auto got = LoadFromStdin(*EncodeBinary(Sample()));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(Same(*got, Sample()));

  auto empty = LoadFromStdin("");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(Same(*empty, kivo::TmConfig()));

  // Standard input carries the binary form only.
  auto json = LoadFromStdin(R"({"dbPath": "x"})");
  ASSERT_FALSE(json);
  EXPECT_THAT(json.error().Message(),
              StartsWith("failed to parse config from stdin: invalid binary kivo.TmConfig"));
}

TEST_F(ConfigLoad, Errors) {
  // Each fragment in `want` must occur in the message. For "bad_binary", 0x3a is the tag of field
  // 7 with a length-delimited value, 9 is the length at byte 1, and one byte follows, hence
  // "length 9 exceeds the 1 bytes left". For "malformed_json" the text has 28 characters, so its
  // end is reported as column 29.
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> want;
  } cases[] = {
      {"not_set", "", {"config file not set"}},
      {"missing",
       (dir_ / "none.json").string(),
       {"failed to read config file " + (dir_ / "none.json").string(),
        "No such file or directory"}},
      {"directory", dir_.string(), {"failed to read config file", "Is a directory"}},
      {"unknown_field",
       Write("u.json", "{\n  \"log\": {\"logLevel\": \"INFO\", \"colour\": true}\n}"),
       {"failed to parse config file " + (dir_ / "u.json").string() + ": invalid JSON: ",
        "unknown field \"colour\" in kivo.log.LoggerConfig at log, line 2, column 31"}},
      {"malformed_json",
       Write("m.json", "{\"log\": {\"logLevel\": \"INFO\"}"),
       {"m.json: invalid JSON at line 1, column 29: unexpected end of input"}},
      {"blank", Write("b.json", " \n\t"), {"invalid JSON at line 2, column 2"}},
      {"bad_binary",
       Write("b.bin", std::string("\x3a\x09\x08", 3)),
       {"b.bin: invalid binary kivo.TmConfig: length 9 exceeds the 1 bytes left at byte 1"}},
      {"text_not_json", Write("t.txt", "log: INFO\n"), {"t.txt: invalid binary kivo.TmConfig"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LoadConfig(c.path);
    ASSERT_FALSE(got);
    for (const std::string& w : c.want) EXPECT_THAT(got.error().Message(), HasSubstr(w));
  }
}

TEST_F(ConfigLoad, ByteOrderMarkBeforeJson) {
  // In the faulty text below, the mark is not counted: "}" is the 14th character of the JSON,
  // right after the trailing comma, where a key is expected.
  const std::string bom = "\xef\xbb\xbf";
  auto got = LoadConfig(Write("bom.json", bom + R"({"dbPath": "/var/lib/kivo/db"})"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->db_path(), "/var/lib/kivo/db");
  // Positions count from after the mark, as an editor shows them.
  auto bad = LoadConfig(Write("bom-bad.json", bom + "{\"dbPath\": 1,}"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("invalid JSON at line 1, column 14"));
}

// What a configuration path may name besides a regular file. None may block or be read for ever.
TEST_F(ConfigLoad, OnlyRegularFilesAndHeldPipes) {
  std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string sparse = (dir_ / "sparse.json").string();
  // The file claims 2^40 bytes but holds just one written byte, so the test needs next to no disk
  // space.
  std::filesystem::resize_file(Write("sparse.json", "{"), uint64_t{1} << 40);
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> want;
  } cases[] = {
      {"named pipe without a writer", fifo, {"not a regular file (a named pipe)"}},
      {"character device", "/dev/null", {"not a regular file (a character device)"}},
      {"endless device", "/dev/zero", {"not a regular file (a character device)"}},
      {"sparse terabyte", sparse, {"larger than 67108864 bytes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Loads on another thread, so that a load that blocks is reported as a failure after 20
    // seconds and does not hang the test without a word.
    auto load = std::async(std::launch::async, [&] { return LoadConfig(c.path); });
    if (load.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "still loading";
      // Lets a load that waits for a writer go on, so that the test ends.
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      // The open fails when no reader has the pipe open; when it succeeds, closing it again gives
      // the reader its end of input.
      if (w >= 0) ::close(w);
    }
    // Waits for the load to finish, so `c` and the paths stay alive for as long as the other
    // thread uses them.
    auto got = load.get();
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr("failed to read config file " + c.path + ": "));
    for (const std::string& w : c.want) EXPECT_THAT(got.error().Message(), HasSubstr(w));
  }
}

// `--config <(cat config.json)` gives the path of a pipe the process holds.
TEST_F(ConfigLoad, PipeHeldByTheProcess) {
  for (std::string prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    SCOPED_TRACE(prefix);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const std::string json = R"({"dbPath": "/var/lib/kivo/db"})";
    ASSERT_EQ(::write(p[1], json.data(), json.size()), static_cast<ssize_t>(json.size()));
    ::close(p[1]);
    // The write end is closed by now, so the load finds the whole text followed by the end of
    // input.
    auto got = LoadConfig(prefix + std::to_string(p[0]));
    ::close(p[0]);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->db_path(), "/var/lib/kivo/db");
  }
  // A named pipe reached the same way is still refused.
  std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening for both reading and writing lets the open return although no other process holds the
  // pipe.
  int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  auto got = LoadConfig("/dev/fd/" + std::to_string(fd));
  ::close(fd);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("not a regular file (a named pipe)"));
}

TEST(ConfigReadAll, RefusesMoreThanTheLimit) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // One byte more than the limit of 10 passed below; a small limit avoids having to feed 64 MiB.
  ASSERT_EQ(::write(p[1], "0123456789x", 11), 11);
  ::close(p[1]);
  auto got = ReadAll(p[0], 10);
  ::close(p[0]);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "larger than 10 bytes");
}

}  // namespace
}  // namespace quarl::serial
