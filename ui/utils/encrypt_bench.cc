// Decrypting a 50 MB container (a database backup) on the blocking pool while the loop keeps
// ticking, beside `openssl enc -d` on the same file with the same derived key, in the same run.
// Counters: our seconds, openssl's, their ratio, and the loop's longest gap between 1 ms ticks.

#include "ui/runtime/glib_loop.h"
#include "ui/runtime/jobs.h"
#include "ui/runtime/task.h"
#include "ui/utils/encrypt.h"

#include <benchmark/benchmark.h>
#include <glib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

namespace corvane::utils {
namespace {

using Clock = std::chrono::steady_clock;

std::string Hex(const uint8_t* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

runtime::Task<void> Decrypt(runtime::BlockingPool& pool, std::string container,
                            std::optional<quarl::Result<std::string>>* out) {
  out->emplace(co_await decryptBytes(pool, std::move(container), std::string("backup password")));
}

void BM_Decrypt50MBesideOpenssl(benchmark::State& state) {
  const size_t size = 50u << 20;
  std::string plain(size, '\0');
  for (size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 131 + (i >> 12));
  auto sealed = encryptBytes(plain, "backup password");
  if (!sealed) {
    state.SkipWithError("encryption failed");
    return;
  }
  char dir[] = "/tmp/container-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string body = std::string(dir) + "/body";
  std::ofstream(body, std::ios::binary) << sealed->substr(32);
  std::array<uint8_t, 16> salt{};
  std::memcpy(salt.data(), sealed->data(), 16);
  const auto key = DeriveKeyFromPassword("backup password", salt);
  const std::string cmd = "openssl enc -d -aes-256-cbc -K " + Hex(key.data(), key.size()) +
                          " -iv " + Hex(reinterpret_cast<const uint8_t*>(sealed->data()) + 16, 16) +
                          " -in " + body + " -out /dev/null";

  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  double ours = 0, theirs = 0, stall_ms = 0;
  {
    runtime::GlibLoop loop(context);
    runtime::BlockingPool pool(2, "bench");
    for (auto _ : state) {
      std::optional<quarl::Result<std::string>> out;
      std::string copy = *sealed;  // the caller's own bytes, handed over
      Clock::time_point last = Clock::now();
      Clock::duration longest{};
      auto tick = loop.Every(std::chrono::milliseconds(1), [&] {
        const auto now = Clock::now();
        longest = std::max(longest, now - last);
        last = now;
      });
      const auto t0 = Clock::now();
      runtime::Spawn(loop, Decrypt(pool, std::move(copy), &out), "decrypt");
      while (!out) g_main_context_iteration(context, TRUE);
      ours = std::chrono::duration<double>(Clock::now() - t0).count();
      tick.Cancel();
      stall_ms = std::chrono::duration<double, std::milli>(longest).count();
      if (!*out || (*out)->size() != size) state.SkipWithError("decryption failed");

      const auto t1 = Clock::now();
      if (std::system(cmd.c_str()) != 0) state.SkipWithError("openssl enc -d failed");
      theirs = std::chrono::duration<double>(Clock::now() - t1).count();
    }
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  std::remove(body.c_str());
  rmdir(dir);
  state.counters["ours_s"] = ours;
  state.counters["openssl_s"] = theirs;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  state.counters["loop_stall_ms"] = stall_ms;
}
BENCHMARK(BM_Decrypt50MBesideOpenssl)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::utils
