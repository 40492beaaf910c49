#include "ui/tm_linux/bindings.h"

#include "kivo/config.pb.h"
#include "kivo/transport/security/tls/tls.pb.h"
#include "quarl_linux/quarl_linux.h"
#include "ui/runtime/command_runner.h"
#include "ui/tm_linux/test_support.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::tm_linux {
namespace {

// The record as the library declares it and as the bindings declare it: one layout.
static_assert(sizeof(GenerateTls_return) == sizeof(::GenerateTls_return));
static_assert(offsetof(GenerateTls_return, r0) == offsetof(::GenerateTls_return, r0));
static_assert(offsetof(GenerateTls_return, r1) == offsetof(::GenerateTls_return, r1));
static_assert(offsetof(GenerateTls_return, r2) == offsetof(::GenerateTls_return, r2));

// ---- a library of fakes that records what crosses the interface ----

struct Calls {
  std::string start_input;  // the bytes Start saw
  int start_length = -1;
  std::string next_text;  // what the next call returns
  std::vector<void*> returned_texts;
  std::vector<void*> freed_texts;
  std::vector<void*> freed_blocks;
  GenerateTls_return next_tls{};
};
Calls calls;

char* Text(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  calls.returned_texts.push_back(p);
  return p;
}
char* FakeStart(const void* data, int length) {
  calls.start_length = length;
  calls.start_input.assign(static_cast<const char*>(data), static_cast<size_t>(length));
  return Text(calls.next_text);
}
char* FakeStop() { return Text(calls.next_text); }
void FakeFreeString(char* s) {
  calls.freed_texts.push_back(s);
  std::free(s);
}
void FakeFreeBytes(void* b) {
  calls.freed_blocks.push_back(b);
  std::free(b);
}
GenerateTls_return FakeGenerateTls() { return calls.next_tls; }

// The fakes by name, without the names in `missing`.
SymbolLookup Fakes(std::vector<std::string> missing = {}) {
  std::map<std::string, void*> table = {
      {"Start", reinterpret_cast<void*>(&FakeStart)},
      {"StartApiServer", reinterpret_cast<void*>(&FakeStart)},
      {"Stop", reinterpret_cast<void*>(&FakeStop)},
      {"FreeString", reinterpret_cast<void*>(&FakeFreeString)},
      {"FreeBytes", reinterpret_cast<void*>(&FakeFreeBytes)},
      {"GenerateTls", reinterpret_cast<void*>(&FakeGenerateTls)},
  };
  for (const auto& m : missing) table.erase(m);
  return [table](const char* name) -> quarl::Result<void*> {
    auto it = table.find(name);
    if (it == table.end()) return quarl::Err(quarl::errors::New(std::string("no symbol ") + name));
    return it->second;
  };
}

class BindingsTest : public ::testing::Test {
 protected:
  void SetUp() override { calls = Calls{}; }
  // Every text the library returned went back to it, once.
  void ExpectTextsReturned() { EXPECT_EQ(calls.freed_texts, calls.returned_texts); }
};

TEST_F(BindingsTest, StartGetsTheEncodingAndEveryTextGoesBack) {
  kivo::TmConfig config;
  config.set_db_path("/tmp/db.sqlite");
  config.set_redirect_std_err("/tmp/err.txt");
  struct Case {
    std::string text;
    std::string want_error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"close current instance first", "close current instance first"},
      // UTF-8 comes through as it is.
      {"не удалось: 代理 ✓", "не удалось: 代理 ✓"},
  };
  TmLinuxBindings bindings(Fakes());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    calls.next_text = c.text;
    quarl::Error err = bindings.Start(config);
    EXPECT_EQ(err ? err.Message() : "", c.want_error);
    EXPECT_EQ(calls.start_input, config.SerializeAsString());
    EXPECT_EQ(calls.start_length, static_cast<int>(config.ByteSizeLong()));
    calls.next_text = c.text;
    err = bindings.Stop();
    EXPECT_EQ(err ? err.Message() : "", c.want_error);
  }
  ExpectTextsReturned();
}

TEST_F(BindingsTest, AMissingFunctionFailsOnlyTheCallsThatNeedIt) {
  TmLinuxBindings bindings(Fakes({"Stop"}));
  quarl::Error err = bindings.Stop();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no symbol Stop");
  EXPECT_FALSE(bindings.Start(kivo::TmConfig()));

  // Without FreeString nothing is called whose text could not be handed back.
  calls.start_length = -1;
  TmLinuxBindings no_free(Fakes({"FreeString"}));
  err = no_free.Start(kivo::TmConfig());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no symbol FreeString");
  EXPECT_EQ(calls.start_length, -1);
  ExpectTextsReturned();
}

TEST_F(BindingsTest, GenerateTlsFailureHandsBackOnlyTheText) {
  calls.next_tls = GenerateTls_return{nullptr, 0, Text("no entropy")};
  QuarlApiLinuxBindings bindings(Fakes());
  auto cert = bindings.GenerateTls();
  ASSERT_FALSE(cert);
  EXPECT_EQ(cert.error().Message(), "no entropy");
  EXPECT_TRUE(calls.freed_blocks.empty());
  ExpectTextsReturned();
}

