// Full handshakes per second against a TLS 1.3 server on BoringSSL's libssl (a program of its own,
// serving one connection at a time on loopback): our TLS 1.3 client with an encrypted hello, the
// same client without it, and libssl's client without it, interleaved in one run so that they
// share the machine's state. The counters give each rate and the two ratios of ECH to the others.
// Figures only: nothing here fails on timing.

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/buf/socket_conn.h"
#include "common/testutil/ports.h"
#include "common/testutil/process.h"
#include "common/testutil/testutil.h"
#include "transport/security/tls/config.h"
#include "transport/security/tls/conn.h"
#include "transport/security/tls/test_certs.h"
#include "transport/security/tls13/conn.h"

namespace quarl::tls {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pb = kivo::transport::security::tls;
using asio::ip::tcp;

#ifdef KIVO_BSSL_ECH_SERVER
constexpr const char* kServer = KIVO_BSSL_ECH_SERVER;
#else
constexpr const char* kServer = "";
#endif

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes two digits at a time, so "fe0d" gives the bytes 0xfe and 0x0d; an odd last digit is
// dropped, and std::stoi throws on a pair it cannot read.
std::vector<uint8_t> FromHex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

asio::awaitable<std::shared_ptr<buf::Conn>> DialTcp(uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  // as_tuple makes the wait hand back the error code, which is then thrown with its message alone.
  auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) throw std::runtime_error(ec.message());
  co_return std::shared_ptr<buf::Conn>(std::make_shared<buf::TcpConn>(std::move(s)));
}

void BM_ECHHandshakes(benchmark::State& state) {
  if (std::string_view(kServer).empty()) {
    state.SkipWithError("android-libboringssl-dev is needed");
    return;
  }
  // The process id keeps the files of runs going on at the same time apart.
  fs::path dir = fs::temp_directory_path() / ("ech-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // One root signs both server certificates, so trusting it alone is enough to verify either name.
  testing::TestCert ca = testing::MakeCert({.name = "ECH Bench Root", .ca = true});
  testing::TestCert pub = testing::MakeCert({.name = "public.test"}, &ca);
  testing::TestCert inner = testing::MakeCert({.name = "secret.test"}, &ca);
  std::ofstream(dir / "public.pem") << pub.cert_pem;
  std::ofstream(dir / "public.key") << pub.key_pem;
  std::ofstream(dir / "inner.pem") << inner.cert_pem;
  std::ofstream(dir / "inner.key") << inner.key_pem;
  uint16_t port = testutil::FreePort();
  testutil::Process server(
      {kServer, std::to_string(port), (dir / "public.pem").string(), (dir / "public.key").string(),
       (dir / "inner.pem").string(), (dir / "inner.key").string(), "gen:public.test"},
      dir / "server.log");
  if (!testutil::Eventually([port] { return testutil::TcpListening(port); })) {
    state.SkipWithError("the server did not start");
    return;
  }
  // The server prints its configuration list as hex on a "config " line of its log; the ECH client
  // below is given that list.
  std::string log = ReadFile(dir / "server.log");
  size_t at = log.find("config ");
  // 7 is the length of "config ". With the line "config 0045" at offset 0, the newline is at 11
  // and 11 - 0 - 7 = 4 digits are taken.
  std::vector<uint8_t> list = FromHex(log.substr(at + 7, log.find('\n', at) - at - 7));

  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca.x509);
  auto plain = std::make_shared<tls13::ClientConfig>();
  plain->server_name = "secret.test";
  // The shared pointer takes over the store and frees it through X509StoreFree, so there is no
  // separate free here.
  plain->roots = std::shared_ptr<X509_STORE>(store, tls13::X509StoreFree());
  // Copied from plain, so the two configurations of our client share the name and the root store
  // and differ only in the ECH list.
  auto ech = std::make_shared<tls13::ClientConfig>(*plain);
  ech->ech_config_list = list;
  pb::TlsConfig settings;
  // With the system roots off and the bench root added, libssl's client verifies against the same
  // single root as ours.
  settings.set_disable_system_root(true);
  settings.add_root_cas(ca.cert_pem);
  settings.set_server_name("secret.test");
  // Built once before the loop, so the cost of making the configuration stays out of the timed
  // part.
  auto libssl = GetTLSConfig(&settings);
  if (!libssl) {
    state.SkipWithError(libssl.error().Message().c_str());
    return;
  }

  testutil::IoThread io(1);
  using Clock = std::chrono::steady_clock;
  Clock::duration spent[3] = {};
  auto ours = [&](std::shared_ptr<const tls13::ClientConfig> cfg, bool want_ech) {
    return io.Run([&, cfg]() -> asio::awaitable<void> {
      // Each call opens a new connection, so the TCP connect and the close are part of the
      // measured time for all three clients.
      auto raw = co_await DialTcp(port);
      auto c = tls13::Conn::Client(raw, cfg);
      if (Error e = co_await c->Handshake()) throw std::runtime_error(e.Message());
      // Checks that the handshake ran in the mode being timed; otherwise a run without ECH could
      // be counted in the ECH figure.
      if (c->HandshakeState().ECHAccepted() != want_ech) throw std::runtime_error("ech state");
      c->Close();
    });
  };
  for (auto _ : state) {
    // Four clock readings cut an iteration into three adjoining intervals: our client with ECH,
    // our client without it, then libssl's.
    auto t0 = Clock::now();
    ours(ech, true);
    auto t1 = Clock::now();
    ours(plain, false);
    auto t2 = Clock::now();
    io.Run([&]() -> asio::awaitable<void> {
      auto raw = co_await DialTcp(port);
      // Conn without a namespace is quarl::tls::Conn, libssl's client, not the tls13::Conn used
      // above.
      auto c = Conn::Client(raw, *libssl);
      if (Error e = co_await c->Handshake()) throw std::runtime_error(e.Message());
      c->Close();
    });
    auto t3 = Clock::now();
    // The index order set here (ECH, ours plain, libssl plain) is the one the rate calls below
    // rely on.
    spent[0] += t1 - t0;
    spent[1] += t2 - t1;
    spent[2] += t3 - t2;
  }
  auto rate = [&](int i) {
    // Each client does one handshake per iteration, so 300 iterations with 1.5 s spent give 200
    // per second. The iteration count cancels out in the ratios: ech_vs_ours_plain is spent[1] /
    // spent[0], and a value below 1 means ECH is slower.
    return double(state.iterations()) / std::chrono::duration<double>(spent[i]).count();
  };
  state.counters["ech_hs_per_s"] = rate(0);
  state.counters["ours_plain_hs_per_s"] = rate(1);
  state.counters["libssl_plain_hs_per_s"] = rate(2);
  state.counters["ech_vs_ours_plain"] = rate(0) / rate(1);
  state.counters["ech_vs_libssl"] = rate(0) / rate(2);
  fs::remove_all(dir);
}
// Wall time is used because part of each handshake is done in the server's process, which this
// process's CPU time would miss. The time the library reports per iteration covers all three
// handshakes; the counters split it.
BENCHMARK(BM_ECHHandshakes)->UseRealTime()->MinTime(3.0);

}  // namespace
}  // namespace quarl::tls
