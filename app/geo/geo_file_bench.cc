// Loading one code out of a generated 20 MB geosite file: whole-file decode (StandardLoader)
// against the walk that decodes one entry (MemLoader, MemConservativeLoader), and a whole geo
// build. Time comes from the benchmark loop. Peak memory comes from getrusage in a fresh process
// (this binary started again with a measuring argument) that does one load: the growth of its
// peak resident size over what it had before the load.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/geo/geo.h"
#include "common/geo/memconservative/memconservative.h"
#include "common/geo/memloader/memloader.h"
#include "common/geo/memloader/test_files.h"
#include "common/geo/stdloader/stdloader.h"

namespace {

using namespace quarl::memloader::geotest;  // NOLINT

// With 500 domains per code this makes 800,000 domain records, enough for the cost of decoding
// unwanted entries to show beside the cost of the one wanted.
constexpr int kCodes = 1600;
constexpr int kDomainsPerCode = 500;

struct File {
  std::string path;
  size_t size = 0;
};

// The first call writes the file and later calls return the same path and size. The stream is a
// local of the initializer, so the data is flushed and closed before a caller can open the path.
// Only the benchmarking process calls this: a measuring process gets the path as an argument, so
// generating the data stays out of its memory.
const File& Geosite() {
  static const File f = [] {
    File out;
    out.path = "/tmp/kivo-geo-bench-" + std::to_string(::getpid()) + ".dat";
    std::ofstream o(out.path, std::ios::binary | std::ios::trunc);
    for (int c = 0; c < kCodes; c++) {
      std::vector<std::string> domains;
      domains.reserve(kDomainsPerCode);
      for (int d = 0; d < kDomainsPerCode; d++) {
        // The type cycles through 0 to 3, and every tenth domain carries the attribute "cn", which
        // is 50 of the 500 in each code.
        domains.push_back(
            DomainMsg(d % 4, "host" + std::to_string(d) + ".code" + std::to_string(c) + ".example",
                      d % 10 == 0 ? std::vector<std::string>{"cn"} : std::vector<std::string>{}));
      }
      // Entries are written one at a time, so only one code's bytes are held in memory. The codes
      // are upper case here while the loads ask for lower case, so a load succeeds only if the
      // comparison ignores case.
      std::string entry = Bytes(1, SiteEntry("CODE" + std::to_string(c), domains));
      o.write(entry.data(), static_cast<std::streamsize>(entry.size()));
      out.size += entry.size();
    }
    std::atexit([] { std::remove(Geosite().path.c_str()); });
    return out;
  }();
  return f;
}

long RssKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  // The second field of statm counts pages, so with 4096-byte pages 1000 resident pages give 4000
  // KiB, the unit that ru_maxrss has on Linux too.
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The measured runs, by name; each gets the file path.
const std::map<std::string, std::function<void(const std::string&)>>& Runs();

// Peak resident growth in KiB of one run of `name`, in a fresh process.
double PeakGrowthKiB(const std::string& name, const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::execl("/proc/self/exe", "geo_bench_measure", "--kivo-measure", name.c_str(), path.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[64] = {};
  // The parent has closed its own write end by now, so a child that dies without printing gives
  // end of file here instead of a hang. That turns a failed exec or an aborted load into -1.
  // Reading at most 63 bytes leaves the terminating zero that atof needs.
  ssize_t n = ::read(fds[0], buf, sizeof(buf) - 1);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return n > 0 ? std::atof(buf) : -1;
}

// Runs before main in the measuring process, and never returns there.
struct MeasureBeforeMain {
  MeasureBeforeMain() {
    // A constructor of a static object is not handed argv, so the arguments are read back from
    // /proc, where a zero byte ends each one.
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string a; std::getline(cmdline, a, '\0');) args.push_back(a);
    // An ordinary benchmark start leaves here and goes on to main. The count of four covers the
    // program name, the flag, the run name and the path that PeakGrowthKiB passes.
    if (args.size() != 4 || args[1] != "--kivo-measure") return;
    long before = RssKiB();
    Runs().at(args[2])(args[3]);
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("%ld\n", ru.ru_maxrss - before);
    // _exit does not flush stdio buffers, and stdout is a pipe here, so without this the number
    // would never reach the parent.
    std::fflush(stdout);
    ::_exit(0);
  }
};

void Report(benchmark::State& state, const std::string& run) {
  state.counters["file_MiB"] = static_cast<double>(Geosite().size) / 1048576.0;
  state.counters["peak_growth_MiB"] = PeakGrowthKiB(run, Geosite().path) / 1024.0;
}

const std::string kLastCode = "code" + std::to_string(kCodes - 1);
const std::string kMiddleCode = "code" + std::to_string(kCodes / 2);

// Set s asks for codes s*100 and s*100+1, so set2 holds code200 and code201. All three sets read
// the same file, six codes in total.
kivo::geo::GeoConfig ThreeSets(const std::string& path) {
  kivo::geo::GeoConfig cfg;
  for (int s = 0; s < 3; s++) {
    auto* a = cfg.add_atomic_domain_sets();
    a->set_name("set" + std::to_string(s));
    auto* gs = a->mutable_geosite();
    gs->set_filepath(path);
    gs->add_codes("code" + std::to_string(s * 100));
    gs->add_codes("code" + std::to_string(s * 100 + 1));
  }
  return cfg;
}

// Wraps a load that has to succeed. Aborting on an error keeps a load that fails early from being
// reported as a fast one, and in a measuring process it leaves the pipe empty, so the parent sees
// -1.
template <class F>
std::function<void(const std::string&)> Checked(F f) {
  return [f](const std::string& path) {
    auto r = f(path);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().Message().c_str());
      std::abort();
    }
    benchmark::DoNotOptimize(r);
  };
}

