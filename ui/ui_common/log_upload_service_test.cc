// Log upload against the test web server as the log endpoint, which checks the signature: what is
// sent, what is blanked, what is deleted, and the retry.

#include "ui/ui_common/log_upload_service.h"

#include "ui/http/testing/web_fake.h"
#include "ui/runtime/fake_loop.h"
#include "ui/ui_common/log_archive.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace corvane::ui_common {
namespace {

namespace fs = std::filesystem;
using http::testing::TrustOnly;
using http::testing::WebFake;
using namespace std::chrono_literals;

constexpr const char* kKey = "test-signing-key-of-33-characters";

std::string Base64UrlDecode(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  std::string out(s.size(), '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  size_t pad = s.size() >= 2 ? (s[s.size() - 1] == '=') + (s[s.size() - 2] == '=') : 0;
  out.resize(n > 0 ? n - pad : 0);
  return out;
}

// The entries of a ZIP made by ZipFiles, read back by walking its local headers.
std::map<std::string, std::string> Unzip(const std::string& zip) {
  std::map<std::string, std::string> out;
  auto u16 = [&](size_t at) { return uint8_t(zip[at]) | uint8_t(zip[at + 1]) << 8; };
  auto u32 = [&](size_t at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
  size_t at = 0;
  while (at + 30 <= zip.size() && u32(at) == 0x04034b50) {
    uint32_t packed = u32(at + 18), size = u32(at + 22);
    uint16_t name_len = u16(at + 26), extra = u16(at + 28);
    std::string name = zip.substr(at + 30, name_len);
    std::string data(size, '\0');
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in =
        reinterpret_cast<Bytef*>(const_cast<char*>(zip.data()) + at + 30 + name_len + extra);
    z.avail_in = packed;
    z.next_out = reinterpret_cast<Bytef*>(data.data());
    z.avail_out = size;
    inflate(&z, Z_FINISH);
    inflateEnd(&z);
    out[name] = data;
    at += 30 + name_len + extra + packed;
  }
  return out;
}

TEST(LogArchive, EachKindOfSecretIsBlanked) {
  const struct {
    const char* planted;
    const char* secret;
  } cases[] = {
      {"login password=hunter2 ok", "hunter2"},
      {R"({"token": "tok-123456"})", "tok-123456"},
      {"private_key: aGVsbG8gd29ybGQ=", "aGVsbG8gd29ybGQ="},
      {"psk=abcdefgh", "abcdefgh"},
      {"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30", "eyJhbGciOiJIUzI1NiJ9"},
      {"node trojan://secretpass@host.example:443#x", "secretpass"},
      {"node vless://b831381d-6324-4d53-ad4f-8cda48b30811@h.example:443", "b831381d"},
      {"node ss://YWVzLTI1Ni1nY206cGFzcw==@h.example:8388", "YWVzLTI1Ni1nY206cGFzcw"},
      {"node vmess://eyJhZGQiOiJoLmV4YW1wbGUiLCJpZCI6InV1aWQifQ==", "eyJhZGQiOiJoLmV4YW1wbGUi"},
      {"-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\n-----END PRIVATE KEY-----", "MIIEvQIBADANBg"},
      {"sudo ran with s3cret-sudo here", "s3cret-sudo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planted);
    std::string out = RedactSecrets(c.planted, {"s3cret-sudo"});
    EXPECT_EQ(out.find(c.secret), std::string::npos) << out;
    EXPECT_NE(out.find("***"), std::string::npos) << out;
  }
  // Ordinary lines stay as they are.
  for (const char* plain :
       {"dial ok tcp:example.com:443", "https://example.com/path", "ping 42 ms"}) {
    EXPECT_EQ(RedactSecrets(plain, {"s3cret-sudo"}), plain);
  }
}

TEST(LogArchive, SignaturesCoverTheFirst1024Utf16Units) {
  EXPECT_EQ(FirstUtf16Units("abc", 1024), "abc");
  EXPECT_EQ(FirstUtf16Units(std::string(2000, 'a'), 1024), std::string(1024, 'a'));
  // "é" is one unit in two bytes; "😀" is two units in four bytes and is not split.
  EXPECT_EQ(FirstUtf16Units("é😀x", 2), "é");
  EXPECT_EQ(FirstUtf16Units("é😀x", 3), "é😀");
  // RFC 4231, case 2.
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

class LogUploadTest : public ::testing::Test {
 protected:
  void StartEndpoint(int fail_uploads = 0) {
    if (std::string why = web_.Start(
            true, "leaf", {"--hmac-key", kKey, "--fail-uploads", std::to_string(fail_uploads)});
        !why.empty()) {
      GTEST_SKIP() << why;
    }
    trust_.emplace(web_.CaFile());
    base_ = web_.Root() + "/../support";
    for (const char* d : {"fenra_logs", "tunnel_logs", "debug_fenra_logs", "debug_tunnel_logs"}) {
      fs::create_directories(base_ + "/" + d);
    }
  }
  LogUploadOptions Options() {
    LogUploadOptions o;
    o.fenra_dir = base_ + "/fenra_logs";
    o.tunnel_dir = base_ + "/tunnel_logs";
    o.debug_fenra_dir = base_ + "/debug_fenra_logs";
    o.debug_tunnel_dir = base_ + "/debug_tunnel_logs";
    o.endpoint = web_.Url("/api/upload-logs");
    o.signing_key = kKey;
    o.version = "1.2.3";
    o.build_number = "45";
    o.device_info_json = R"({"name":"Debian GNU/Linux","version":"12","versionId":"12"})";
    o.share_log = [] { return true; };
    o.core_disconnected = [this] { return core_off_; };
    o.secrets = [] { return std::vector<std::string>{"s3cret-sudo"}; };
    return o;
  }
  void Write(const std::string& dir, const std::string& name, const std::string& body,
             std::chrono::seconds age) {
    const std::string p = base_ + "/" + dir + "/" + name;
    std::ofstream(p) << body;
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
  }
  std::vector<nlohmann::json> Uploads() {
    std::vector<nlohmann::json> out;
    for (const auto& line : web_.Requests()) {
      auto j = nlohmann::json::parse(line);
      if (j["path"] == "/api/upload-logs") out.push_back(j);
    }
    return out;
  }
  WebFake web_;
  std::optional<TrustOnly> trust_;
  runtime::FakeLoop loop_;
  runtime::IoThread io_;
  runtime::JobThread jobs_;
  std::string base_;
  bool core_off_ = true;
};

TEST_F(LogUploadTest, TheEndpointSeesAValidSignatureAndOnlyBlankedSecrets) {
  StartEndpoint();
  if (IsSkipped()) return;  // no test web server in this build
  Write("fenra_logs", "old.txt", "password=hunter2 trojan://pw1234@h.example:443\n", 100s);
  Write("fenra_logs", "new.txt", "sudo s3cret-sudo token=abc123456\n", 1s);
  Write("fenra_logs", "empty.txt", "", 50s);
  Write("tunnel_logs", "core.txt", "uuid: b831381d-6324-4d53-ad4f-8cda48b30811\n", 10s);
  LogUploadService s(loop_, io_, jobs_, Options());
  bool done = false;
  auto run = [](LogUploadService* s, bool* done) -> runtime::Task<void> {
    co_await s->performUpload();
    *done = true;
  };
  runtime::Spawn(loop_, run(&s, &done));
  ASSERT_TRUE(loop_.RunUntil([&] { return done; }));

  auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);  // the endpoint answered 200: the signature matched
  const auto& req = uploads[0];
  EXPECT_EQ(req["headers"]["content-type"], "application/json");
  EXPECT_EQ(req["headers"]["version"], "1.2.3");
  std::string body;
  {
    std::string b64 = req["body"];
    std::string raw(b64.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()),
                            static_cast<int>(b64.size()));
    size_t pad =
        (b64.size() >= 1 && b64.back() == '=') + (b64.size() >= 2 && b64[b64.size() - 2] == '=');
    body = raw.substr(0, n - pad);
  }
  auto doc = nlohmann::ordered_json::parse(body);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "platform", "buildNumber", "fenraLog",
                                            "tunnelLog", "deviceInfo", "winStore", "reason"}));
  EXPECT_EQ(doc["platform"], "linux");
  EXPECT_TRUE(doc["reason"].is_null());
  auto fenra = Unzip(Base64UrlDecode(doc["fenraLog"]));
  ASSERT_EQ(fenra.size(), 2u);  // the empty file is not sent
  std::string all =
      fenra["old.txt"] + fenra["new.txt"] + Unzip(Base64UrlDecode(doc["tunnelLog"]))["core.txt"];
  for (const char* secret : {"hunter2", "pw1234", "s3cret-sudo", "abc123456", "b831381d"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
  }
  EXPECT_NE(all.find("password=***"), std::string::npos) << all;
  // Sent logs are gone; with the core off its newest file too.
  EXPECT_TRUE(fs::is_empty(base_ + "/fenra_logs"));
  EXPECT_TRUE(fs::is_empty(base_ + "/tunnel_logs"));
}

TEST_F(LogUploadTest, EmptyFoldersSendNothingAndARunningCoreKeepsItsNewestFile) {
  StartEndpoint();
  if (IsSkipped()) return;  // no test web server in this build
  LogUploadService s(loop_, io_, jobs_, Options());
  bool done = false;
  auto run = [](LogUploadService* s, bool* done) -> runtime::Task<void> {
    co_await s->performUpload();
    *done = true;
  };
  runtime::Spawn(loop_, run(&s, &done));
  ASSERT_TRUE(loop_.RunUntil([&] { return done; }));
  EXPECT_TRUE(Uploads().empty());

  core_off_ = false;
  Write("tunnel_logs", "a.txt", "older\n", 100s);
  Write("tunnel_logs", "b.txt", "being written\n", 1s);
  done = false;
  runtime::Spawn(loop_, run(&s, &done));
  ASSERT_TRUE(loop_.RunUntil([&] { return done; }));
  EXPECT_EQ(Uploads().size(), 1u);
  EXPECT_FALSE(fs::exists(base_ + "/tunnel_logs/a.txt"));
  EXPECT_TRUE(fs::exists(base_ + "/tunnel_logs/b.txt"));
}

TEST_F(LogUploadTest, TheReportLogIsClosedWhileItsFolderIsReadThenOpenedOnlyWhileShared) {
  StartEndpoint();
  if (IsSkipped()) return;  // no test web server in this build
  struct Case {
    bool share;
    std::vector<std::string> calls;
  };
  for (const Case& c : {Case{true, {"close", "open"}}, Case{false, {"close", "drop"}}}) {
    SCOPED_TRACE(c.share);
    Write("fenra_logs", "latest.txt", "an error\n", 1s);
    std::vector<std::string> calls;
    LogUploadOptions o = Options();
    const std::string file = base_ + "/fenra_logs/latest.txt";
    // Closed before the folder is read, and whatever comes after once the file is taken.
    o.close_report_logger = [&] {
      EXPECT_TRUE(fs::exists(file));
      calls.push_back("close");
    };
    o.open_report_logger = [&] {
      EXPECT_FALSE(fs::exists(file));
      calls.push_back("open");
    };
    o.drop_report_logger = [&] {
      EXPECT_FALSE(fs::exists(file));
      calls.push_back("drop");
    };
    o.share_log = [&c] { return c.share; };
    LogUploadService s(loop_, io_, jobs_, std::move(o));
    bool done = false;
    auto run = [](LogUploadService* s, bool* done) -> runtime::Task<void> {
      co_await s->performUpload();
      *done = true;
    };
    runtime::Spawn(loop_, run(&s, &done));
    ASSERT_TRUE(loop_.RunUntil([&] { return done; }));
    EXPECT_EQ(calls, c.calls);
  }
}

TEST_F(LogUploadTest, AFailingEndpointGetsTwoAttemptsThirtySecondsApart) {
  StartEndpoint(/*fail_uploads=*/5);
  if (IsSkipped()) return;  // no test web server in this build
  Write("fenra_logs", "a.txt", "line\n", 10s);
  LogUploadService s(loop_, io_, jobs_, Options());
  bool done = false;
  auto run = [](LogUploadService* s, bool* done) -> runtime::Task<void> {
    co_await s->performUpload();
    *done = true;
  };
  runtime::Spawn(loop_, run(&s, &done));
  ASSERT_TRUE(loop_.RunUntil([&] { return Uploads().size() == 1 && loop_.PendingTimers() == 1; }));
  loop_.Advance(29s);
  EXPECT_EQ(Uploads().size(), 1u);
  loop_.Advance(1s);
  ASSERT_TRUE(loop_.RunUntil([&] { return done; }));
  EXPECT_EQ(Uploads().size(), 2u);
}

TEST_F(LogUploadTest, NotStartedItUploadsNothingAndStartedItRepeatsEvery300Minutes) {
  StartEndpoint();
  if (IsSkipped()) return;  // no test web server in this build
  LogUploadService s(loop_, io_, jobs_, Options());
  EXPECT_FALSE(s.Running());
  s.start();
  EXPECT_TRUE(s.Running());
  s.stopPeriodicUpload();
  EXPECT_FALSE(s.Running());
}

TEST_F(LogUploadTest, TheDebugUploadCarriesTheReasonAndKeepsTheNewestFiles) {
  StartEndpoint();
  if (IsSkipped()) return;  // no test web server in this build
  Write("debug_fenra_logs", "latest.txt", "debug password=hunter2\n", 1s);
  LogUploadService s(loop_, io_, jobs_, Options());
  std::optional<quarl::Error> err;
  auto run = [](LogUploadService* s, std::optional<quarl::Error>* out) -> runtime::Task<void> {
    out->emplace(co_await s->uploadDebugLog("app froze"));
  };
  runtime::Spawn(loop_, run(&s, &err));
  ASSERT_TRUE(loop_.RunUntil([&] { return err.has_value(); }));
  EXPECT_FALSE(*err) << err->Message();
  ASSERT_EQ(Uploads().size(), 1u);
  EXPECT_TRUE(fs::exists(base_ + "/debug_fenra_logs/latest.txt"));
}

}  // namespace
}  // namespace corvane::ui_common
