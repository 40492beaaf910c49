// The quarl executable with the user interface's database file and a subscription due at start,
// against nginx serving subscription bodies over HTTPS with a certificate of a test CA (handed to
// quarl through SSL_CERT_FILE), and dante as the SOCKS server a routing rule sends the download
// through. Every wait is bounded and polls another process (the file quarl writes, a listening
// port), never a timer of the test's own.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "app/quarlsqlite/database.h"
#include "app/quarlsqlite/testing/ui_database.h"
#include "app/util/decode/decode.h"
#include "common/testutil/emulator.h"
#include "common/testutil/ports.h"
#include "common/testutil/process.h"
#include "common/testutil/testutil.h"
#include "kivo/grpcservice/grpcservice.grpc.pb.h"
#include "kivo/outbound/outbound.pb.h"

#include <grpcpp/grpcpp.h>

namespace quarl {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quarlsqlite::testing::UiDatabaseFile;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
  out.close();
  chmod(p.c_str(), 0644);
}

bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

std::string Trojan(const std::string& name, const std::string& pass, int port = 443) {
  return "trojan://" + pass + "@a.test:" + std::to_string(port) + "?security=tls&sni=a.test#" +
         name;
}

struct Node {
  int64_t id;
  std::string tag;
  std::string settings;  // the packed protocol settings (the password lives there)
  uint32_t port;
  int64_t ping;
  int64_t ping_test_time;
  bool mux;
  bool uot;
  int domain_strategy;
};

