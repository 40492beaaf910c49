// Importing large node lists: a Base64 body of 5,000 share links and a Clash file of 5,000
// entries, beside yaml-cpp's bare load of the same file (the floor the Clash reader builds on).
// Peak memory of each is measured in a child process of its own (ru_maxrss), printed as counters.
// KIVO_BENCH_WRITE=DIR also writes both inputs there, for comparing other readers by hand.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "app/util/decode/decode.h"
#include "app/util/sub/sub.h"

namespace {

constexpr int kNodes = 5000;

std::string Links() {
  std::string out;
  for (int i = 0; i < kNodes; ++i) {
    std::string n = std::to_string(i);
    switch (i % 5) {
      case 0:
        out += "vless://b831381d-6324-4d53-ad4f-8cda48b30811@n" + n +
               ".example.com:443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www."
               "example.com&fp=chrome&pbk=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8&sid="
               "6ba85179e30d4fc2&type=tcp#Node%20" +
               n + "\n";
        break;
      case 1:
        out += "trojan://pass" + n + "@n" + n +
               ".example.com:443?sni=t.example.com&type=ws&path=%2Fws%3Fed%3D2048&host=h.example."
               "com#Trojan%20" +
               n + "\n";
        break;
      case 2:
        out += "ss://" +
               quarl::sub::EncodeBase64("aes-256-gcm:pw" + n, quarl::sub::Base64Form::kUrlRaw) +
               "@198.51.100." + std::to_string(i % 250) + ":8388#SS%20" + n + "\n";
        break;
      case 3:
        out +=
            "hysteria2://auth" + n + "@n" + n +
            ".example.com:443,20000-30000/?sni=h.example.com&obfs=salamander&obfs-password=o#Hy" +
            n + "\n";
        break;
      default:
        out +=
            "vmess://" +
            quarl::sub::EncodeBase64(
                R"({"v":"2","ps":"VM )" + n + R"(","add":"n)" + n +
                    R"(.example.com","port":443,"id":"b831381d-6324-4d53-ad4f-8cda48b30811","aid":0,"net":"ws","path":"/vm","tls":"tls","sni":"v.example.com"})",
                quarl::sub::Base64Form::kStd) +
            "\n";
    }
  }
  return out;
}

std::string Body() {
  return quarl::sub::EncodeBase64(Links(), quarl::sub::Base64Form::kStd) + "\n";
}

std::string Clash() {
  std::string out = "port: 7890\nmode: rule\nproxies:\n";
  for (int i = 0; i < kNodes; ++i) {
    std::string n = std::to_string(i);
    switch (i % 4) {
      case 0:
        out += "  - name: \"VLESS " + n + "\"\n    type: vless\n    server: n" + n +
               ".example.com\n    port: 443\n    uuid: b831381d-6324-4d53-ad4f-8cda48b30811\n"
               "    flow: xtls-rprx-vision\n    tls: true\n    servername: www.example.com\n"
               "    client-fingerprint: chrome\n    reality-opts:\n      public-key: "
               "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\n      short-id: 6ba85179e30d4fc2\n";
        break;
      case 1:
        out += "  - {name: SS " + n +
               ", type: ss, server: 198.51.100.1, port: 8388, cipher: "
               "aes-256-gcm, password: pw" +
               n + ", udp-over-tcp: true}\n";
        break;
      case 2:
        out += "  - name: VMess " + n + "\n    type: vmess\n    server: n" + n +
               ".example.com\n    port: 443\n    uuid: b831381d-6324-4d53-ad4f-8cda48b30811\n"
               "    alterId: 0\n    cipher: auto\n    tls: true\n    network: ws\n    ws-opts:\n"
               "      path: /vm\n      headers:\n        Host: cdn.example.com\n";
        break;
      default:
        out += "  - name: Hy2 " + n + "\n    type: hysteria2\n    server: n" + n +
               ".example.com\n    ports: 443,20000-30000\n    password: auth" + n +
               "\n    up: \"30 Mbps\"\n    down: \"200 Mbps\"\n    sni: h.example.com\n";
    }
  }
  out += "rules:\n  - MATCH,DIRECT\n";
  return out;
}