TEST_F(BindingsTest, GenerateTlsDecodesIntoStorageOfItsOwn) {
  kivo::transport::security::tls::Certificate sent;
  sent.set_certificate("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  sent.set_key("-----BEGIN PRIVATE KEY-----\nBBBB\n-----END PRIVATE KEY-----\n");
  std::string bytes = sent.SerializeAsString();
  void* block = std::malloc(bytes.size());
  std::memcpy(block, bytes.data(), bytes.size());
  calls.next_tls = GenerateTls_return{block, static_cast<int>(bytes.size()), Text("")};
  QuarlApiLinuxBindings bindings(Fakes());
  auto cert = bindings.GenerateTls();
  ASSERT_TRUE(cert) << cert.error().Message();
  // The block went back (and was freed) before the decoded fields are read.
  EXPECT_EQ(calls.freed_blocks, std::vector<void*>{block});
  EXPECT_EQ(cert->certificate(), sent.certificate());
  EXPECT_EQ(cert->key(), sent.key());
  ExpectTextsReturned();
}

TEST_F(BindingsTest, GenerateTlsRefusesANegativeLengthAndStillHandsTheBlockBack) {
  void* block = std::malloc(8);
  calls.next_tls = GenerateTls_return{block, -1, Text("")};
  QuarlApiLinuxBindings bindings(Fakes());
  auto cert = bindings.GenerateTls();
  ASSERT_FALSE(cert);
  EXPECT_EQ(cert.error().Message(), "GenerateTls returned a negative length -1");
  EXPECT_EQ(calls.freed_blocks, std::vector<void*>{block});
  ExpectTextsReturned();
}

// ---- the real library ----

TEST(NativeLibraryTest, LoaderErrorsAreTheLoadersTexts) {
  auto missing = NativeLibrary::Open("/nonexistent/quarl.so");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("/nonexistent/quarl.so"), std::string::npos);

  auto library = NativeLibrary::Open(KIVO_QUARL_SO);
  ASSERT_TRUE(library) << library.error().Message();
  for (const char* name :
       {"Start", "Stop", "StartApiServer", "GenerateTls", "FreeString", "FreeBytes"}) {
    EXPECT_TRUE((*library)->Lookup(name)) << name;
  }
  auto absent = (*library)->Lookup("StartEverything");
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().Message().find("StartEverything"), std::string::npos);
}

std::string RunTool(const std::vector<std::string>& argv) {
  runtime::ProcessRunner runner;
  auto r = runner.Run(argv);
  EXPECT_TRUE(r && r->Succeeded())
      << argv[0] << " " << argv[1] << ": " << (r ? r->err : r.error().Message());
  return r ? r->out : "";
}

// "notBefore=2025-12-18 09:10:11Z" (openssl's ISO 8601 form) as seconds since the epoch.
time_t OpensslDate(const std::string& line) {
  std::tm tm{};
  const char* rest = ::strptime(line.substr(line.find('=') + 1).c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_NE(rest, nullptr) << line;
  return ::timegm(&tm);
}

TEST(GenerateTlsTest, TheCertificateIsValidAYearEitherSideAndItsKeyMatches) {
  auto library = NativeLibrary::Open(KIVO_QUARL_SO);
  ASSERT_TRUE(library) << library.error().Message();
  QuarlApiLinuxBindings bindings(LookupIn(*library));
  const time_t before = ::time(nullptr);
  auto cert = bindings.GenerateTls();
  const time_t after = ::time(nullptr);
  ASSERT_TRUE(cert) << cert.error().Message();

  // A begin line, the DER in one line of Base64, an end line.
  for (const auto& [pem, label] :
       {std::pair{cert->certificate(), "CERTIFICATE"}, std::pair{cert->key(), "PRIVATE KEY"}}) {
    std::istringstream lines(pem);
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);) got.push_back(l);
    ASSERT_EQ(got.size(), 3u) << pem;
    EXPECT_EQ(got[0], std::string("-----BEGIN ") + label + "-----");
    EXPECT_EQ(got[1].find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(got[2], std::string("-----END ") + label + "-----");
  }

  testing::TempDir dir;
  const std::string cert_path = dir.Path() + "/cert.pem";
  const std::string key_path = dir.Path() + "/key.pem";
  std::ofstream(cert_path) << cert->certificate();
  std::ofstream(key_path) << cert->key();

  std::istringstream dates(RunTool({"openssl", "x509", "-in", cert_path, "-noout", "-startdate",
                                    "-enddate", "-dateopt", "iso_8601"}));
  std::string not_before, not_after;
  std::getline(dates, not_before);
  std::getline(dates, not_after);
  constexpr time_t kYear = 8760 * 3600;
  // Seconds are what the certificate keeps; allow the call's own length around them.
  EXPECT_GE(OpensslDate(not_before), before - kYear - 1) << not_before;
  EXPECT_LE(OpensslDate(not_before), after - kYear + 1) << not_before;
  EXPECT_GE(OpensslDate(not_after), before + kYear - 1) << not_after;
  EXPECT_LE(OpensslDate(not_after), after + kYear + 1) << not_after;

  const std::string cert_key = RunTool({"openssl", "x509", "-in", cert_path, "-noout", "-pubkey"});
  const std::string own_key = RunTool({"openssl", "pkey", "-in", key_path, "-pubout"});
  EXPECT_FALSE(cert_key.empty());
  EXPECT_EQ(cert_key, own_key);
}

}  // namespace
}  // namespace corvane::tm_linux
