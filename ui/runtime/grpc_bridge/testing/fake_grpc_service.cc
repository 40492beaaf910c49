/*
 * Answers unary calls and feeds server streams from state that the test sets, over a real gRPC
 * server in the same process. Unary methods fill their response from stored values, then pass
 * through one point that records the request and chooses a scripted failure, a stall or OK. Stream
 * methods hand gRPC a writer registered under the method's name, which pushes and ends go to. One
 * mutex guards the service's state; reactors and writers are finished after it is released,
 * because a finished writer locks it again.
 */
#include "ui/runtime/grpc_bridge/testing/fake_grpc_service.h"

#include "ui/runtime/grpc_bridge/grpc_bridge.h"

#include <utility>

namespace corvane::grpc_testing {

namespace gs = kivo::grpcservice;

namespace {

// One server stream: messages are written one at a time, in order.
template <class Msg>
class StreamWriter final : public grpc::ServerWriteReactor<Msg>, public FakeGrpcService::Writer {
 public:
  explicit StreamWriter(FakeGrpcService* owner) : owner_(owner) {}

  // The message is copied because gRPC reads it until the write is done, when the caller's may
  // have gone. `CopyFrom` needs `m` to be of type `Msg`.
  void Write(const google::protobuf::Message& m) override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    Msg copy;
    copy.CopyFrom(m);
    queue_.push_back(std::move(copy));
    Next();
  }
  // Messages already queued go out first: with 7, 8 and 9 pushed and then `End` while 7 is being
  // written, each `OnWriteDone` starts the next, and `Finish` follows the write of 9.
  void End(grpc::Status status) override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    end_ = std::move(status);
    ending_ = true;
    Next();
  }
  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    writing_ = false;
    if (!ok) {
      queue_.clear();
      if (!ended_) {
        ended_ = true;
        this->Finish(grpc::Status::CANCELLED);
      }
      return;
    }
    // The front is removed here and not when its write starts, since gRPC holds a pointer to it
    // meanwhile.
    queue_.pop_front();
    Next();
  }
  void OnCancel() override {
    std::lock_guard lock(mu_);
    // `Finish` may be called once per stream. If `ended_` is set it already was; if a write is
    // out, its `OnWriteDone` carries the stream on to its end.
    if (ended_ || writing_) {
      ending_ = true;
      end_ = grpc::Status::CANCELLED;
      return;
    }
    ended_ = true;
    this->Finish(grpc::Status::CANCELLED);
  }
  // The fake owns the writer until its own end, so a push racing with the stream's end never
  // reaches freed memory.
  void OnDone() override {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    owner_->Forget(this);
  }

 private:
  // mu_ held.
  void Next() {
    if (writing_ || ended_) return;
    if (!queue_.empty()) {
      writing_ = true;
      this->StartWrite(&queue_.front());
      return;
    }
    if (ending_) {
      ended_ = true;
      this->Finish(end_);
    }
  }

  FakeGrpcService* owner_;
  std::mutex mu_;
  // A deque, because `push_back` leaves the front element in place while gRPC is writing from it;
  // a vector could move it.
  std::deque<Msg> queue_;
  bool writing_ = false;
  bool ending_ = false;
  bool ended_ = false;
  grpc::Status end_;
};

}  // namespace

FakeGrpcService::FakeGrpcService(std::string socket_path) : path_(std::move(socket_path)) {
  grpc_bridge::KeepCallbackQueue();
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path_, grpc::InsecureServerCredentials());
  builder.RegisterService(this);
  // Null when the server could not start; `Shutdown` checks for that.
  server_ = builder.BuildAndStart();
}

FakeGrpcService::~FakeGrpcService() { Shutdown(); }

void FakeGrpcService::Shutdown() {
  std::vector<grpc::ServerUnaryReactor*> stalled;
  std::vector<Writer*> writers;
  {
    std::lock_guard lock(mu_);
    if (down_) return;
    // From here on `Answer` stalls nothing and `OpenStream` ends new streams at once, so neither
    // list gains an entry that this shutdown would miss.
    down_ = true;
    stalled.swap(stalled_);
    for (auto& [name, w] : writers_) writers.push_back(w);
  }
  for (auto* r : stalled) r->Finish(grpc::Status::CANCELLED);
  for (auto* w : writers) w->End(grpc::Status::CANCELLED);
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
  }
}

std::vector<std::string> FakeGrpcService::Calls() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : requests_) out.push_back(r.method);
  return out;
}

void FakeGrpcService::ClearCalls() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

bool FakeGrpcService::WaitForCalls(const std::string& method, size_t count,
                                   std::chrono::milliseconds guard) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, guard, [&] {
    size_t n = 0;
    for (const auto& r : requests_) n += r.method == method;
    return n >= count;
  });
}

// Each call uses up one entry, so with `times` 2 the next two calls of the method fail and the
// third does not. A scripted failure also wins over a stall.
void FakeGrpcService::Fail(const std::string& method, grpc::Status status, int times) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < times; ++i) fail_[method].push_back(status);
}

void FakeGrpcService::Stall(const std::string& method) {
  std::lock_guard lock(mu_);
  stall_.insert(method);
}

void FakeGrpcService::Release() {
  std::vector<grpc::ServerUnaryReactor*> stalled;
  {
    std::lock_guard lock(mu_);
    stall_.clear();
    stalled.swap(stalled_);
  }
  // The responses were filled when the calls arrived, so values set since then are not in them.
  for (auto* r : stalled) r->Finish(grpc::Status::OK);
}

