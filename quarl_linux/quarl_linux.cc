#include "quarl_linux/quarl_linux.h"

#include "app/api/api.h"
#include "app/buildclient/quarl.h"
#include "app/client/client.h"
#include "common/log/log.h"
#include "common/protocol/tls/cert/cert.h"
#include "common/redirect/redirect.h"
#include "common/serial/serial.h"
#include "common/task/task.h"
#include "kivo/api/api.pb.h"
#include "kivo/config.pb.h"
#include "kivo/transport/security/tls/tls.pb.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#define QUARL_EXPORT extern "C" __attribute__((visibility("default")))

namespace quarl::linux_api {
namespace {

std::mutex instance_mu;
std::unique_ptr<client::Client> current;  // guarded by instance_mu
int64_t tasks_before_start = 0;           // guarded by instance_mu
std::mutex api_mu;
// Never destroyed by the library's static destructors: at the end of the process the server's
// threads may still run and the core it posts to is gone by then.
api::Api* current_api = nullptr;  // guarded by api_mu
constexpr std::chrono::milliseconds kTasksEndBound{250};

// A fresh copy of the text from the C allocator.
char* CString(std::string_view s) {
  auto* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

char* Ok() { return CString(""); }
char* Fail(const Error& err) { return CString(err ? err.Message() : std::string("unknown error")); }

// The caller's bytes, copied; negative lengths and a missing buffer are refused.
Result<std::string> CopyInput(const void* data, int length) {
  if (length < 0) return Err(errors::New(fmt::format("invalid length {}", length)));
  if (length > 0 && data == nullptr) return Err(errors::New("no data given"));
  if (length == 0) return std::string();
  return std::string(static_cast<const char*>(data), static_cast<size_t>(length));
}

// Nothing may leave the library as an exception: it would end the caller's process.
template <class Fn>
char* Guarded(Fn fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return CString(std::string("internal error: ") + e.what());
  } catch (...) {
    return CString("internal error");
  }
}

// Puts the process back as a failed Start found it, whichever way Start leaves: the standard error,
// the log output and its files, the running instance, SIGPIPE. Dismissed once Start succeeds.
class StartUndo {
 public:
  StartUndo() : sinks_(log::GetSinks()), level_(log::GetLevel()) {}
  StartUndo(const StartUndo&) = delete;
  StartUndo& operator=(const StartUndo&) = delete;
  ~StartUndo() {
    if (dismissed_) return;
    // Runs while an exception may be in flight: nothing here may throw.
    try {
      if (current) {
        if (current->logger) current->logger->Close();
        current.reset();
      }
      // Drops the log files the build opened (the sinks own them) and the level it set.
      log::SetSinks(std::move(sinks_));
      log::SetLevel(level_);
    } catch (...) {
    }
    if (redirected_) redirect::CloseStderr();
    if (sigpipe_ignored_) ::signal(SIGPIPE, SIG_DFL);
  }
  void Redirected() { redirected_ = true; }
  void SigpipeIgnored() { sigpipe_ignored_ = true; }
  void Dismiss() { dismissed_ = true; }

 private:
  std::vector<log::SinkPtr> sinks_;
  log::Level level_;
  bool redirected_ = false;
  bool sigpipe_ignored_ = false;
  bool dismissed_ = false;
};

// A closed pipe on standard error or a log file would otherwise end the host. Only the default
// disposition is changed: a host that chose one keeps it.
bool IgnoreSigpipeIfDefault() {
  struct sigaction old {};
  if (::sigaction(SIGPIPE, nullptr, &old) != 0) return false;
  if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) return false;
  return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}

char* DoStart(const void* data, int length) {
  std::lock_guard lock(instance_mu);
  if (current) return CString("close current instance first");
  auto bytes = CopyInput(data, length);
  if (!bytes) return Fail(bytes.error());
  auto config = serial::DecodeBinary<kivo::TmConfig>(*bytes);
  if (!config) return Fail(config.error());

  tasks_before_start = task::Running();
  StartUndo undo;
  if (IgnoreSigpipeIfDefault()) undo.SigpipeIgnored();
  if (!config->redirect_std_err().empty()) {
    log::Info(fmt::format("redirecting stderr to {}", config->redirect_std_err()));
    if (Error err = redirect::RedirectStderr(config->redirect_std_err())) {
      log::Error("failed to redirect stderr", log::Err(err));
    } else {
      undo.Redirected();
    }
  }
  // The library keeps its core and the core's threads for the process's life: every worker loop's
  // thread from the first start on, so that a host sees the same threads across starts and stops.
  task::CoreContext& core = buildclient::ProcessCore();
  for (size_t i = 0; i < core.WorkerCount(); ++i) (void)core.Worker(i);
  auto c = buildclient::NewQuarl(*config);
  if (!c) return Fail(c.error());
  current = std::move(*c);
  // A failed start has closed what it started; the guard closes the logger and the rest.
  if (Error err = current->Start()) return Fail(err);
  undo.Dismiss();
  return Ok();
}

char* DoStop() {
  std::lock_guard lock(instance_mu);
  if (!current) return Ok();
  // Close has closed every connection of the instance and waited for its sessions to end.
  if (Error err = current->Close()) return Fail(err);
  current.reset();
  // The closed components' own tasks (timers, checkers) end on the core's threads a moment
  // later; a host that leaves the process right after Stop would destroy the library's static
  // objects under them. They end at their next wake-up, which closing them has brought forward;
  // the bound keeps Stop prompt whatever happens.
  if (!task::WaitRunningAtMost(tasks_before_start, kTasksEndBound)) {
    log::Warn("tasks still running after stop", log::F("tasks", task::Running()));
  }
  redirect::CloseStderr();
  return Ok();
}

// At the end of the process, or when the host unloads the library, the server stops and its
// calls end before the objects they use are destroyed.
void StopApiServerAtExit() {
  std::lock_guard lock(api_mu);
  if (current_api) current_api->Stop();
}

// The library's own static objects go after that stop, whenever each was built. quarl.so is linked
// with --wrap=__cxa_atexit, so the destructors its objects register (a function's static is
// registered when the function first runs, often long after the server started) land in this list
// instead of the C library's. One handler, registered as the library is loaded, stops the server
// and then runs them, the last built first. Left to the C library, a static built by a call after
// the start would be destroyed before the stop, which still reaches it (the context sentinels, the
// DNS client's errors). Where the objects are linked into a program without the wrap, the C library
// keeps them and the stop is registered at each start instead.
struct StaticDestructor {
  void (*fn)(void*);
  void* arg;
};
// Leaked: they serve until the last destructor has run.
std::mutex& DestructorsMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::vector<StaticDestructor>& Destructors() {
  static auto* list = new std::vector<StaticDestructor>();
  return *list;
}

}  // namespace
}  // namespace quarl::linux_api

