// quarl: reads one configuration, builds and starts one core instance, and closes it on the first
// SIGINT, SIGTERM or SIGHUP.
//
//   quarl run --config FILE     a JSON or binary configuration file (default "config.json")
//   quarl run --config stdin    the binary form on standard input
//
// Failures (configuration, build, start, close, and anything thrown) are printed on standard error
// and end the process with status 1. A closed pipe on standard output or standard error is a
// write error, not the end of the process (SIGPIPE is ignored).

#include "app/buildclient/quarl.h"
#include "app/client/client.h"
#include "common/redirect/redirect.h"
#include "common/serial/config.h"
#include "common/task/task.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>
#include <string_view>

namespace {

// One line on standard error: the local date and time, a blank, the message.
void Print(std::string_view msg) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = fmt::format("{} {}\n", when, msg);
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

int Run(quarl::Result<kivo::TmConfig> config, const sigset_t& signals) {
  if (!config) {
    Print(fmt::format("failed to get config, {}", config.error()));
    return 1;
  }
  if (!config->redirect_std_err().empty()) {
    if (quarl::Error err = quarl::redirect::RedirectStderr(config->redirect_std_err())) {
      Print(fmt::format("failed to redirect stderr, {}", err));
      return 1;
    }
  }
  // The one instance of the process runs on a core of its own, whose worker loops open their
  // descriptors once their threads start, after the first listener rather than before it.
  quarl::task::CoreContext core(0, quarl::task::CoreContext::Reactors::kWithThread);
  auto client = quarl::buildclient::NewQuarl(core, *config);
  if (!client) {
    Print(client.error().Message());
    return 1;
  }
  if (quarl::Error err = (*client)->Start()) {
    Print(err.Message());
    return 1;
  }
  // The signals have been blocked since before the build, so one that came early is waiting.
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  // Later signals of these kinds stay blocked: they do not interrupt the close.
  int status = 0;
  if (quarl::Error err = (*client)->Close()) {
    Print(err.Message());
    status = 1;
  }
  // Close has ended the sessions; the client's objects go now, and whatever task is left on the
  // core goes with the core, before main returns and the process's static objects are destroyed.
  client->reset();
  core.Shutdown();
  return status;
}

int Main(int argc, char** argv) {
  CLI::App app{"kivo", "kivo"};
  std::string config_path = "config.json";
  app.add_option("--config", config_path, "config file (default is ./config.json)");
  bool toggle = false;
  app.add_flag("-t,--toggle", toggle, "Help message for toggle");
  CLI::App* run = app.add_subcommand("run", "run kivo core");
  run->fallthrough();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 1;
  }
  if (!run->parsed()) {
    std::fputs(app.help().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // Read while the signals still end the process: a pipe's writer may keep it waiting.
  auto config = quarl::serial::LoadConfig(config_path);

  // Blocked before any thread exists, so that every thread inherits the mask and only sigwait
  // takes these signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return Run(std::move(config), signals);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Nothing thrown may end the process with an abort and no word.
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    Print(fmt::format("internal error: {}", e.what()));
  } catch (...) {
    Print("internal error");
  }
  return 1;
}
