#include "ui/runtime/grpc_bridge/grpc_bridge.h"

#include <grpcpp/generic/generic_stub.h>

#include <climits>
#include <mutex>

namespace corvane::grpc_bridge {

namespace {

const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "CANCELLED";
    case grpc::StatusCode::UNKNOWN:
      return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND:
      return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED:
      return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL:
      return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE:
      return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS:
      return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "UNAUTHENTICATED";
    default:
      return "UNKNOWN";
  }
}

}  // namespace

void KeepCallbackQueue() {
  struct Keeper {
    std::shared_ptr<grpc::Channel> channel;
    grpc::GenericStub stub;
    grpc::ClientContext context;
    grpc::ByteBuffer request;
    grpc::ByteBuffer response;
    explicit Keeper(std::shared_ptr<grpc::Channel> c) : channel(c), stub(std::move(c)) {
      grpc::Slice empty("");
      request = grpc::ByteBuffer(&empty, 1);
    }
  };
  static std::once_flag once;
  // Held from a static, never destroyed: the queue must outlive every channel and server.
  static Keeper* keeper = nullptr;
  std::call_once(once, [] {
    keeper = new Keeper(grpc::CreateChannel("unix:/nonexistent/kivo-callback-queue",
                                            grpc::InsecureChannelCredentials()));
    // The first callback call takes the channel's reference on the queue; it fails at once.
    keeper->stub.UnaryCall(&keeper->context, "/kivo.Keep/Alive", grpc::StubOptions(),
                           &keeper->request, &keeper->response, [](grpc::Status) {});
  });
}

std::string StatusText(const grpc::Status& status) {
  std::string text = CodeName(status.error_code());
  if (!status.error_message().empty()) {
    text += ": ";
    text += status.error_message();
  }
  return text;
}

quarl::Error StatusError(const grpc::Status& status) {
  return quarl::errors::NewTyped(status.error_code(), StatusText(status));
}

std::optional<grpc::StatusCode> CodeOf(const quarl::Error& error) {
  const grpc::StatusCode* code = quarl::errors::As<grpc::StatusCode>(error);
  if (code == nullptr) return std::nullopt;
  return *code;
}

std::shared_ptr<grpc::Channel> OpenUnixChannel(const std::string& socket_path) {
  KeepCallbackQueue();
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, 300 * 1000);
  // No keep-alive pings: the core is on this machine and ends its socket when it stops.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);
  // A call that is not told to wait fails as soon as a connection attempt does, so an attempt gets
  // the control channel's whole 3 s: on a busy or slow machine the socket's HTTP/2 greeting can take
  // over a second, and a shorter attempt fails calls to a core that is running. Between attempts
  // the wait stays short, to reconnect soon after the core has started listening.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 3000);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  return grpc::CreateCustomChannel("unix:" + socket_path, grpc::InsecureChannelCredentials(), args);
}

}  // namespace corvane::grpc_bridge
