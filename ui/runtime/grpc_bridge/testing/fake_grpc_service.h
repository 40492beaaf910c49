#pragma once

// A stand-in for the core's control service: a gRPC server on a Unix socket that answers every
// unary call with an empty response, records each request, and can fail or stall a method. Server
// streams stay open until the test ends them; the test pushes their messages.

#include "kivo/grpcservice/grpcservice.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace corvane::grpc_testing {

class FakeGrpcService final : public kivo::grpcservice::GrpcService::CallbackService {
 public:
  // Listens on "unix:" + `socket_path`; a server that cannot listen aborts the test (nullptr
  // server) through `Ok()`.
  explicit FakeGrpcService(std::string socket_path);
  ~FakeGrpcService() override;

  bool Ok() const { return server_ != nullptr; }
  const std::string& SocketPath() const { return path_; }

  // The methods called so far, in order of arrival ("NotifyHandlerChange", ...).
  std::vector<std::string> Calls();
  void ClearCalls();
  // The requests of one method, in order of arrival.
  template <class Req>
  std::vector<Req> Requests(const std::string& method) {
    std::lock_guard lock(mu_);
    std::vector<Req> out;
    for (const auto& r : requests_) {
      if (r.method != method) continue;
      Req q;
      q.ParseFromString(r.bytes);
      out.push_back(std::move(q));
    }
    return out;
  }
  // Blocks (bounded by `guard` of real time) until `method` has been called `count` times.
  bool WaitForCalls(const std::string& method, size_t count,
                    std::chrono::milliseconds guard = std::chrono::seconds(10));

  // The next `times` calls of `method` fail with `status`.
  void Fail(const std::string& method, grpc::Status status, int times = 1);
  // Calls of `method` get no answer until `Release` (or the server's end).
  void Stall(const std::string& method);
  void Release();

  // The answers of the calls that return data.
  void SetSelectedHandlers(kivo::grpcservice::SelectedHandlersResponse r);
  void SetCurrentOutbound(kivo::grpcservice::CurrentOutboundResponse r);
  void SetRtt(uint32_t ping_ms);

  // Server streams: how many are open, a message to every open one, and their end.
  size_t OpenStreams(const std::string& method);
  bool WaitForStreams(const std::string& method, size_t count,
                      std::chrono::milliseconds guard = std::chrono::seconds(10));
  void Push(const std::string& method, const google::protobuf::Message& message);
  void EndStreams(const std::string& method, grpc::Status status);

  // Stops the server: stalled calls and open streams end with CANCELLED.
  void Shutdown();

#define X(name, req, resp)                                                                 \
  grpc::ServerUnaryReactor* name(grpc::CallbackServerContext* context, const req* request, \
                                 resp* response) override;
#include "ui/runtime/grpc_bridge/testing/unary_list.inc"
#undef X

#define X(name, req, msg)                                                                       \
  grpc::ServerWriteReactor<msg>* name(grpc::CallbackServerContext* context, const req* request) \
      override;
#include "ui/runtime/grpc_bridge/testing/stream_list.inc"
#undef X

  // Open stream writers; internal to the fake.
  struct Writer {
    virtual ~Writer() = default;
    virtual void Write(const google::protobuf::Message& m) = 0;
    virtual void End(grpc::Status status) = 0;
  };
  void Forget(Writer* w);

 private:
  std::vector<Writer*> WritersOf(const std::string& method);

 private:
  struct Request {
    std::string method;
    std::string bytes;
  };
  void Fill(google::protobuf::Message* response);
  void Fill(kivo::grpcservice::SelectedHandlersResponse* response);
  void Fill(kivo::grpcservice::CurrentOutboundResponse* response);
  void Fill(kivo::grpcservice::RttTestResponse* response);
  grpc::ServerUnaryReactor* Answer(grpc::CallbackServerContext* context, const char* method,
                                   const google::protobuf::Message& request);
  template <class Msg>
  grpc::ServerWriteReactor<Msg>* OpenStream(const char* method, const google::protobuf::Message& r);

  std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;                         // guarded by mu_
  std::map<std::string, std::deque<grpc::Status>> fail_;  // guarded by mu_
  std::set<std::string> stall_;                           // guarded by mu_
  std::vector<grpc::ServerUnaryReactor*> stalled_;        // guarded by mu_
  std::multimap<std::string, Writer*> writers_;           // open ones; guarded by mu_
  std::vector<std::unique_ptr<Writer>> owned_;            // every one; guarded by mu_
  kivo::grpcservice::SelectedHandlersResponse selected_;  // guarded by mu_
  kivo::grpcservice::CurrentOutboundResponse current_;    // guarded by mu_
  uint32_t ping_ = 0;                                     // guarded by mu_
  bool down_ = false;                                     // guarded by mu_
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace corvane::grpc_testing