const std::map<std::string, std::function<void(const std::string&)>>& Runs() {
  static const std::map<std::string, std::function<void(const std::string&)>> runs = {
      {"whole-middle", Checked([](const std::string& p) {
         return quarl::stdloader::StandardLoader().LoadSite(p, kMiddleCode);
       })},
      {"whole-last", Checked([](const std::string& p) {
         return quarl::stdloader::StandardLoader().LoadSite(p, kLastCode);
       })},
      {"mem-middle", Checked([](const std::string& p) {
         return quarl::memloader::MemLoader().LoadSite(p, kMiddleCode);
       })},
      {"mem-last", Checked([](const std::string& p) {
         return quarl::memloader::MemLoader().LoadSite(p, kLastCode);
       })},
      {"conservative-middle", Checked([](const std::string& p) {
         return quarl::memconservative::MemConservativeLoader().LoadSite(p, kMiddleCode);
       })},
      {"conservative-last", Checked([](const std::string& p) {
         return quarl::memconservative::MemConservativeLoader().LoadSite(p, kLastCode);
       })},
      {"mem-missing",
       [](const std::string& p) {
         // Not wrapped in Checked, because this lookup is meant to fail: the generated codes run
         // from CODE0 to CODE1599.
         benchmark::DoNotOptimize(quarl::memloader::MemLoader().LoadSite(p, "absent"));
       }},
      {"newgeo-three-sets", Checked([](const std::string& p) {
         auto cfg = ThreeSets(p);
         return quarl::geo::NewGeo(&cfg);
       })},
  };
  return runs;
}

// Has to stay below kLastCode and kMiddleCode. Objects in one source file are initialized from top
// to bottom, and the loads started by this constructor read both strings.
const MeasureBeforeMain measure_before_main;

void Run(benchmark::State& state, const std::string& run) {
  const auto& fn = Runs().at(run);
  // Asking for the path before the loop keeps writing the file out of the measured time. Report
  // comes after the loop for the same reason, as it starts a process that does one more load.
  const std::string& path = Geosite().path;
  for (auto _ : state) fn(path);
  Report(state, run);
}

void BM_Whole_StandardLoader(benchmark::State& state) {
  Run(state, state.range(0) ? "whole-last" : "whole-middle");
}
void BM_Partial_MemLoader(benchmark::State& state) {
  Run(state, state.range(0) ? "mem-last" : "mem-middle");
}
void BM_Partial_MemConservativeLoader(benchmark::State& state) {
  Run(state, state.range(0) ? "conservative-last" : "conservative-middle");
}
void BM_Partial_MemLoader_MissingCode(benchmark::State& state) { Run(state, "mem-missing"); }
void BM_NewGeo_ThreeSets(benchmark::State& state) { Run(state, "newgeo-three-sets"); }

// Argument 0 asks for the code halfway through the file and 1 for the last one, which shows how
// the cost depends on where the entry lies.
BENCHMARK(BM_Whole_StandardLoader)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Partial_MemLoader)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Partial_MemConservativeLoader)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Partial_MemLoader_MissingCode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewGeo_ThreeSets)->Unit(benchmark::kMillisecond);

}  // namespace
