/*
 * Checks the remote handler store against a real TLS gRPC peer, a child process that logs each
 * call it receives. `RowConversion` and the pin-size test need no service; the `RemoteDbTest`
 * cases make a certificate, mostly start a `FakeService` with it, build a store with `NewDb`, and
 * compare the store's results with the service's log. The store's warm-up call shares that log, so
 * tests that index or count entries wait for it first. Trust comes from an environment variable
 * that the fixture sets for the whole process, and time in the deadline test from a clock moved by
 * hand.
 */
#include "app/quarlsqlite/remote/remote_db.h"

#include <gmock/gmock.h>
#include <grpcpp/support/status.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/quarlsqlite/remote/testing/fake_db_service.h"
#include "common/clock/clock.h"
#include "common/testutil/ports.h"
#include "common/testutil/testutil.h"
#include "kivo/db/db.pb.h"
#include "kivo/outbound/outbound.pb.h"
#include "transport/security/tls/test_certs.h"

namespace quarl::quarlsqlite {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::kPeerWait;
using ::testing::StartsWith;
using tls::testing::CertParams;
using tls::testing::MakeCert;
using tls::testing::TestCert;

constexpr const char* kSecret = "s3cr3t-value";

// Gives the raw 32 digest bytes, not hex, because that is the form `NewDb` takes as a pin.
std::string Sha256(const std::string& der) {
  unsigned char d[32];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), d, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(d), len);
}

// The serialized config that a row carries in `config`; the same call later gives the expected
// bytes, so a row read back can be compared whole.
std::string HandlerConfigBytes(const std::string& tag) {
  kivo::outbound::HandlerConfig c;
  c.mutable_outbound()->set_tag(tag);
  c.mutable_outbound()->set_address("192.0.2.1");
  return c.SerializeAsString();
}

// Needed because protobuf's JSON mapping writes `bytes` fields as base64. The buffer has one byte
// more than the text, since EVP_EncodeBlock also writes a terminating NUL: 4 input bytes need 4 *
// 2 + 1 = 9, the call returns 8, and the resize drops the NUL.
std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  out.resize(size_t(n));
  return out;
}

// Three nodes: 1 and 2 in group "g", 3 in a subscription.
json Rows() {
  // Fields left out of a row keep their protobuf defaults, so rows 1 and 2 have `sub_id` 0 and
  // must read back with no subscription.
  return {{"rows",
           {{{"id", 1},
             {"tag", "one"},
             {"ok", 1},
             {"speed", 2.5},
             {"ping", 40},
             {"ping_test_time", 1700000000},
             {"config", Base64(HandlerConfigBytes("one"))}},
            {{"id", 2},
             {"tag", "two"},
             {"selected", true},
             {"config", Base64(HandlerConfigBytes("two"))}},
            {{"id", 3},
             {"sub_id", 5},
             {"support6", 1},
             {"config", Base64(HandlerConfigBytes("three"))}}}},
          {"groups", {{"g", {1, 2}}}}};
}

// The fake service with Rows() and the given certificate.
class FakeService : public testing::FakeDbService {
 public:
  FakeService(const fs::path& dir, const TestCert& cert, std::vector<std::string> extra = {})
      : FakeDbService(dir, cert.cert_pem, cert.key_pem, Rows(), kSecret, std::move(extra)) {}
};

// Member order matters: `roots_` writes the certificate of `ca_` into the folder of `dir_`, so
// both must be built before it. Destruction runs the other way, restoring SSL_CERT_FILE before the
// folder it points into is removed.
class RemoteDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test goes on to start a service
    // that cannot run.
    if (!testing::FakeDbServiceAvailable()) {
      GTEST_SKIP() << "python3 and protoc are needed for the fake service";
    }
    ASSERT_FALSE(dir_.Path().empty());
  }
  fs::path Sub(const std::string& name) { return dir_.Sub(name); }

  TestCert ca_ = MakeCert({.name = "Kivo Test Root", .ca = true});
  testing::TempDir dir_;
  // The test's CA is this process's only trusted root.
  testing::TrustedRoots roots_{dir_.Path(), ca_.cert_pem};
};