class SubscriptionE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // Like the other end-to-end tests, these drive the quarl executable against native peers with
    // bounded waits: under the emulator they would measure the emulator.
    if (testutil::UnderEmulator()) GTEST_SKIP() << "end-to-end through quarl: native only";
    nginx_ = testutil::FindProgram("nginx");
    danted_ = testutil::FindProgram("danted");
    if (nginx_.empty()) GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";
    if (danted_.empty()) GTEST_SKIP() << "danted is not installed (scripts/setup installs it)";
    dir_ = file_.Dir();
    chmod(dir_.c_str(), 0755);  // nginx's workers run as another user when the test runs as root
    fs::create_directories(dir_ / "www");
    fs::create_directories(dir_ / "tmp");
    chmod((dir_ / "www").c_str(), 0755);
    MakeCertificates();
    StartNginx();
    StartDante();
  }

  void MakeCertificates() {
    const std::string d = dir_.string();
    ASSERT_TRUE(
        Shell("cd " + d +
              " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
              "-days 1 -keyout ca.key -out ca.pem -subj /CN=kivo-sub-ca -addext "
              "basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign "
              ">openssl.log 2>&1 && openssl req -newkey ec -pkeyopt "
              "ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr -subj "
              "/CN=sub-server >>openssl.log 2>&1 && printf "
              "'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' >server.ext && "
              "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
              "-days 1 -extfile server.ext -out server.pem >>openssl.log 2>&1 && openssl "
              "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -keyout "
              "self.key -out self.pem -subj /CN=self -addext subjectAltName=IP:127.0.0.1 "
              ">>openssl.log 2>&1"))
        << ReadFile(dir_ / "openssl.log");
  }

  void StartNginx() {
    port_ = testutil::FreePort();
    self_port_ = testutil::FreePort();
    const std::string d = dir_.string();
    std::ofstream conf(dir_ / "nginx.conf");
    conf << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log " << d
         << "/nginx.log;\nevents {}\nhttp {\n  access_log " << d << "/access.log;\n"
         << "  client_body_temp_path " << d << "/tmp;\n  proxy_temp_path " << d << "/tmp;\n"
         << "  fastcgi_temp_path " << d << "/tmp;\n  uwsgi_temp_path " << d << "/tmp;\n"
         << "  scgi_temp_path " << d << "/tmp;\n  default_type text/plain;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << " ssl;\n"
         << "    ssl_certificate " << d << "/server.pem;\n    ssl_certificate_key " << d
         << "/server.key;\n    root " << d << "/www;\n"
         << "    location = /html { default_type text/html; }\n"
         << "    location /sub { add_header subscription-userinfo "
            "\"upload=1; download=2; total=3; expire=4\" always; }\n"
         << "  }\n"
         << "  server {\n    listen 127.0.0.1:" << self_port_ << " ssl;\n"
         << "    ssl_certificate " << d << "/self.pem;\n    ssl_certificate_key " << d
         << "/self.key;\n    root " << d << "/www;\n  }\n}\n";
    conf.close();
    nginx_proc_ = std::make_unique<testutil::Process>(
        std::vector<std::string>{nginx_, "-c", d + "/nginx.conf", "-p", d}, dir_ / "nginx.out");
    ASSERT_TRUE(testutil::Eventually([this] {
      return testutil::TcpListening(port_) && testutil::TcpListening(self_port_);
    })) << ReadFile(dir_ / "nginx.out")
        << ReadFile(dir_ / "nginx.log");
  }

  void StartDante() {
    dante_port_ = testutil::FreePort();
    std::ofstream conf(dir_ / "danted.conf");
    conf << "logoutput: " << (dir_ / "danted.log").string() << "\n"
         << "internal: 127.0.0.1 port = " << dante_port_ << "\nexternal: 127.0.0.1\n"
         << "clientmethod: none\nsocksmethod: none\n";
    if (getuid() == 0) conf << "user.privileged: root\nuser.unprivileged: nobody\n";
    conf << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: connect disconnect\n}\n"
         << "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n"
         << "  log: connect disconnect\n}\n";
    conf.close();
    dante_proc_ = std::make_unique<testutil::Process>(
        std::vector<std::string>{danted_, "-f", (dir_ / "danted.conf").string(), "-p",
                                 (dir_ / "danted.pid").string()},
        dir_ / "danted.out");
    ASSERT_TRUE(testutil::Eventually([this] { return testutil::TcpListening(dante_port_); }))
        << ReadFile(dir_ / "danted.out");
  }

  std::string Url(const std::string& path, uint16_t port = 0) const {
    return "https://127.0.0.1:" + std::to_string(port ? port : port_) + path;
  }

  // quarl's configuration: the database, a subscription due at start, and a rule that sends the
  // subscription server's port through dante.
  // With `control`, also the control service on grpc.sock and the update settings as the user
  // interface writes them from its preferences.
  struct Control {
    int interval;
    bool periodic;
  };
  void WriteConfig(bool via_socks, std::optional<Control> control = std::nullopt) {
    const Control sub = control.value_or(Control{60, true});
    std::ofstream conf(dir_ / "quarl.json");
    conf << "{\n  \"log\": {\"logLevel\": \"DEBUG\", \"consoleWriter\": true},\n"
         << "  \"dbPath\": \"" << file_.Path() << "\",\n"
         << "  \"subscription\": {\"interval\": " << sub.interval
         << ", \"periodicUpdate\": " << (sub.periodic ? "true" : "false") << "},\n";
    if (control) {
      conf << "  \"grpc\": {\"address\": \"" << (dir_ / "grpc.sock").string() << "\"},\n"
           << "  \"grpcService\": {},\n";
    }
    conf << "  \"outbound\": {\"handlers\": [\n"
         << "    {\"outbound\": {\"tag\": \"direct\", \"protocol\": {\"@type\": "
            "\"type.googleapis.com/kivo.proxy.freedom.FreedomConfig\"}}},\n"
         << "    {\"outbound\": {\"tag\": \"socks\", \"address\": \"127.0.0.1\", \"port\": "
         << dante_port_
         << ", \"protocol\": {\"@type\": "
            "\"type.googleapis.com/kivo.proxy.socks.SocksClientConfig\"}}}\n"
         << "  ]}";
    if (via_socks) {
      conf << ",\n  \"router\": {\"rules\": [{\"ruleName\": \"subscription server\", "
              "\"dstCidrs\": [\"127.0.0.1/32\"], \"dstPortRanges\": [{\"from\": "
           << port_ << ", \"to\": " << port_ << "}], \"outboundTag\": \"socks\"}]}";
    }
    conf << "\n}\n";
  }

  // Runs quarl until the subscription's last_update changes from `before` (the attempt ended),
  // then stops it. The log is returned.
  std::string RunQuarlOnce(int64_t before, bool via_socks = false) {
    WriteConfig(via_socks);
    setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
    std::string log_path = (dir_ / "quarl.log").string();
    {
      testutil::Process quarl({QUARL_BINARY, "run", "--config", (dir_ / "quarl.json").string()},
                              log_path);
      unsetenv("SSL_CERT_FILE");
      EXPECT_TRUE(quarl.Ok());
      // The attempt is over once last_update moved and the update logged its end (either way).
      bool ended = testutil::Eventually(
          [&] {
            std::string log = ReadFile(log_path);
            return LastUpdate() != before &&
                   (log.find(" done id=1 ") != std::string::npos ||
                    log.find("update subscription failed") != std::string::npos);
          },
          30000ms);
      EXPECT_TRUE(ended) << ReadFile(log_path);
    }
    return ReadFile(log_path);
  }

  int64_t LastUpdate() {
    try {
      SQLite::Database db(file_.Path(), SQLite::OPEN_READONLY, 5000);
      return db.execAndGet("SELECT last_update FROM subscriptions WHERE id = 1").getInt64();
    } catch (const std::exception&) {
      return -1;
    }
  }

  // A node as the importer stores it, with the user's choices and test results set.
  void Store(int64_t id, const std::string& link, bool choices) {
    auto decoded = util::Decode(link, {});
    ASSERT_TRUE(decoded && decoded->Configs.size() == 1);
    kivo::outbound::HandlerConfig hc;
    *hc.mutable_outbound() = decoded->Configs[0];
    if (choices) {
      hc.mutable_outbound()->set_enable_mux(true);
      hc.mutable_outbound()->set_uot(true);
      hc.mutable_outbound()->set_domain_strategy(static_cast<kivo::outbound::DomainStrategy>(2));
    }
    quarlsqlite::OutboundHandler row;
    row.ID = id;
    row.SubId = 1;
    row.Config = hc.SerializeAsString();
    row.Ping = 100 + id;
    row.PingTestTime = 1700000000 + id;
    row.Selected = id == 10;
    file_.AddHandler(row);
  }

  std::map<std::string, Node> Nodes() {
    std::map<std::string, Node> out;
    SQLite::Database db(file_.Path(), SQLite::OPEN_READONLY, 5000);
    SQLite::Statement q(db, "SELECT id, config, ping, ping_test_time FROM outbound_handlers");
    while (q.executeStep()) {
      kivo::outbound::HandlerConfig hc;
      EXPECT_TRUE(hc.ParseFromString(q.getColumn(1).getString()));
      const auto& o = hc.outbound();
      out[o.tag()] = {q.getColumn(0).getInt64(),
                      o.tag(),
                      o.protocol().value(),
                      o.ports_size() ? o.ports(0).from() : o.port(),
                      q.getColumn(2).getInt64(),
                      q.getColumn(3).getInt64(),
                      o.enable_mux(),
                      o.uot(),
                      static_cast<int>(o.domain_strategy())};
    }
    return out;
  }

  quarlsqlite::Subscription Sub() {
    SQLite::Database db(file_.Path(), SQLite::OPEN_READONLY, 5000);
    SQLite::Statement q(db, std::string("SELECT ") + quarlsqlite::kSubscriptionColumns +
                                " FROM subscriptions WHERE id = 1");
    EXPECT_TRUE(q.executeStep());
    return quarlsqlite::ReadSubscription(q);
  }

  UiDatabaseFile file_;
  fs::path dir_;
  std::string nginx_, danted_;
  uint16_t port_ = 0, self_port_ = 0, dante_port_ = 0;
  std::unique_ptr<testutil::Process> nginx_proc_, dante_proc_;
};