void FakeGrpcService::SetSelectedHandlers(gs::SelectedHandlersResponse r) {
  std::lock_guard lock(mu_);
  selected_ = std::move(r);
}
void FakeGrpcService::SetCurrentOutbound(gs::CurrentOutboundResponse r) {
  std::lock_guard lock(mu_);
  current_ = std::move(r);
}
void FakeGrpcService::SetRtt(uint32_t ping_ms) {
  std::lock_guard lock(mu_);
  ping_ = ping_ms;
}

// Overload resolution picks this one for response types that have no overload of their own; they
// stay as they are. The others lock `mu_`, so `Fill` has to be called without holding it.
void FakeGrpcService::Fill(google::protobuf::Message*) {}
void FakeGrpcService::Fill(gs::SelectedHandlersResponse* r) {
  std::lock_guard lock(mu_);
  r->CopyFrom(selected_);
}
void FakeGrpcService::Fill(gs::CurrentOutboundResponse* r) {
  std::lock_guard lock(mu_);
  r->CopyFrom(current_);
}
void FakeGrpcService::Fill(gs::RttTestResponse* r) {
  std::lock_guard lock(mu_);
  r->set_ping(ping_);
}

grpc::ServerUnaryReactor* FakeGrpcService::Answer(grpc::CallbackServerContext* context,
                                                  const char* method,
                                                  const google::protobuf::Message& request) {
  auto* reactor = context->DefaultReactor();
  std::optional<grpc::Status> failure;
  bool stall = false;
  {
    // Recording the request and entering it in `stalled_` happen under one lock, so a test that
    // has seen the call through `WaitForCalls` can `Release` it at once.
    std::lock_guard lock(mu_);
    requests_.push_back({method, request.SerializeAsString()});
    auto f = fail_.find(method);
    if (f != fail_.end() && !f->second.empty()) {
      failure = f->second.front();
      f->second.pop_front();
    } else if (stall_.count(method) && !down_) {
      // Not done after `Shutdown`, which has already emptied the list and would not finish this
      // reactor.
      stalled_.push_back(reactor);
      stall = true;
    }
  }
  cv_.notify_all();
  if (stall) return reactor;
  reactor->Finish(failure ? *failure : grpc::Status::OK);
  return reactor;
}

// `Fill` comes before `Answer`, because finishing the reactor sends the response. `#name` is the
// string that `Fail`, `Stall` and `WaitForCalls` match, such as "RttTest".
#define X(name, req, resp)                                                              \
  grpc::ServerUnaryReactor* FakeGrpcService::name(grpc::CallbackServerContext* context, \
                                                  const req* request, resp* response) { \
    Fill(response);                                                                     \
    return Answer(context, #name, *request);                                            \
  }
#include "ui/runtime/grpc_bridge/testing/unary_list.inc"
#undef X

template <class Msg>
grpc::ServerWriteReactor<Msg>* FakeGrpcService::OpenStream(const char* method,
                                                           const google::protobuf::Message& r) {
  auto* w = new StreamWriter<Msg>(this);
  bool down;
  {
    std::lock_guard lock(mu_);
    owned_.emplace_back(w);
    requests_.push_back({method, r.SerializeAsString()});
    // Read under the same lock as the registration: either `Shutdown` finds the writer in
    // `writers_` and ends it, or `down` is true and it is ended here.
    down = down_;
    if (!down) writers_.emplace(method, w);
  }
  cv_.notify_all();
  if (down) w->End(grpc::Status::CANCELLED);
  return w;
}

#define X(name, req, msg)                                                            \
  grpc::ServerWriteReactor<msg>* FakeGrpcService::name(grpc::CallbackServerContext*, \
                                                       const req* request) {         \
    return OpenStream<msg>(#name, *request);                                         \
  }
#include "ui/runtime/grpc_bridge/testing/stream_list.inc"
#undef X

void FakeGrpcService::Forget(Writer* w) {
  {
    std::lock_guard lock(mu_);
    // Found by pointer, as several streams can share a method name. `owned_` still holds the
    // object, so pointers handed out by `WritersOf` stay valid.
    for (auto it = writers_.begin(); it != writers_.end(); ++it) {
      if (it->second == w) {
        writers_.erase(it);
        break;
      }
    }
  }
  cv_.notify_all();
}

size_t FakeGrpcService::OpenStreams(const std::string& method) {
  std::lock_guard lock(mu_);
  return writers_.count(method);
}

// Waits for exactly `count`. A stream stops counting when its `OnDone` has run, not when its end
// was requested, so 0 means that the open ones have really finished.
bool FakeGrpcService::WaitForStreams(const std::string& method, size_t count,
                                     std::chrono::milliseconds guard) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, guard, [&] { return writers_.count(method) == count; });
}

std::vector<FakeGrpcService::Writer*> FakeGrpcService::WritersOf(const std::string& method) {
  std::lock_guard lock(mu_);
  std::vector<Writer*> out;
  auto [b, e] = writers_.equal_range(method);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

void FakeGrpcService::Push(const std::string& method, const google::protobuf::Message& message) {
  for (Writer* w : WritersOf(method)) w->Write(message);
}

void FakeGrpcService::EndStreams(const std::string& method, grpc::Status status) {
  for (Writer* w : WritersOf(method)) w->End(status);
}

}  // namespace corvane::grpc_testing
