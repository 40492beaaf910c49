#pragma once

// The gRPC server of a running core, on which the control service is served: a Unix socket
// without TLS (`port` 0), or TCP with a fresh self-signed certificate and client certificates
// checked against the configured authority. It owns the endpoint and the server-wide transport
// settings and knows nothing of the service's calls.
//
// Connections on the socket are accepted by the server's own task on the core's control loop and
// handed to gRPC one by one, so the listener, and the file, are the server's: nothing gRPC does
// binds a path.
//
// Lifetime: services register before Start; the server keeps them until it is destroyed. Close
// (the core's close) runs the registered stop hooks (the service ends its streams), stops
// accepting, shuts gRPC down with a 5 s deadline after which the calls left are cancelled, waits
// for them, and removes the socket file. Close must not run on a thread of the core: it waits for
// work it posts there.

#include "common/errors/errors.h"
#include "common/task/task.h"
#include "kivo/grpc/grpc.pb.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace grpc {
class CallbackGenericService;
class Server;
class ServerBuilder;
class Service;
}  // namespace grpc

namespace quarl::grpcserver {

class SocketFile;

class GrpcServer : public std::enable_shared_from_this<GrpcServer> {
 public:
  // Flow control of every connection: the initial window of a stream and of a connection.
  static constexpr int kStreamWindow = 65536;
  static constexpr int kConnectionWindow = 131072;
  // How long the close lets calls in progress finish before it cancels them.
  static constexpr std::chrono::seconds kShutdownDeadline{5};

  GrpcServer(const kivo::grpc::GrpcConfig& config, task::Executor ex);
  ~GrpcServer();
  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  // Registers a service; before Start only.
  void RegisterService(std::shared_ptr<grpc::Service> service);
  // Run first by Close, in order: the services end what waits on them.
  void AddStopHook(std::function<void()> hook);

  // Opens the listener and serves in the background; returns once the listener is ready.
  Error Start();
  // Begins Close in the background and returns at once.
  Error Stop();
  Error Close();

  const kivo::grpc::GrpcConfig& Config() const { return config_; }
  // The TCP port of the TLS form once started (0 before).
  int Port() const { return port_; }

 private:
  friend Result<std::shared_ptr<GrpcServer>> NewGrpcServer(const kivo::grpc::GrpcConfig& config,
                                                           task::Executor ex);
  Error StartTls();
  Error StartSocket();

  const kivo::grpc::GrpcConfig config_;
  const task::Executor ex_;
  std::mutex mu_;
  std::unique_ptr<grpc::ServerBuilder> builder_;
  // Answers every method no service registered with UNIMPLEMENTED (and keeps a server without
  // services valid).
  std::unique_ptr<grpc::CallbackGenericService> unknown_methods_;
  std::unique_ptr<grpc::Server> server_;
  std::vector<std::shared_ptr<grpc::Service>> services_;
  std::vector<std::function<void()>> stop_hooks_;
  std::unique_ptr<SocketFile> socket_;
  struct Acceptor;
  std::shared_ptr<Acceptor> acceptor_;
  int port_ = 0;
  bool started_ = false;
  bool closed_ = false;
};

// The control server of `config`; opens nothing. TLS form errors: "failed to generate
// certificate: %s", "failed to load key pair: %s", "failed to parse CA certificate".
Result<std::shared_ptr<GrpcServer>> NewGrpcServer(const kivo::grpc::GrpcConfig& config,
                                                  task::Executor ex);

}  // namespace quarl::grpcserver