TEST_F(SubscriptionE2e, AnUpdateThroughDanteRewritesTheNodesInPlace) {
  file_.AddSubscription(
      {.ID = 1, .Name = "provider", .Link = Url("/sub?token=s3cret"), .Description = "old"});
  Store(10, Trojan("same", "p1"), true);
  Store(11, Trojan("newpass", "old-password"), false);
  Store(12, Trojan("newport", "p3"), false);
  Store(13, Trojan("gone", "p4"), false);
  const auto before = Nodes();
  WriteFile(dir_ / "www" / "sub", Trojan("same", "p1") + "\n" + Trojan("newpass", "new-password") +
                                      "\n" + Trojan("newport", "p3", 8443) + "\n" +
                                      Trojan("fresh1", "f1") + "\n" + Trojan("fresh2", "f2") +
                                      "\n");

  std::string log = RunQuarlOnce(0, /*via_socks=*/true);
  auto after = Nodes();
  ASSERT_EQ(after.size(), 5u) << log;
  // Unchanged: the row, its test results and the user's choices.
  EXPECT_EQ(after["same"].id, 10);
  EXPECT_EQ(after["same"].ping, 110);
  EXPECT_EQ(after["same"].ping_test_time, 1700000010);
  EXPECT_TRUE(after["same"].mux);
  EXPECT_TRUE(after["same"].uot);
  EXPECT_EQ(after["same"].domain_strategy, 2);
  // A changed password: rewritten in place.
  EXPECT_EQ(after["newpass"].id, 11);
  EXPECT_EQ(after["newpass"].ping, 111);
  EXPECT_NE(after["newpass"].settings, before.at("newpass").settings);
  // A changed port: a new row.
  EXPECT_NE(after["newport"].id, 12);
  EXPECT_EQ(after["newport"].port, 8443u);
  EXPECT_FALSE(after.count("gone"));
  // Two new nodes: consecutive ids.
  EXPECT_EQ(after["fresh1"].id, after["newport"].id + 1);
  EXPECT_EQ(after["fresh2"].id, after["newport"].id + 2);

  auto sub = Sub();
  EXPECT_EQ(sub.Description, "upload=1; download=2; total=3; expire=4");
  EXPECT_NE(sub.LastSuccessUpdate, 0);
  // The download went through dante, and the token never reached quarl's log.
  std::string dante_log = ReadFile(dir_ / "danted.log");
  EXPECT_THAT(dante_log, ::testing::HasSubstr("127.0.0.1." + std::to_string(port_))) << dante_log;
  EXPECT_THAT(ReadFile(dir_ / "access.log"), ::testing::HasSubstr("flag=kivo&token=s3cret"));
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << "the link's token is logged";
}

