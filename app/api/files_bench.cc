// One file of 1 GiB from one API server to another over loopback, as the desktop moves it: the
// receiving side's temporary inbound, the sending side's outbound from a link, the events of both
// calls; through Hysteria 2 (QUIC and TLS), through Hysteria 2 in realm mode (registered at the
// rendezvous double, reached by its share URL over a punched socket) and, for the cost of the
// security, through SOCKS. Beside
// them, scp (OpenSSH) of the same file to an sshd on loopback, started here, in the
// same run. Both copies are checked by their SHA-256. Prints throughput of each and their ratio.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/api/api.h"
#include "app/api/testing/loopback_stun.h"
#include "app/util/inbound_to_outbound.h"
#include "app/util/uri/uri.h"
#include "common/protocol/tls/cert/cert.h"
#include "common/serial/serial.h"
#include "common/task/task.h"
#include "common/testutil/ports.h"
#include "common/testutil/process.h"
#include "hysteria/extras/realm/rendezvous_double.h"
#include "kivo/api/api.grpc.pb.h"
#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "kivo/proxy/socks/socks.pb.h"

namespace {

namespace pb = kivo::api;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr uint64_t kSize = uint64_t{1} << 30;

std::string Sha256Of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 20);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char out[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

void MakeFile(const fs::path& p) {
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 rng(42);
  std::vector<uint64_t> block(1 << 17);
  for (uint64_t done = 0; done < kSize; done += block.size() * 8) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * 8));
  }
}

int Run(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Side {
  Side(const std::string& cert_pem, const std::string& key_pem) : core(2) {
    core.Start();
    pb::ApiServerConfig config;
    config.set_listen_addr("127.0.0.1:0");
    config.set_client_cert(cert_pem);
    api = std::move(*quarl::api::StartApiServer(config, {quarl::api::WithCore(&core)}));
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = api->CertificatePem();
    o.pem_private_key = key_pem;
    o.pem_cert_chain = cert_pem;
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("quarlapi");
    stub = pb::Api::NewStub(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(api->Port()),
                                                      grpc::SslCredentials(o), args));
  }
  ~Side() {
    api->Stop();
    core.Shutdown();
  }
  quarl::task::CoreContext core;
  std::unique_ptr<quarl::api::Api> api;
  std::unique_ptr<pb::Api::Stub> stub;
};

// A receiving inbound on a free port and the link a sender reaches it with (empty: the share URL
// the receive call gives).
struct Route {
  kivo::inbound::ProxyInboundConfig inbound;
  std::string link;
};

Route SocksRoute() {
  Route r;
  const uint16_t port = quarl::testutil::FreePort();
  r.inbound.set_address("127.0.0.1");
  r.inbound.set_port(port);
  *r.inbound.mutable_protocol() = quarl::serial::PackAny(kivo::proxy::socks::SocksServerConfig());
  r.link = "socks5://127.0.0.1:" + std::to_string(port) + "#bench";
  return r;
}

// QUIC with TLS: the secured form of the same transfer.
Route HysteriaRoute() {
  Route r;
  r.inbound.set_address("127.0.0.1");
  r.inbound.add_ports(quarl::testutil::FreePort());
  auto* u = r.inbound.add_users();
  u->set_id("me");
  u->set_secret("bench-password");
  auto now = std::chrono::system_clock::now();
  auto c = quarl::cert::Generate(nullptr,
                                 {quarl::cert::NotBefore(now - 1h), quarl::cert::NotAfter(now + 1h),
                                  quarl::cert::DNSNames({"localhost"})});
  auto [cert, key] = c->ToPEM();
  kivo::proxy::hysteria::Hysteria2ServerConfig hy;
  *hy.add_users() = *u;
  auto* t = hy.mutable_tls_config()->add_certificates();
  t->set_certificate(cert);
  t->set_key(key);
  *r.inbound.mutable_protocol() = quarl::serial::PackAny(hy);
  auto configs = quarl::util::InboundConfigToOutboundConfig("FileTransfer", r.inbound, "127.0.0.1");
  if (configs && !configs->empty()) {
    if (auto url = quarl::uri::ToUrl(configs->front())) r.link = *url;
  }
  return r;
}

// The Hysteria 2 route in realm mode, registered at `rendezvous` with `stun` as its STUN server.
Route RealmRoute(const quarl::realm::testing::RendezvousDouble& rendezvous,
                 const quarl::api::LoopbackStun& stun) {
  Route r = HysteriaRoute();
  r.link.clear();
  kivo::proxy::hysteria::Hysteria2ServerConfig hy;
  r.inbound.protocol().UnpackTo(&hy);
  auto* realm = hy.mutable_realm();
  realm->set_realm_addr("realm+http://bench-token@127.0.0.1:" + std::to_string(rendezvous.Port()) +
                        "/bench");
  realm->add_stun_servers("127.0.0.1:" + std::to_string(stun.Port()));
  realm->set_ip_mode("v4");
  realm->set_local_port(r.inbound.ports(0));
  *r.inbound.mutable_protocol() = quarl::serial::PackAny(hy);
  return r;
}

