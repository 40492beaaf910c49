#include "ui/tm_linux/tm_isolate.h"

#include "kivo/config.pb.h"
#include "ui/tm_linux/bindings.h"
#include "ui/tm_linux/loop_joined_thread.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace corvane::tm_linux {
namespace {

struct Command {
  enum Kind { kStart, kStop, kShutdown };
  Kind kind = kShutdown;
  int id = 0;
  std::unique_ptr<kivo::TmConfig> config;  // kStart: the worker's own copy
};

// The worker's command port: the loop pushes, the worker takes in arrival order.
class CommandQueue {
 public:
  void Push(Command c) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(c));
    }
    cv_.notify_one();
  }
  Command Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !queue_.empty(); });
    Command c = std::move(queue_.front());
    queue_.pop_front();
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Command> queue_;  // guarded by mu_
};

std::atomic<int> live_workers{0};

quarl::Error RemoteFailure(std::string text) {
  std::string description = "Exception: " + text;
  return quarl::errors::NewTyped(RemoteError{description, {}}, description);
}

}  // namespace

struct TmIsolate::Shared {
  explicit Shared(runtime::Loop& l) : loop(&l), ready(l) {}
  // A handle that goes without `close` (a spawn whose task ended) still ends its worker.
  ~Shared() {
    if (!closed) commands->Push(Command{});
  }

  void Reply(int id, std::optional<std::string> failure) {
    if (responses_closed) return;
    auto it = pending.find(id);
    if (it == pending.end()) return;
    Completion<quarl::Error> done = it->second;
    pending.erase(it);
    done.Complete(failure ? RemoteFailure(std::move(*failure)) : quarl::Error());
    if (closed && pending.empty()) responses_closed = true;
  }

  runtime::Loop* loop;
  std::shared_ptr<CommandQueue> commands = std::make_shared<CommandQueue>();
  Completion<bool> ready;
  std::map<int, Completion<quarl::Error>> pending;
  int next_id = 0;
  bool closed = false;
  bool responses_closed = false;
};

namespace {

// The worker's whole life. It owns its bindings and library handle; it reaches the loop side only
// through posted functions that find the handle's state weakly, and the loop only through its
// link: a worker that ends after the loop (an application leaving with the core running) drops
// what it would post and detaches itself.
void Serve(std::shared_ptr<runtime::LoopLink> loop, std::shared_ptr<CommandQueue> commands,
           std::weak_ptr<TmIsolate::Shared> replies, std::shared_ptr<LoopJoinedThread> self,
           std::string so_path) {
  loop->Post([replies] {
    if (auto s = replies.lock()) s->ready.Complete(true);
  });
  std::error_code ec;
  fmt::print("current working directory: {}\n", std::filesystem::current_path(ec).string());
  std::shared_ptr<NativeLibrary> library;
  std::optional<TmLinuxBindings> bindings;
  quarl::Error open_error;
  if (auto opened = NativeLibrary::Open(so_path)) {
    library = *opened;
    bindings.emplace(LookupIn(library));
  } else {
    open_error = opened.error();
  }
  // A core this worker started and has not stopped: the worker never ends leaving it running, so
  // a close during an accepted start leaves nothing behind and the next start finds no core.
  bool running = false;
  for (;;) {
    Command c = commands->Take();
    if (c.kind == Command::kShutdown) {
      if (running) {
        fmt::print("stopping the core before the isolate ends\n");
        if (quarl::Error err = bindings->Stop()) fmt::print("{}\n", err);
      }
      fmt::print("shutdown isolate\n");
      break;
    }
    quarl::Error err = open_error;
    if (!err) err = c.kind == Command::kStart ? bindings->Start(*c.config) : bindings->Stop();
    if (!err) running = c.kind == Command::kStart;
    std::optional<std::string> failure;
    if (err) failure = err.Message();
    loop->Post([replies, id = c.id, failure = std::move(failure)]() mutable {
      if (auto s = replies.lock()) s->Reply(id, std::move(failure));
    });
  }
  bindings.reset();
  library.reset();
  // The last thing the worker does: hand its thread to the loop to be joined.
  loop->Post([self = std::move(self)] {});
}

runtime::Task<quarl::Error> SendRequest(std::shared_ptr<TmIsolate::Shared> shared, Command c) {
  if (shared->closed) co_return ClosedError();
  c.id = shared->next_id++;
  Completion<quarl::Error> done(*shared->loop);
  shared->pending.emplace(c.id, done);
  shared->commands->Push(std::move(c));
  auto reply = done.Wait();
  quarl::Error err = co_await reply;
  co_return err;
}

}  // namespace

const quarl::Error& ClosedError() {
  static const quarl::Error err = quarl::errors::New("Closed");
  return err;
}

const quarl::Error& IsolateClosedError() {
  static const quarl::Error err = quarl::errors::New("Isolate closed");
  return err;
}

const RemoteError* AsRemoteError(const quarl::Error& err) {
  return quarl::errors::As<RemoteError>(err);
}

runtime::Task<quarl::Result<std::unique_ptr<TmIsolate>>> TmIsolate::spawn(runtime::Loop& loop,
                                                                          std::string so_path) {
  auto shared = std::make_shared<Shared>(loop);
  auto worker = std::make_shared<LoopJoinedThread>();
  try {
    worker->thread = std::thread(Serve, loop.Link(), shared->commands,
                                 std::weak_ptr<Shared>(shared), worker, std::move(so_path));
    worker->live = &live_workers;
    live_workers.fetch_add(1);
  } catch (const std::system_error& e) {
    shared->closed = true;  // no worker to tell
    co_return quarl::Err(quarl::errors::New(e.what()));
  }
  worker.reset();
  auto ready = shared->ready.Wait();
  co_await ready;
  co_return std::unique_ptr<TmIsolate>(new TmIsolate(std::move(shared)));
}

TmIsolate::~TmIsolate() { close(); }

runtime::Task<quarl::Error> TmIsolate::start(const kivo::TmConfig& config) {
  return SendRequest(shared_,
                     Command{Command::kStart, 0, std::make_unique<kivo::TmConfig>(config)});
}

runtime::Task<quarl::Error> TmIsolate::stop() {
  return SendRequest(shared_, Command{Command::kStop, 0, nullptr});
}

void TmIsolate::close() {
  if (shared_->closed) return;
  shared_->closed = true;
  shared_->commands->Push(Command{});
  shared_->responses_closed = true;
  // They stay listed: no reply can reach them any more.
  for (auto& [id, done] : shared_->pending) done.Complete(IsolateClosedError());
}

bool TmIsolate::isClosed() const { return shared_->closed; }

size_t TmIsolate::PendingForTesting() const { return shared_->pending.size(); }

int TmIsolate::LiveWorkers() { return live_workers.load(); }

}  // namespace corvane::tm_linux