TEST_F(SubscriptionE2e, BadAnswersLeaveEveryRowAsItWas) {
  WriteFile(dir_ / "www" / "html", "<html><body>Welcome</body></html>\n");
  WriteFile(dir_ / "www" / "empty", "");
  WriteFile(dir_ / "www" / "good", Trojan("x", "y") + "\n");
  struct Case {
    const char* name;
    std::string link;
    const char* want_log;
  } cases[] = {
      {"404 page", Url("/missing"), "bad status: 404"},
      {"200 HTML page", Url("/html"), "failed to decode subscription"},
      {"empty body", Url("/empty"), "subscription has no nodes"},
      {"self-signed server", Url("/good", self_port_), "certificate verify failed"},
  };
  file_.AddSubscription({.ID = 1,
                         .Name = "provider",
                         .Link = Url("/missing"),
                         .LastUpdate = 0,
                         .LastSuccessUpdate = 7,
                         .Description = "old"});
  Store(10, Trojan("a", "p1"), true);
  Store(11, Trojan("b", "p2"), false);
  const auto before = Nodes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SQLite::Database db(file_.Path(), SQLite::OPEN_READWRITE, 5000);
      SQLite::Statement up(db, "UPDATE subscriptions SET link = ?, last_update = 0");
      up.bind(1, c.link);
      up.exec();
    }
    std::string log = RunQuarlOnce(0);
    EXPECT_THAT(log, ::testing::HasSubstr(c.want_log));
    auto after = Nodes();
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [tag, n] : before) {
      EXPECT_EQ(after[tag].id, n.id);
      EXPECT_EQ(after[tag].settings, n.settings);
      EXPECT_EQ(after[tag].ping, n.ping);
      EXPECT_EQ(after[tag].mux, n.mux);
    }
    auto sub = Sub();
    EXPECT_EQ(sub.LastSuccessUpdate, 7);
    EXPECT_EQ(sub.Description, "old");
    EXPECT_NE(sub.LastUpdate, 0) << "the attempt is recorded";
  }
}

