/*
 * Checks the path from configuration text to an installed controller. Tables cover the normalisers
 * and the client and server rules, which are pure functions. The installer tests use a fake host
 * that keeps the controller it receives, so its concrete type and sizes can be inspected. The last
 * test sets environment variables and captures standard output, both of which are process-wide, so
 * each case restores them before its checks.
 */
#include "hysteria/core/cc/cc.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "hysteria/core/bbr/bbr.h"
#include "hysteria/core/brutal/brutal.h"

namespace quarl::cc {
namespace {

// Empty text selects the default, case is ignored, and a refusal repeats the input in its original
// case with inner quotes escaped.
TEST(CongestionChoiceTest, Normalisers) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused with `error`
    const char* error;
  } types[] = {{"", "bbr", nullptr},
               {"BBR", "bbr", nullptr},
               {"Reno", "reno", nullptr},
               {"cubic", nullptr, "unsupported congestion type \"cubic\""},
               {"Cu\"bic", nullptr, "unsupported congestion type \"Cu\\\"bic\""}},
    profiles[] = {{"", "standard", nullptr},
                  {"Conservative", "conservative", nullptr},
                  {"AGGRESSIVE", "aggressive", nullptr},
                  {"fast", nullptr, "unsupported BBR profile \"fast\""},
                  {"Fast", nullptr, "unsupported BBR profile \"Fast\""}};
  for (const Case& c : types) {
    auto r = NormalizeType(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  for (const Case& c : profiles) {
    auto r = ParseProfile(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

// Each row runs one side's rule. The rows with a zero rate matter most, because zero means
// something different for the client's own limit, the server's own limit and the peer's
// announcement.
TEST(CongestionChoiceTest, ClientAndServerRules) {
  using K = Choice::Kind;
  struct Case {
    const char* name;
    bool client;
    const char* type;
    // Passed as server_auto_rx for client rows and as ignore_client_bandwidth for server rows; in
    // both it rules Brutal out.
    bool auto_or_ignore;
    // The peer's announced receive rate and this side's own send limit, in bytes per second.
    uint64_t rx, max_tx;
    K kind;
    uint64_t tx;
  } cases[] = {
      {"client without MaxTx", true, "bbr", false, 100'000'000, 0, K::kBbr, 0},
      {"client MaxTx, server announces none", true, "bbr", false, 0, 5'000'000, K::kBrutal,
       5'000'000},
      {"client MaxTx below rx", true, "bbr", false, 9'000'000, 5'000'000, K::kBrutal, 5'000'000},
      {"client MaxTx above rx", true, "bbr", false, 2'000'000, 5'000'000, K::kBrutal, 2'000'000},
      {"client, server auto rx", true, "bbr", true, 2'000'000, 5'000'000, K::kBbr, 0},
      {"client reno never BBR", true, "reno", false, 100, 0, K::kKeepDefault, 0},
      {"client reno still Brutal", true, "reno", false, 0, 7, K::kBrutal, 7},
      {"server without MaxTx", false, "bbr", false, 2'000'000, 0, K::kBrutal, 2'000'000},
      {"server MaxTx below rx", false, "bbr", false, 2'000'000, 1'000'000, K::kBrutal, 1'000'000},
      {"server, client announces none", false, "bbr", false, 0, 1'000'000, K::kBbr, 0},
      {"server ignores client bandwidth", false, "bbr", true, 2'000'000, 0, K::kBbr, 0},
      {"server reno", false, "reno", true, 2'000'000, 0, K::kKeepDefault, 0},
  };
  for (const Case& c : cases) {
    Choice got = c.client ? ChooseClient(c.type, c.auto_or_ignore, c.rx, c.max_tx)
                          : ChooseServer(c.type, c.auto_or_ignore, c.rx, c.max_tx);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.tx, c.tx) << c.name;
  }
}

// Stands in for a live connection: it owns the last controller installed and counts installations,
// but does not supply RTT statistics to it.
class FakeHost final : public ControllerHost {
 public:
  void ReplaceCongestionController(std::unique_ptr<congestion::Controller> c) override {
    installed = std::move(c);
    ++installs;
  }
  bool RemoteIsUdp() const override { return udp; }
  congestion::ByteCount InitialPacketSize() const override { return initial; }

  std::unique_ptr<congestion::Controller> installed;
  // Lets a test tell that nothing was installed, as kKeepDefault requires.
  int installs = 0;
  bool udp = true;
  congestion::ByteCount initial = 0;
};

// First checks how the packet size scales the BBR windows, then applies three choices in turn to
// one host.
TEST(CongestionChoiceTest, InstallersSizeTheController) {
  struct Case {
    bool udp;
    congestion::ByteCount initial;
    congestion::ByteCount size;
  } cases[] = {{true, 0, 1280}, {false, 0, 1200}, {true, 1250, 1250}, {true, 1400, 1280}};
  // The last two rows show that a configured size of 1250 lowers the UDP default of 1280, while
  // 1400 does not raise it.
  for (const Case& c : cases) {
    FakeHost host;
    host.udp = c.udp;
    host.initial = c.initial;
    UseBBR(host, "standard");
    // The cast yields null for another controller type, so the assertion below checks which
    // controller was installed as well as guarding the accesses.
    auto* b = dynamic_cast<bbr::BbrSender*>(host.installed.get());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->InitialCongestionWindow(), 32 * c.size);
    EXPECT_EQ(b->MaxCongestionWindow(), 20000 * c.size);
    EXPECT_EQ(b->MinCongestionWindow(), 4 * c.size);
  }
  FakeHost host;
  // A client limit of 0 yields no rate and "reno" keeps the default, so the host must not be
  // called.
  Apply(host, ChooseClient("reno", false, 100, 0), "standard", false);
  EXPECT_EQ(host.installs, 0);
  Apply(host, ChooseClient("bbr", false, 0, 5'000'000), "standard", false);
  auto* brutal = dynamic_cast<brutal::BrutalSender*>(host.installed.get());
  ASSERT_NE(brutal, nullptr);
  // No congestion event has been reported, so the acknowledgement rate is still 1 and the pacing
  // rate equals the chosen rate.
  EXPECT_EQ(brutal->PacingRate(), 5'000'000);
  // Installing BBR destroys the Brutal sender held by the host, so the brutal pointer must not be
  // used after this call.
  Apply(host, ChooseServer("bbr", true, 0, 0), "conservative", false);
  auto* b = dynamic_cast<bbr::BbrSender*>(host.installed.get());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Profile(), "conservative");
}

// The installers' controllers read their debug switch from the environment when they are made,
// and write their lines to standard output with the wall-clock time.
TEST(CongestionChoiceTest, DebugSwitchesFromTheEnvironment) {
  struct Case {
    const char* variable;
    const char* value;
    // Selects the installer, which has to be the one that reads the row's variable.
    bool bbr;
    const char* line;  // nullptr: nothing printed
  } cases[] = {
      {"HYSTERIA_BRUTAL_DEBUG", "true", false, "[BrutalSender] [] SetMaxDatagramSize: 1452"},
      {"HYSTERIA_BRUTAL_DEBUG", "yes", false, nullptr},
      {"HYSTERIA_BBR_DEBUG", "1", true, "[BBRSender] [] Profile: conservative"},
      {"HYSTERIA_BBR_DEBUG", "0", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.variable << "=" << c.value);
    // Must come before the installer runs, since the switch is read while the controller is being
    // made.
    setenv(c.variable, c.value, 1);
    FakeHost host;
    ::testing::internal::CaptureStdout();
    if (c.bbr) {
      UseBBR(host, "conservative");
    } else {
      UseBrutal(host, 1'000'000, false);
      // Brutal prints nothing on construction, so a call that logs is needed; the BBR rows expect
      // their line from construction alone.
      host.installed->SetMaxDatagramSize(1452);
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    // Cleared before the checks, so that neither the continue nor a failed assertion leaves the
    // variable set for later cases.
    unsetenv(c.variable);
    if (c.line == nullptr) {
      EXPECT_EQ(out, "");
      continue;
    }
    // "[Name] [HH:MM:SS] message": the time is taken out before comparing.
    std::string first = out.substr(0, out.find('\n'));
    // Index of the first time character: for "[BrutalSender] [" the separator is at 13, so the
    // time starts at 16. If the separator is absent, npos + 3 wraps to 2 and the next assertion
    // decides.
    size_t open = first.find("] [") + 3;
    // Guards the fixed-width accesses below: eight characters of time have to be followed by a
    // closing bracket.
    ASSERT_TRUE(first.size() > open + 8 && first[open + 8] == ']') << first;
    std::string time = first.substr(open, 8);
    EXPECT_TRUE(std::isdigit(time[0]) && std::isdigit(time[1]) && time[2] == ':' &&
                std::isdigit(time[3]) && std::isdigit(time[4]) && time[5] == ':' &&
                std::isdigit(time[6]) && std::isdigit(time[7]))
        << time;
    // Removing the eight time characters leaves "[]", which is how the expected lines are written.
    EXPECT_EQ(first.erase(open, 8), c.line);
  }
}

}  // namespace
}  // namespace quarl::cc