// Peak resident memory, in KiB, of a child process that runs `work` once.
long PeakKiB(const std::function<void()>& work) {
  pid_t pid = fork();
  if (pid == 0) {
    work();
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    _exit(static_cast<int>(ru.ru_maxrss / 1024));  // MiB in the exit status
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? long(WEXITSTATUS(status)) * 1024 : -1;
}

void BM_Base64Body(benchmark::State& state) {
  std::string body = Body();
  size_t n = 0;
  for (auto _ : state) {
    auto r = quarl::util::Decode(body, {});
    n = r ? r->Configs.size() : 0;
    benchmark::DoNotOptimize(n);
  }
  state.counters["nodes"] = double(n);
  state.counters["bytes"] = double(body.size());
  state.counters["peak_MiB"] = double(PeakKiB([&] { (void)quarl::util::Decode(body, {}); })) / 1024;
}

void BM_ClashFile(benchmark::State& state) {
  std::string yaml = Clash();
  size_t n = 0;
  for (auto _ : state) {
    auto r = quarl::util::Decode(yaml, {});
    n = r ? r->Configs.size() : 0;
    benchmark::DoNotOptimize(n);
  }
  state.counters["nodes"] = double(n);
  state.counters["bytes"] = double(yaml.size());
  state.counters["peak_MiB"] = double(PeakKiB([&] { (void)quarl::util::Decode(yaml, {}); })) / 1024;
}

void BM_YamlCppBareLoad(benchmark::State& state) {
  std::string yaml = Clash();
  for (auto _ : state) {
    YAML::Node n = YAML::Load(yaml);
    benchmark::DoNotOptimize(n);
  }
  state.counters["peak_MiB"] = double(PeakKiB([&] { (void)YAML::Load(yaml); })) / 1024;
  if (const char* dir = std::getenv("KIVO_BENCH_WRITE")) {
    std::ofstream(std::string(dir) + "/clash5000.yaml") << yaml;
    std::ofstream(std::string(dir) + "/body5000.txt") << Body();
  }
}

// A Clash body of one alias repeated (2.4 million times, 12 MB): read with the subscription's bound
// of 10,000 entries, and without a bound (what an update did before it had one) in a child held to
// 4 GiB of address space. Peak memory in MiB; -1: the child ran out of its 4 GiB.
long PeakKiBWithin(const std::function<void()>& work, rlim_t limit) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    struct rlimit rl {
      limit, limit
    };
    setrlimit(RLIMIT_AS, &rl);
    long kib = -1;
    try {
      work();
      struct rusage ru {};
      getrusage(RUSAGE_SELF, &ru);
      kib = ru.ru_maxrss;
    } catch (...) {
    }
    (void)!write(fds[1], &kib, sizeof kib);
    _exit(0);
  }
  close(fds[1]);
  long kib = -1;
  if (read(fds[0], &kib, sizeof kib) != sizeof kib) kib = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return kib;
}

void BM_ClashAliasBomb(benchmark::State& state) {
  std::string yaml =
      "x: &a {name: n, type: trojan, server: a.test, port: 443, password: p}\n"
      "proxies:\n";
  for (int i = 0; i < 2400000; ++i) yaml += "- *a\n";
  const size_t bound = state.range(0) > 0 ? size_t(state.range(0)) : SIZE_MAX;
  for (auto _ : state) {
    // Unbounded it runs only in the child below, within its limit.
    if (bound == SIZE_MAX) continue;
    auto r = quarl::util::Decode(yaml, {}, bound);
    benchmark::DoNotOptimize(r);
  }
  state.counters["bytes"] = double(yaml.size());
  const long kib = PeakKiBWithin([&] { (void)quarl::util::Decode(yaml, {}, bound); }, 4ull << 30);
  state.counters["peak_MiB"] = kib < 0 ? -1 : double(kib) / 1024;
}

BENCHMARK(BM_Base64Body)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClashAliasBomb)->Arg(10000)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClashFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YamlCppBareLoad)->Unit(benchmark::kMillisecond);

}  // namespace