// Seconds for the API servers' transfer; 0 when it failed.
double KivoSeconds(const Route& route, const fs::path& file, const fs::path& save) {
  auto now = std::chrono::system_clock::now();
  auto c = quarl::cert::Generate(
      nullptr, {quarl::cert::NotBefore(now - 1h), quarl::cert::NotAfter(now + 1h)});
  auto [cert, key] = c->ToPEM();
  Side receiving(cert, key), sending(cert, key);
  const auto& in = route.inbound;

  grpc::ClientContext rctx;
  pb::StartFileReceiveRequest rreq;
  rreq.set_save_dir(save.string());
  *rreq.mutable_inbound() = in;
  auto reader = receiving.stub->StartFileReceive(&rctx, rreq);
  pb::FileTransferEvent e;
  while (reader->Read(&e) && e.state() != pb::FileTransferEvent::STATE_WAITING) {
  }
  const auto start = std::chrono::steady_clock::now();
  grpc::ClientContext sctx;
  pb::StartFileSendRequest sreq;
  sreq.set_realm_url(route.link.empty() ? e.share_url() : route.link);
  sreq.set_file_path(file.string());
  auto sender = sending.stub->StartFileSend(&sctx, sreq);
  pb::FileTransferEvent s;
  while (sender->Read(&s)) {
  }
  sender->Finish();
  bool stored = false;
  while (reader->Read(&e)) {
    if (e.state() == pb::FileTransferEvent::STATE_COMPLETED ||
        e.state() == pb::FileTransferEvent::STATE_FAILED) {
      stored = e.state() == pb::FileTransferEvent::STATE_COMPLETED;
      break;
    }
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rctx.TryCancel();
  while (reader->Read(&e)) {
  }
  reader->Finish();
  return stored ? secs : 0;
}

// Seconds for scp to an sshd of its own on loopback; 0 when it could not run.
double ScpSeconds(const fs::path& dir, const fs::path& file, const fs::path& dest) {
  if (access("/usr/sbin/sshd", X_OK) != 0 || access("/usr/bin/scp", X_OK) != 0) return 0;
  const fs::path host = dir / "host_key", user = dir / "user_key", conf = dir / "sshd_config";
  Run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host.string()});
  Run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", user.string()});
  fs::copy_file(user.string() + ".pub", dir / "authorized_keys");
  const uint16_t port = quarl::testutil::FreePort();
  std::ofstream(conf)
      << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << host.string()
      << "\nAuthorizedKeysFile " << (dir / "authorized_keys").string()
      << "\nPermitRootLogin yes\nStrictModes no\nUsePAM no\nPidFile none\n"
      << "Sub"
         "system sftp /usr/lib/openssh/sftp-server\n";  // sshd's keyword, written in two
  pid_t sshd = ::fork();
  if (sshd == 0) {
    ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", conf.c_str(), nullptr);
    ::_exit(127);
  }
  const bool up = [&] {
    for (int i = 0; i < 5000; ++i) {
      if (quarl::testutil::TcpListening(port)) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }();
  double secs = 0;
  if (up) {
    const char* user_name = getenv("USER") ? getenv("USER") : "root";
    const auto start = std::chrono::steady_clock::now();
    int rc = Run({"/usr/bin/scp", "-q", "-i", user.string(), "-P", std::to_string(port), "-o",
                  "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                  "BatchMode=yes", file.string(),
                  std::string(user_name) + "@127.0.0.1:" + dest.string()});
    if (rc == 0) {
      secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  quarl::testutil::StopChild(sshd);
  return secs;
}

void BM_FileTransferBesideScp(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("kvft_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "out");
  const fs::path file = dir / "out" / "one.gib";
  MakeFile(file);
  const std::string want = Sha256Of(file);
  quarl::realm::testing::RendezvousDouble rendezvous;
  const std::string why = rendezvous.Start(KIVO_REALM_RENDEZVOUS, "bench-token");
  quarl::api::LoopbackStun stun;
  double plain = 0, secured = 0, realm = 0, scp = 0;
  for (auto _ : state) {
    plain = KivoSeconds(SocksRoute(), file, dir / "plain");
    secured = KivoSeconds(HysteriaRoute(), file, dir / "secured");
    if (why.empty() && stun.Port() != 0)
      realm = KivoSeconds(RealmRoute(rendezvous, stun), file, dir / "realm");
    scp = ScpSeconds(dir, file, dir / "scp.gib");
  }
  const double mib = double(kSize) / (1 << 20);
  auto line = [&](const char* what, double secs, const fs::path& copy) {
    const bool ok = secs > 0 && Sha256Of(copy) == want;
    std::printf("%-34s %6.2f s %6.0f MiB/s  sha256 %s\n", what, secs, secs > 0 ? mib / secs : 0,
                ok ? "ok" : "MISMATCH");
  };
  std::printf("1 GiB over loopback\n");
  line("file transfer, Hysteria 2 (TLS)", secured, dir / "secured" / "one.gib");
  if (why.empty()) {
    line("file transfer, Hysteria 2 realm", realm, dir / "realm" / "one.gib");
  } else {
    std::printf("file transfer, Hysteria 2 realm: not run (%s)\n", why.c_str());
  }
  line("file transfer, SOCKS (no security)", plain, dir / "plain" / "one.gib");
  line("scp (OpenSSH)", scp, dir / "scp.gib");
  std::printf("throughput Hysteria 2 / scp %.2f, realm / scp %.2f, SOCKS / scp %.2f\n",
              secured > 0 && scp > 0 ? scp / secured : 0, realm > 0 && scp > 0 ? scp / realm : 0,
              plain > 0 && scp > 0 ? scp / plain : 0);
  state.counters["hysteria2_MiBps"] = secured > 0 ? mib / secured : 0;
  state.counters["realm_MiBps"] = realm > 0 ? mib / realm : 0;
  state.counters["socks_MiBps"] = plain > 0 ? mib / plain : 0;
  state.counters["scp_MiBps"] = scp > 0 ? mib / scp : 0;
  fs::remove_all(dir);
}
BENCHMARK(BM_FileTransferBesideScp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