// Each case edits a default message and a default expected row, so a case names only what differs,
// and every other column is checked to stay at its default.
TEST(RowConversion, Table) {
  struct {
    const char* what;
    std::function<void(kivo::db::DbOutboundHandler&)> row;
    std::function<void(OutboundHandler&)> want;
  } cases[] = {
      {"empty", [](auto&) {}, [](auto&) {}},
      {"subscription 0 is none", [](auto& r) { r.set_sub_id(0); },
       [](auto& h) { h.SubId.reset(); }},
      {"subscription 5", [](auto& r) { r.set_sub_id(5); }, [](auto& h) { h.SubId = 5; }},
      {"every column",
       [](auto& r) {
         r.set_id(42);
         r.set_tag("display name");
         r.set_ok(-1);
         // 12.5 has an exact binary form, so the float field can be compared with the double
         // column for equality.
         r.set_speed(12.5f);
         r.set_speed_test_time(1700000001);
         r.set_ping(250);
         r.set_ping_test_time(1700000002);
         r.set_support6(1);
         // The largest signed 32-bit value, which must arrive unchanged.
         r.set_support6_test_time(2147483647);
         // The length is given because the last byte is NUL; without it the string would end after
         // three bytes.
         r.set_config("\x0a\x02\x0a\x00", 4);
         r.set_selected(true);
       },
       [](auto& h) {
         h.ID = 42;
         h.Ok = -1;
         h.Speed = 12.5;
         h.SpeedTestTime = 1700000001;
         h.Ping = 250;
         h.PingTestTime = 1700000002;
         h.Support6 = 1;
         h.Support6TestTime = 2147483647;
         h.Config = std::string("\x0a\x02\x0a\x00", 4);
         h.Selected = true;
       }},
      {"negative times stay negative", [](auto& r) { r.set_ping_test_time(-5); },
       [](auto& h) { h.PingTestTime = -5; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kivo::db::DbOutboundHandler row;
    c.row(row);
    OutboundHandler want;
    c.want(want);
    OutboundHandler got = ToOutboundHandler(row);
    EXPECT_EQ(got.ID, want.ID);
    EXPECT_EQ(got.Ok, want.Ok);
    EXPECT_EQ(got.Speed, want.Speed);
    EXPECT_EQ(got.SpeedTestTime, want.SpeedTestTime);
    EXPECT_EQ(got.Ping, want.Ping);
    EXPECT_EQ(got.PingTestTime, want.PingTestTime);
    EXPECT_EQ(got.Support6, want.Support6);
    EXPECT_EQ(got.Support6TestTime, want.Support6TestTime);
    EXPECT_EQ(got.Config, want.Config);
    EXPECT_EQ(got.Selected, want.Selected);
    EXPECT_EQ(got.SubId, want.SubId);
    EXPECT_EQ(got.CountryCode, "");
    EXPECT_EQ(got.Sni, "");
    EXPECT_EQ(got.ServerIp, "");
  }
}

// 31 and 33 sit on either side of the valid 32, and 64 is the length of a SHA-256 written in hex.
// Length 0 is not in the list, as an empty pin selects verification by the trusted roots. Nothing
// has to listen on port 1, since the refusal comes from `NewDb` itself.
TEST(NewDb, RefusesAPinOfTheWrongSize) {
  for (size_t n : {1, 31, 33, 64}) {
    auto db = NewDb(kSecret, 1, std::string(n, 'p'));
    ASSERT_FALSE(db);
    EXPECT_THAT(db.error().Message(), HasSubstr("pin"));
  }
}

TEST_F(RemoteDbTest, EveryCallCarriesTheSecretOverAVerifiedChannel) {
  TestCert cert = MakeCert({.name = "db.service", .ip = "127.0.0.1"}, &ca_);
  FakeService svc(Sub("svc"), cert);
  ASSERT_TRUE(svc.WaitReady()) << svc.Output();
  auto made = NewDb(kSecret, svc.Port(), "");
  ASSERT_TRUE(made) << made.error().Message();
  std::shared_ptr<Db> db = *made;

  // The warm-up call comes by itself.
  ASSERT_TRUE(svc.WaitCalls(1)) << svc.Output();
  // Waiting for the warm-up before any other call fixes it as entry 0, which the indexes into the
  // log further down rely on.
  EXPECT_EQ(svc.Calls()[0]["method"], "GetHandler");
  // The id is a string here because protobuf's JSON mapping writes 64-bit integers as strings;
  // 32-bit ones, such as `batch_size` below, stay numbers.
  EXPECT_EQ(svc.Calls()[0]["request"], json({{"id", "1"}}));

  auto all = db->GetAllHandlers();
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].ID, 1);
  EXPECT_EQ((*all)[0].Speed, 2.5);
  EXPECT_EQ((*all)[0].Config, HandlerConfigBytes("one"));
  EXPECT_FALSE((*all)[0].SubId);
  EXPECT_EQ((*all)[2].SubId, 5);
  EXPECT_TRUE((*all)[1].Selected);

  auto one = db->GetHandler(3);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Support6, 1);
  // The stored config has the tag "three", yet `ToConfig` gives "3": the row's id takes the place
  // of the stored tag.
  EXPECT_EQ(one->ToConfig()->outbound().tag(), "3");
  EXPECT_FALSE(db->GetHandler(99));  // the service's NOT_FOUND, logged

  auto group = db->GetHandlersByGroup("g");
  ASSERT_TRUE(group) << group.error().Message();
  ASSERT_EQ(group->size(), 2u);
  EXPECT_EQ((*group)[1].ID, 2);

  // Skipping one row and taking two leaves ids 2 and 3 of the three.
  auto page = db->GetBatchedHandlers(2, 1);
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].ID, 2);
  EXPECT_EQ((*page)[1].ID, 3);

  // `country_code` is no key the service call knows, so it must be missing from the logged request
  // without failing the update.
  ColumnValues values = {
      {"ok", int64_t{1}}, {"ping_test_time", int64_t{1700000123}}, {"country_code", int64_t{7}}};
  // An `Error` tests true when it holds a failure, so EXPECT_FALSE here means success.
  EXPECT_FALSE(db->UpdateHandler(2, values));
  ColumnValues speed = {{"speed", 3.25}, {"speed_test_time", int64_t{1700000124}}};
  EXPECT_FALSE(db->UpdateHandler(2, speed));
  EXPECT_FALSE(db->AddGeoDomain("example.com", "fallback"));
  EXPECT_FALSE(db->AddGeoDomain("example.com", "another set"));

  std::vector<json> calls = svc.Calls();
  // One warm-up, one full read, two single reads, one group, one page, two updates and two domains
  // make ten. The read of id 99 counts too, because the service logs it although it finds no row.
  ASSERT_EQ(calls.size(), 10u);
  for (const auto& c : calls) EXPECT_EQ(c["secret"], kSecret) << c.dump();
  std::vector<std::string> methods;
  for (const auto& c : calls) methods.push_back(c["method"]);
  EXPECT_THAT(methods, ElementsAre("GetHandler", "GetAllHandlers", "GetHandler", "GetHandler",
                                   "GetHandlersByGroup", "GetBatchedHandlers", "UpdateHandler",
                                   "UpdateHandler", "AddGeoDomain", "AddGeoDomain"));
  EXPECT_EQ(calls[5]["request"], json({{"batch_size", 2}, {"offset", 1}}));
  // Only the known keys are present, narrowed to their fields.
  EXPECT_EQ(calls[6]["request"], json({{"id", "2"}, {"ok", 1}, {"ping_test_time", 1700000123}}));
  EXPECT_EQ(calls[7]["request"],
            json({{"id", "2"}, {"speed", 3.25}, {"speed_test_time", 1700000124}}));
  EXPECT_EQ(calls[8]["request"], json({{"domain", "example.com"}}));
  EXPECT_EQ(calls[9]["request"], calls[8]["request"]);

  // A value of the wrong type is refused before anything is sent.
  EXPECT_TRUE(db->UpdateHandler(2, {{"speed", int64_t{3}}}));
  // The reverse mismatch: a double for an integer key is refused even when it is a whole number.
  EXPECT_TRUE(db->UpdateHandler(2, {{"ping", 4.0}}));
  EXPECT_TRUE(db->GetBatchedHandlers(-1, 0).error());
  // 2^32 is one past the largest 32-bit unsigned value; plain narrowing would turn it into offset
  // 0 and fetch the wrong page.
  EXPECT_TRUE(db->GetBatchedHandlers(1, int64_t{1} << 32).error());
  EXPECT_EQ(svc.Calls().size(), 10u);

  EXPECT_FALSE(db->Close());
  auto closed = db->GetAllHandlers();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "database is closed");
  EXPECT_FALSE(db->GetHandler(1));
  // The count is still ten, so calls after `Close` fail inside the client.
  EXPECT_EQ(svc.Calls().size(), 10u);
}

