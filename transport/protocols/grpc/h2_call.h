#pragma once

// gRPC calls over HTTP/2 streams, our own framing on the shared HTTP/2 layer: a POST to the call
// path with "content-type: application/grpc" and "te: trailers", length-prefixed messages both
// ways, and the call's status in the trailers ("grpc-status", "grpc-message"). Neither side asks
// for message compression.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "common/http2/http2.h"
#include "transport/protocols/grpc/call.h"

namespace quarl::grpctransport {

// gRPC status codes.
enum class Code : int {
  kOk = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "Canceled", "Unimplemented", ...; "Code(<n>)" for others.
std::string CodeName(int code);
// The error of a call that ended with `code`: "rpc error: code = <name> desc = <message>".
Error StatusError(int code, std::string_view message);
// The code a gRPC client reads from an HTTP status other than 200.
Code CodeOfHttpStatus(int status);
// grpc-message's encoding: bytes outside printable ASCII, and "%", as %XX.
std::string EncodeGrpcMessage(std::string_view s);
std::string DecodeGrpcMessage(std::string_view s);

inline constexpr std::string_view kGrpcContentType = "application/grpc";

// Received body data the message reader has not taken yet: the buffers from `next` on. An index
// rather than popping the front, which would move every buffer behind it each time.
struct Received {
  buf::MultiBuffer mb;
  size_t next = 0;
};

// What a client call is opened with.
struct CallHead {
  std::string scheme;  // "https" over a security layer, else "http"
  std::string authority;
  std::string path;
  std::string user_agent;
};

// Opens a client call on `session`: the request head goes out at once; the response head is
// awaited by the first Recv.
boost::asio::awaitable<Result<std::shared_ptr<Call>>> OpenClientCall(
    std::shared_ptr<http2::Session> session, CallHead head, boost::asio::any_io_executor ex);

// A server call over `stream`, whose request was accepted. Its response head goes out at once.
class ServerCall final : public Call, public std::enable_shared_from_this<ServerCall> {
 public:
  ServerCall(std::shared_ptr<http2::Stream> stream, net::Destination peer,
             boost::asio::any_io_executor ex);
  // Sends the response head.
  boost::asio::awaitable<Error> Start();
  // Ends the call with `code` (once; a call already ended by a failed receive keeps its code).
  boost::asio::awaitable<void> Finish(Code code, std::string message = {});

  boost::asio::awaitable<Result<Message>> Recv() override;
  std::optional<Message> TryRecv() override;
  boost::asio::awaitable<Error> Send(buf::MultiBuffer framed) override;
  bool CanCloseSend() const override { return false; }
  Error CloseSend() override { return {}; }
  void Cancel() override;
  void SetReadDeadline(clock::TimePoint t) override { stream_->SetReadDeadline(t); }
  void SetWriteDeadline(clock::TimePoint t) override { stream_->SetWriteDeadline(t); }
  net::Destination Peer() const override { return peer_; }
  const std::string* Metadata(std::string_view key) const override;

 private:
  const std::shared_ptr<http2::Stream> stream_;
  const net::Destination peer_;
  boost::asio::any_io_executor ex_;
  MessageParser parser_;
  Received pending_;
  std::mutex mu_;
  bool finished_ = false;
};

// Answers a request that is not a call of ours: 415 for a content type other than gRPC's, else a
// trailers-only response with `code`.
boost::asio::awaitable<void> Refuse(std::shared_ptr<http2::Stream> stream, Code code,
                                    std::string message);

// Whether the request head is a gRPC call (POST with a gRPC content type).
bool IsGrpcRequest(const http2::Request& req);

}  // namespace quarl::grpctransport