extern "C" int __real___cxa_atexit(void (*fn)(void*), void* arg, void* dso) __attribute__((weak));
extern "C" void* __dso_handle;

extern "C" __attribute__((visibility("hidden"))) int __wrap___cxa_atexit(void (*fn)(void*),
                                                                         void* arg, void*) {
  using namespace quarl::linux_api;  // NOLINT(build/namespaces)
  try {
    std::lock_guard lock(DestructorsMu());
    Destructors().push_back({fn, arg});
    return 0;
  } catch (...) {
    return -1;
  }
}

namespace quarl::linux_api {
namespace {

bool wrapped_exit = false;

void RunAtExit(void*) {
  StopApiServerAtExit();
  for (;;) {
    StaticDestructor d{};
    {
      std::lock_guard lock(DestructorsMu());
      if (Destructors().empty()) break;
      d = Destructors().back();
      Destructors().pop_back();
    }
    d.fn(d.arg);
  }
}

__attribute__((constructor)) void RegisterAtExit() {
  if (__real___cxa_atexit == nullptr) return;
  // OpenSSL tears itself down in a handler of its own, registered when it is first set up; set up
  // before ours, it runs after ours. Run first, it would leave the threads that our stop and our
  // static destructors still let work and end (the cores' workers, gRPC's) with its state gone:
  // each of them then keeps its error state for good, and a handshake still running meets a
  // library already torn down.
  OPENSSL_init_crypto(0, nullptr);
  OPENSSL_init_ssl(0, nullptr);
  wrapped_exit = __real___cxa_atexit(RunAtExit, nullptr, &__dso_handle) == 0;
}

char* DoStartApiServer(const void* data, int length) {
  std::lock_guard lock(api_mu);
  // At most one serves: the earlier one has stopped, and its socket and certificate file are
  // gone, before the new one starts; a failed start leaves none.
  if (current_api) {
    current_api->Stop();
    delete std::exchange(current_api, nullptr);
  }
  auto bytes = CopyInput(data, length);
  if (!bytes) return Fail(bytes.error());
  auto config = serial::DecodeBinary<kivo::api::ApiServerConfig>(*bytes);
  if (!config) return Fail(config.error());
  auto started = api::StartApiServer(*config);
  if (!started) return Fail(started.error());
  current_api = started->release();
  if (!wrapped_exit) std::atexit(StopApiServerAtExit);
  return Ok();
}

GenerateTls_return DoGenerateTls() {
  using std::chrono::hours;
  auto now = std::chrono::system_clock::now();
  auto c = cert::Generate(nullptr,
                          {cert::NotBefore(now - hours(8760)), cert::NotAfter(now + hours(8760))});
  if (!c) return {nullptr, 0, Fail(c.error())};
  kivo::transport::security::tls::Certificate msg;
  msg.set_certificate(cert::EncodePEM("CERTIFICATE", c->certificate, /*one_line=*/true));
  msg.set_key(cert::EncodePEM("PRIVATE KEY", c->private_key, /*one_line=*/true));
  auto bytes = serial::EncodeBinary(msg);
  if (!bytes) return {nullptr, 0, Fail(bytes.error())};
  void* block = std::malloc(bytes->size() ? bytes->size() : 1);
  if (!block) return {nullptr, 0, CString("out of memory")};
  std::memcpy(block, bytes->data(), bytes->size());
  return {block, static_cast<int>(bytes->size()), Ok()};
}

}  // namespace
}  // namespace quarl::linux_api

using namespace quarl::linux_api;  // NOLINT(build/namespaces)

QUARL_EXPORT char* Start(const void* config, int length) {
  return Guarded([&] { return DoStart(config, length); });
}

QUARL_EXPORT char* Stop(void) {
  return Guarded([] { return DoStop(); });
}

QUARL_EXPORT char* StartApiServer(const void* config, int length) {
  return Guarded([&] { return DoStartApiServer(config, length); });
}

QUARL_EXPORT GenerateTls_return GenerateTls(void) {
  try {
    return DoGenerateTls();
  } catch (const std::exception& e) {
    return {nullptr, 0, CString(std::string("internal error: ") + e.what())};
  } catch (...) {
    return {nullptr, 0, CString("internal error")};
  }
}

QUARL_EXPORT void FreeString(char* s) { std::free(s); }

QUARL_EXPORT void FreeBytes(void* b) { std::free(b); }
