// The bindings and the worker against a library with quarl.so's six functions that does what the
// real core cannot be made to do: fail with a text outside ASCII, fail to make a certificate, and
// block in Start until the test lets it go.

#include "kivo/api/api.pb.h"
#include "kivo/config.pb.h"
#include "ui/runtime/fake_loop.h"
#include "ui/tm_linux/bindings.h"
#include "ui/tm_linux/test_support.h"
#include "ui/tm_linux/tm_isolate.h"
#include "ui/tm_linux/tm_linux.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace corvane::tm_linux {
namespace {

using testing::Await;
using tm::TmStatus;

// The library's texts, as UTF-8 bytes.
constexpr const char* kStartText =
    "\xD0\xBD\xD0\xB5 \xD1\x83\xD0\xB4\xD0\xB0\xD0\xBB\xD0\xBE\xD1\x81\xD1\x8C "
    "\xD0\xB7\xD0\xB0\xD0\xBF\xD1\x83\xD1\x81\xD1\x82\xD0\xB8\xD1\x82\xD1\x8C "
    "\xD1\x8F\xD0\xB4\xD1\x80\xD0\xBE: "
    "\xE7\xAB\xAF\xE5\x8F\xA3\xE8\xA2\xAB\xE5\x8D\xA0\xE7\x94\xA8 "
    "\xF0\x9F\x94\x8C";
constexpr const char* kApiText =
    "\xD1\x81\xD0\xB5\xD1\x80\xD0\xB2\xD0\xB5\xD1\x80 API: \xE8\xAF\x81\xE4\xB9\xA6\xE6\x97\xA0"
    "\xE6\x95\x88";
constexpr const char* kTlsText =
    "\xD0\xBD\xD0\xB5\xD1\x82 \xD1\x81\xD0\xBB\xD1\x83\xD1\x87\xD0\xB0\xD0\xB9\xD0\xBD\xD1\x8B\xD1"
    "\x85 \xD1\x87\xD0\xB8\xD1\x81\xD0\xB5\xD0\xBB: \xE9\x9A\x8F\xE6\x9C\xBA\xE6\x95\xB0\xE4\xB8"
    "\x8D\xE8\xB6\xB3";

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool IsUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c >> 6) != 0x2) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

class FaultCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_.Path() + "/calls";
    ::setenv("KIVO_FAULT_LOG", log_.c_str(), 1);
    ::unsetenv("KIVO_FAULT_GATE");
  }
  void TearDown() override {
    EXPECT_TRUE(loop_.RunUntil([] { return TmIsolate::LiveWorkersForTesting() == 0; }));
    ::unsetenv("KIVO_FAULT_LOG");
    ::unsetenv("KIVO_FAULT_GATE");
  }
  // The library's calls since the test began, in order.
  std::vector<std::string> Calls() const {
    std::ifstream in(log_);
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }

  runtime::FakeLoop loop_;
  testing::TempDir dir_;
  std::string log_;
};

TEST_F(FaultCoreTest, TheTextsAreWellFormedUtf8) {
  for (const char* text : {kStartText, kApiText, kTlsText}) EXPECT_TRUE(IsUtf8(text)) << text;
  EXPECT_FALSE(IsUtf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(IsUtf8("\xED\xA0\x80"));      // a surrogate
  EXPECT_FALSE(IsUtf8("\xD0"));              // cut short
  EXPECT_FALSE(IsUtf8("\xF4\x90\x80\x80"));  // past U+10FFFF
}

TEST_F(FaultCoreTest, ANonAsciiStartTextReachesTheCallerAsUtf8AndTheWorkerEnds) {
  TmLinux tm(loop_, KIVO_FAULT_SO);
  std::vector<TmStatus> seen;
  auto listening =
      tm.stateStream().Listen([&](const tm::TmStatusChange& c) { seen.push_back(c.status); });
  auto err = Await(loop_, tm.start(kivo::TmConfig(), "/nonexistent/config", std::nullopt));
  ASSERT_TRUE(err && *err);
  std::string expected = "Exception: ";
  expected.append(kStartText);
  EXPECT_EQ(err->Message(), expected);
  EXPECT_TRUE(IsUtf8(err->Message()));
  const RemoteError* remote = AsRemoteError(*err);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->description, err->Message());
  EXPECT_TRUE(remote->stack_trace.empty());
  EXPECT_TRUE(loop_.RunUntil([] { return TmIsolate::LiveWorkersForTesting() == 0; }));
  loop_.RunUntilIdle();
  EXPECT_EQ(seen, (std::vector<TmStatus>{TmStatus::disconnected, TmStatus::connecting,
                                         TmStatus::disconnected}));
  // The text went back to the library.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"Start", "FreeString"}));
  listening.disconnect();
}