TEST_F(RemoteDbTest, APinnedServiceNeedsNoAuthority) {
  // Self-signed, for a name that is not 127.0.0.1: only the pin vouches for it.
  TestCert cert = MakeCert({.name = "localhost"});
  FakeService svc(Sub("svc"), cert);
  ASSERT_TRUE(svc.WaitReady()) << svc.Output();
  auto db = NewDb(kSecret, svc.Port(), Sha256(cert.der));
  ASSERT_TRUE(db) << db.error().Message();
  auto all = (*db)->GetAllHandlers();
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->size(), 3u);
  // Waits for the warm-up and the full read together, and checks the entries without indexes,
  // because here the two may be logged in either order.
  ASSERT_TRUE(svc.WaitCalls(2));
  for (const auto& c : svc.Calls()) EXPECT_EQ(c["secret"], kSecret);
}

// Covers both ways of verifying. The last case uses a certificate that the roots would accept,
// showing that a given pin decides alone and a valid chain does not make up for a mismatch.
TEST_F(RemoteDbTest, AServiceThatFailsVerificationGetsNoCall) {
  TestCert self_signed = MakeCert({.name = "db.service", .ip = "127.0.0.1"});
  TestCert other_name = MakeCert({.name = "db.service"}, &ca_);  // no 127.0.0.1
  TestCert good = MakeCert({.name = "db.service", .ip = "127.0.0.1"}, &ca_);
  struct {
    const char* what;
    const TestCert* cert;
    std::string pin;
  } cases[] = {
      {"self-signed without a pin", &self_signed, ""},
      {"issued for another name", &other_name, ""},
      {"a wrong pin", &good, Sha256(self_signed.der)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own folder; in a shared one, `WaitReady` could read the port file left by
    // the case before.
    FakeService svc(Sub("svc" + std::to_string(n++)), *c.cert);
    ASSERT_TRUE(svc.WaitReady()) << svc.Output();
    auto db = NewDb(kSecret, svc.Port(), c.pin);
    // Making the store succeeds even here, since it does not wait for a connection; the refusal
    // shows up in the first call.
    ASSERT_TRUE(db) << db.error().Message();
    auto all = (*db)->GetAllHandlers();
    ASSERT_FALSE(all);
    EXPECT_EQ(RpcCode(all.error()), int(grpc::StatusCode::UNAVAILABLE)) << all.error().Message();
    EXPECT_FALSE((*db)->GetHandler(1));
    EXPECT_TRUE((*db)->AddGeoDomain("x.example", ""));
    // The refusal came in the handshake: not even the warm-up reached the service.
    EXPECT_TRUE(svc.Calls().empty()) << svc.Calls().size();
  }
}

TEST_F(RemoteDbTest, OnlyTheBatchedReadHasADeadline) {
  TestCert cert = MakeCert({.name = "db.service", .ip = "127.0.0.1"}, &ca_);
  FakeService svc(
      Sub("svc"), cert,
      {"--hang", "GetBatchedHandlers", "--hang", "GetAllHandlers", "--hang", "GetHandler"});
  ASSERT_TRUE(svc.WaitReady()) << svc.Output();
  // The batched read's deadline runs on the core's clock, so the test can pass ten seconds without
  // waiting for them.
  clock::ManualTime time;
  auto made = NewDb(kSecret, svc.Port(), "");
  ASSERT_TRUE(made) << made.error().Message();
  std::shared_ptr<Db> db = *made;
  ASSERT_TRUE(svc.WaitCalls(1));  // the warm-up, which is never answered either

  // The lambdas hold their own `shared_ptr`, so the store outlives both blocked calls even if an
  // assertion ends the test early.
  auto batched = std::async(std::launch::async, [db] { return db->GetBatchedHandlers(100, 0); });
  auto all = std::async(std::launch::async, [db] { return db->GetAllHandlers(); });
  ASSERT_TRUE(svc.WaitCalls(3));  // both calls are at the service

  // At 9.999 s the page must still be pending; the next millisecond reaches the 10 s limit
  // exactly.
  time.Advance(kBatchedHandlersDeadline - std::chrono::milliseconds(1));
  EXPECT_FALSE(testutil::Ready(batched));
  time.Advance(std::chrono::milliseconds(1));
  // This wait is in real time, allowing for the blocked thread to wake after the manual clock has
  // moved.
  ASSERT_EQ(batched.wait_for(kPeerWait), std::future_status::ready);
  auto page = batched.get();
  ASSERT_FALSE(page);
  EXPECT_EQ(RpcCode(page.error()), int(grpc::StatusCode::DEADLINE_EXCEEDED));
  EXPECT_THAT(page.error().Message(), StartsWith("rpc error: code = DeadlineExceeded"));

  // The full read waits on; closing the store ends it and the warm-up.
  time.Advance(std::chrono::hours(1));
  EXPECT_FALSE(testutil::Ready(all));
  EXPECT_FALSE(db->Close());
  ASSERT_EQ(all.wait_for(kPeerWait), std::future_status::ready);
  auto rows = all.get();
  ASSERT_FALSE(rows);
  // A call already in flight ends with the gRPC code CANCELLED, unlike one started after `Close`,
  // which gets the plain "database is closed" error.
  EXPECT_EQ(RpcCode(rows.error()), int(grpc::StatusCode::CANCELLED));
}

TEST_F(RemoteDbTest, AServiceThatIsDownFailsEachCall) {
  uint16_t port = 0;
  int fd = testutil::ListenLoopback(port);  // a port that is ours, then given up
  ASSERT_GE(fd, 0);
  close(fd);
  auto db = NewDb(kSecret, port, "");
  ASSERT_TRUE(db) << db.error().Message();
  auto all = (*db)->GetAllHandlers();
  ASSERT_FALSE(all);
  EXPECT_EQ(RpcCode(all.error()), int(grpc::StatusCode::UNAVAILABLE));
  // `GetHandler` has no error to return, so a service that is down looks the same to its caller as
  // a missing row.
  EXPECT_FALSE((*db)->GetHandler(2));
}

}  // namespace
}  // namespace quarl::quarlsqlite