// The update settings as the settings page sends them to a running core: the interval and the
// switch reach the core's schedule at once, so a change that makes the subscription due downloads
// it now, and a core whose updates are off downloads nothing whatever the interval. Each download
// is counted in nginx's access log.
TEST_F(SubscriptionE2e, TheControlServiceDrivesTheRunningSchedule) {
  const int64_t ten_minutes_ago = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count() -
                                  10 * 60 * 1000;
  file_.AddSubscription({.ID = 1,
                         .Name = "provider",
                         .Link = Url("/sub"),
                         .LastUpdate = ten_minutes_ago,
                         .LastSuccessUpdate = ten_minutes_ago,
                         .Description = "old"});
  WriteFile(dir_ / "www" / "sub", Trojan("fresh", "f1") + "\n");
  // Off, with 300 minutes: nothing is due at start.
  WriteConfig(false, Control{300, false});
  setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
  const std::string log_path = (dir_ / "quarl.log").string();
  testutil::Process quarl({QUARL_BINARY, "run", "--config", (dir_ / "quarl.json").string()},
                          log_path);
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(quarl.Ok());
  namespace pb = kivo::grpcservice;
  auto channel = grpc::CreateChannel("unix:" + (dir_ / "grpc.sock").string(),
                                     grpc::InsecureChannelCredentials());
  auto stub = pb::GrpcService::NewStub(channel);
  auto ctx = [] {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    return c;
  };
  auto interval = [&](int32_t minutes) {
    pb::SetSubscriptionIntervalRequest r;
    r.set_interval(minutes);
    pb::SetSubscriptionIntervalResponse out;
    return stub->SetSubscriptionInterval(ctx().get(), r, &out);
  };
  auto automatic = [&](bool on) {
    pb::SetAutoSubscriptionUpdateRequest r;
    r.set_enable(on);
    pb::Receipt out;
    return stub->SetAutoSubscriptionUpdate(ctx().get(), r, &out);
  };
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  auto downloads = [&] { return count(ReadFile(dir_ / "access.log"), "GET /sub"); };
  // The `n`th update has ended (its row written), so the next step starts from a settled row.
  auto updated = [&](size_t n) {
    return testutil::Eventually(
        [&] {
          return LastUpdate() != ten_minutes_ago && count(ReadFile(log_path), " done id=1 ") >= n;
        },
        30000ms);
  };
  ASSERT_TRUE(testutil::Eventually([&] { return fs::exists(dir_ / "grpc.sock"); }, 20000ms))
      << ReadFile(log_path);
  // The socket's file appears when it is bound, a moment before it listens: a call in between
  // is refused.
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)))
      << ReadFile(log_path);

  // A period that is not positive is refused with the core's own text and changes nothing.
  grpc::Status refused = interval(0);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(refused.error_message(), "update interval must be positive");

  // Updates off: 5 minutes makes the subscription due, yet nothing is downloaded.
  ASSERT_TRUE(interval(5).ok());
  EXPECT_THAT(ReadFile(log_path), ::testing::HasSubstr("300s"));
  EXPECT_EQ(LastUpdate(), ten_minutes_ago);

  // Switched on: the due subscription is downloaded at once.
  ASSERT_TRUE(automatic(true).ok());
  ASSERT_TRUE(updated(1)) << ReadFile(log_path);
  EXPECT_EQ(downloads(), 1u) << ReadFile(dir_ / "access.log");
  EXPECT_EQ(Nodes().count("fresh"), 1u);

  // Running, the subscription made ten minutes old again behind the core's back: only a change of
  // the interval makes the core look at it again.
  {
    SQLite::Database db(file_.Path(), SQLite::OPEN_READWRITE, 5000);
    SQLite::Statement up(db, "UPDATE subscriptions SET last_update = ?");
    up.bind(1, ten_minutes_ago);
    up.exec();
  }
  ASSERT_TRUE(interval(5).ok());
  ASSERT_TRUE(updated(2)) << ReadFile(log_path);
  EXPECT_EQ(downloads(), 2u) << ReadFile(dir_ / "access.log");

  // Switched off again: the schedule ends, and the next due interval downloads nothing; switched
  // on, the core downloads it: one more, not two.
  ASSERT_TRUE(automatic(false).ok());
  {
    SQLite::Database db(file_.Path(), SQLite::OPEN_READWRITE, 5000);
    SQLite::Statement up(db, "UPDATE subscriptions SET last_update = ?");
    up.bind(1, ten_minutes_ago);
    up.exec();
  }
  ASSERT_TRUE(interval(5).ok());
  EXPECT_EQ(LastUpdate(), ten_minutes_ago);
  ASSERT_TRUE(automatic(true).ok());
  ASSERT_TRUE(updated(3)) << ReadFile(log_path);
  EXPECT_EQ(downloads(), 3u) << ReadFile(dir_ / "access.log");
  // The schedule was looked at once per switch-on and once per interval change while on: an
  // interval sent while off started nothing, not even a check that found nothing due.
  const std::string log = ReadFile(log_path);
  EXPECT_EQ(count(log, "periodic update next_update="), 3u) << log;
  EXPECT_EQ(count(log, "subscription manager close"), 1u) << log;
}

}  // namespace
}  // namespace quarl