TEST_F(FaultCoreTest, AFailedGenerateTlsHandsBackOnlyTheText) {
  auto library = NativeLibrary::Open(KIVO_FAULT_SO);
  ASSERT_TRUE(library) << library.error().Message();
  QuarlApiLinuxBindings bindings(LookupIn(*library));
  auto cert = bindings.GenerateTls();
  ASSERT_FALSE(cert);
  EXPECT_EQ(cert.error().Message(), kTlsText);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"GenerateTls", "FreeString"}));
}

TEST_F(FaultCoreTest, StartApiServersTextReachesTheCallerUnchanged) {
  kivo::api::ApiServerConfig config;
  config.set_listen_addr("/nonexistent/quarlapi.sock");
  for (const char* path : {KIVO_FAULT_SO, KIVO_QUARL_SO}) {
    SCOPED_TRACE(path);
    auto library = NativeLibrary::Open(path);
    ASSERT_TRUE(library) << library.error().Message();
    // What the library itself says to the same input.
    std::string bytes = config.SerializeAsString();
    auto start =
        reinterpret_cast<char* (*)(const void*, int)>(*(*library)->Lookup("StartApiServer"));
    auto free_string = reinterpret_cast<void (*)(char*)>(*(*library)->Lookup("FreeString"));
    char* raw = start(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_NE(raw, nullptr);
    const std::string said = raw;
    free_string(raw);
    ASSERT_FALSE(said.empty());

    QuarlApiLinuxBindings bindings(LookupIn(*library));
    quarl::Error err = bindings.StartApiServer(config);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), said);
  }
  EXPECT_EQ(Calls(), (std::vector<std::string>{"StartApiServer", "FreeString", "StartApiServer",
                                               "FreeString"}));
}

TEST_F(FaultCoreTest, CloseDuringABlockedStartFailsItWithIsolateClosed) {
  const std::string gate = dir_.Path() + "/gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  ::setenv("KIVO_FAULT_GATE", gate.c_str(), 1);

  auto spawned = Await(loop_, TmIsolate::spawn(loop_, KIVO_FAULT_SO));
  ASSERT_TRUE(spawned && *spawned);
  std::unique_ptr<TmIsolate> isolate = std::move(**spawned);
  std::optional<quarl::Error> pending;
  runtime::Spawn(loop_, testing::Into(isolate->start(kivo::TmConfig()), &pending));
  // The worker is inside Start once the library noted the call.
  ASSERT_TRUE(quarl::testutil::Eventually([&] { return !Calls().empty(); }));
  loop_.RunUntilIdle();
  EXPECT_FALSE(pending);

  isolate->close();
  ASSERT_TRUE(loop_.RunUntil([&] { return pending.has_value(); }));
  EXPECT_EQ(pending->Message(), "Isolate closed");
  EXPECT_EQ(TmIsolate::LiveWorkersForTesting(), 1);  // still inside Start

  // Let Start return: its late reply reaches nobody, and the worker then takes the shutdown, and
  // stops the core it started before it ends.
  int fd = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(loop_.RunUntil([] { return TmIsolate::LiveWorkersForTesting() == 0; }));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"Start", "Start released", "FreeString", "Stop",
                                               "FreeString"}));
  EXPECT_EQ(pending->Message(), "Isolate closed");
  isolate.reset();
}

}  // namespace
}  // namespace corvane::tm_linux
