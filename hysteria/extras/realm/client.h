#pragma once

// The rendezvous client: the JSON requests of the realm protocol over HTTP(S), bearing the realm
// token (registration, connect) or the session id (everything a registered server does), and the
// server's event stream. It holds no mutable state, so any number of tasks may use one client.
//
// Every request is bounded by `request_timeout` (10 seconds unless set), besides the caller's
// context; the event stream is bounded while it opens by the same limit and, once open, by the
// idle limit the caller gives (two heartbeat intervals for a server), so a rendezvous server that
// stops answering never holds a caller for ever.
//
// The HTTP exchange itself goes through `HttpTransport`, which the assembly provides (a direct
// connection, certificate checks as configured); the realm code never chooses a route.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "hysteria/extras/realm/addr.h"
#include "hysteria/extras/realm/event_stream.h"
#include "hysteria/extras/realm/punch_packet.h"
#include "hysteria/extras/realm/records.h"

namespace quarl::realm {

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A reply body; reads end at errors::Eof(). Reading honours the context the request was made
// under and the cancellation of the read itself.
class HttpBody {
 public:
  virtual ~HttpBody() = default;
  virtual boost::asio::awaitable<Result<size_t>> Read(std::span<char> dst) = 0;
  virtual void Close() = 0;
};

struct HttpReply {
  int status = 0;
  std::unique_ptr<HttpBody> body;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends the request under `ctx` and gives the reply once its head has arrived.
  virtual boost::asio::awaitable<Result<HttpReply>> Do(Context ctx, HttpRequest req) = 0;
};

inline constexpr clock::Duration kDefaultRequestTimeout = std::chrono::seconds(10);
inline constexpr size_t kErrorBodyLimit = 65536;

class EventStream {
 public:
  EventStream(std::unique_ptr<HttpBody> body, context::CancelFunc cancel, clock::Duration idle);
  ~EventStream();
  // The next punch event; errors::Eof() at the end of the stream; "realm event stream idle" when
  // nothing (not even a comment) arrived within the idle limit.
  boost::asio::awaitable<Result<PunchEvent>> Next();
  void Close();

 private:
  std::unique_ptr<HttpBody> body_;
  context::CancelFunc cancel_;
  clock::Duration idle_;
  EventStreamParser parser_;
  bool ended_ = false;
};

class Client {
 public:
  // Errors of kind ClientConfigError: "base URL is nil" (empty), "base URL scheme must be http or
  // https", "base URL host is required", "token is required".
  static Result<Client> New(std::string_view base_url, std::string token,
                            std::shared_ptr<HttpTransport> transport,
                            clock::Duration request_timeout = kDefaultRequestTimeout);
  // The base URL from the address's rendezvous scheme and host-and-port.
  static Result<Client> FromAddr(const Addr* addr, std::shared_ptr<HttpTransport> transport,
                                 clock::Duration request_timeout = kDefaultRequestTimeout);

  boost::asio::awaitable<Result<RegisterResponse>> Register(
      Context ctx, std::string realm_id, std::vector<std::string> addresses) const;
  boost::asio::awaitable<Error> Deregister(Context ctx, std::string realm_id,
                                           std::string session_id) const;
  boost::asio::awaitable<Result<HeartbeatResponse>> Heartbeat(
      Context ctx, std::string realm_id, std::string session_id,
      std::vector<std::string> addresses) const;
  boost::asio::awaitable<Result<realm::ConnectResponse>> Connect(Context ctx, std::string realm_id,
                                                                 std::vector<std::string> addresses,
                                                                 PunchMetadata meta) const;
  boost::asio::awaitable<Error> ConnectResponse(Context ctx, std::string realm_id,
                                                std::string session_id, std::string attempt_id,
                                                std::vector<std::string> addresses) const;
  boost::asio::awaitable<Result<std::unique_ptr<EventStream>>> Events(Context ctx,
                                                                      std::string realm_id,
                                                                      std::string session_id,
                                                                      clock::Duration idle) const;

  // "http" or "https", host (bracketed IPv6) with port, and the path prefix without slashes.
  const std::string& Origin() const { return origin_; }
  const std::string& BasePath() const { return base_path_; }

 private:
  Client() = default;
  struct Call {
    const char* method;
    std::string realm_id;
    std::string sub_path;  // below v1/ID, empty for none
    std::string bearer;
    std::string body;  // JSON, empty for none
    int success;
  };
  Result<HttpRequest> Build(const Call& call) const;
  // The body of a successful reply (read in full), or the refusal as a StatusError.
  boost::asio::awaitable<Result<std::string>> Exchange(Context ctx, Call call) const;

  std::string origin_;
  std::string base_path_;
  std::string token_;
  std::shared_ptr<HttpTransport> transport_;
  clock::Duration request_timeout_ = kDefaultRequestTimeout;
};

}  // namespace quarl::realm
