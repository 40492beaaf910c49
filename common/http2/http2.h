#pragma once

// HTTP/2 over any stream connection (a TLS connection, a plain socket, a pipe), on nghttp2, which
// is bridged here and nowhere else. A Session is one connection, in the client or the server
// role; a Stream is one request and its response, with bodies streamed both ways at once,
// response heads, trailers and resets.
//
// Threads: a session's tasks (one reads the connection and feeds the library, one writes what the
// library produces) run on the executor it was made with; every call into the library is made
// under the session's one lock, so Stream and Session operations may be called from any thread.
// No lock is held across a wait.
//
// Flow control: received data is handed back to the peer's window only once the stream's reader
// has taken it, so a slow reader holds back its own stream (and, past the connection window, the
// connection) instead of data piling up; what a stream has buffered is bounded by its window.
// Sent data waits in the stream until the library takes it; a writer waits while kOutLimit bytes
// are queued, so a peer that does not open its window holds the writer back.
//
// Ownership: a Session is held through shared_ptr by its users and by its own tasks until the
// connection ends; it owns the connection. A Stream handle is owned by one user; dropping it
// closes it (Close). Streams keep their session alive.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/buf/io.h"
#include "common/clock/clock.h"
#include "common/errors/errors.h"

namespace quarl::http2 {

namespace detail {
class Core;
struct StreamState;
}  // namespace detail

// Error codes of RST_STREAM and GOAWAY (RFC 9113 section 7).
inline constexpr uint32_t kNoError = 0x0;
inline constexpr uint32_t kProtocolError = 0x1;
inline constexpr uint32_t kInternalError = 0x2;
inline constexpr uint32_t kRefusedStream = 0x7;
inline constexpr uint32_t kCancel = 0x8;

// Flow-control windows we grant the peer. A stream's window bounds what one slow reader can have
// buffered; the connection's bounds the whole session. Large enough that one stream fills a
// fast link at tens of milliseconds of round trip.
inline constexpr int32_t kStreamWindow = 4 << 20;
inline constexpr int32_t kConnectionWindow = 16 << 20;
// Streams the peer may have open at once on one connection (SETTINGS_MAX_CONCURRENT_STREAMS).
inline constexpr uint32_t kMaxConcurrentStreams = 128;
// A server connection that brings no complete request head within this time is closed (the same
// limit bounds the HTTP/1.1 head of an h2c upgrade).
inline constexpr clock::Duration kRequestHeadTimeout = std::chrono::seconds(4);
// Bytes of an HTTP/1.1 upgrade head at most.
inline constexpr size_t kMaxUpgradeHeadBytes = 1 << 20;
// What one stream may hold for the library beyond what the peer's window takes.
inline constexpr size_t kOutLimit = 128 * 1024;

struct Header {
  std::string name;  // lower case on the wire
  std::string value;
};
using Headers = std::vector<Header>;

// The value of the last header named `name` (compared without regard to case), or null.
const std::string* FindHeader(const Headers& headers, std::string_view name);
// Sets `name` to `value`, replacing every earlier header of that name.
void SetHeader(Headers& headers, std::string_view name, std::string value);

struct Request {
  std::string method;  // "CONNECT" sends only :method and :authority
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  Headers headers;  // regular headers; names are sent in lower case
};

struct Response {
  int status = 0;
  Headers headers;
};

struct Settings {
  int32_t stream_window = kStreamWindow;
  int32_t connection_window = kConnectionWindow;
  uint32_t max_concurrent_streams = kMaxConcurrentStreams;
  // Server only: the time the first request head may take (0: none).
  clock::Duration head_timeout = kRequestHeadTimeout;
};

// One request and its response. As a buf::ReaderWriter it reads the peer's body and writes ours;
// CloseWrite ends our body (END_STREAM).
class Stream final : public buf::ReaderWriter, public buf::Closer {
 public:
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int32_t Id() const;

  // Server side: the request head the stream was opened with.
  const Request& RequestHead() const;
  // Server side: sends the response head; with `end` the response has no body. Fails once the
  // stream or the session ended, or when a head was sent already.
  boost::asio::awaitable<Error> Respond(Response head, bool end = false);

  // Client side: waits for the final response head (informational 1xx heads are skipped); fails
  // with the stream's reset or the session's end when none comes.
  boost::asio::awaitable<Result<Response>> ReadResponse();

  // The peer's body, as it arrives; errors::Eof() after its end, "http2: stream reset: <code>"
  // when the peer reset the stream, the session's cause when the connection ended.
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  // The trailers the peer sent after its body (empty before ReadMultiBuffer gave Eof, or when it
  // sent none).
  Headers Trailers() const;

  // Queues `mb` as body data; waits while kOutLimit bytes wait for the window. The closed-pipe
  // error after the body was ended or the stream closed.
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  // Ends our body once what is queued went out; with trailers they follow as the last HEADERS.
  boost::asio::awaitable<Error> End(Headers trailers);
  boost::asio::awaitable<Error> CloseWrite() override { return End({}); }

  // Deadlines for the waits of ReadMultiBuffer / ReadResponse and of WriteMultiBuffer
  // (buf::ErrTimeout() when they pass; TimePoint{} clears).
  void SetReadDeadline(clock::TimePoint t);
  void SetWriteDeadline(clock::TimePoint t);

  // Resets the stream with `code` unless it has ended; waiting readers and writers fail.
  void Reset(uint32_t code = kCancel);
  // Lets the stream go. A server stream ends its response (after what is queued; an empty 200
  // when no head was sent) and stops the request body with RST_STREAM NO_ERROR if the peer is
  // still sending; a client stream whose response has not ended is reset with CANCEL, else it
  // ends its body. Unread data is handed back to the connection's window. Idempotent.
  Error Close() override;

 private:
  friend class detail::Core;
  friend class Session;
  Stream(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::StreamState> st);
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::StreamState> st_;
};

// Handles one request on the server: called on a task of its own for each stream whose request
// head is complete. When it returns the stream is closed (Stream::Close).
using Handler = std::function<boost::asio::awaitable<void>(std::shared_ptr<Stream>)>;

class Session {
 public:
  // A client session over `conn` (secured and "h2" negotiated, or h2c with prior knowledge): the
  // preface and SETTINGS are sent at once.
  static Result<std::shared_ptr<Session>> Client(std::shared_ptr<buf::Conn> conn,
                                                 boost::asio::any_io_executor ex,
                                                 Settings settings = {});
  // A server session over `conn`, which begins with the client preface (TLS with "h2", or prior
  // knowledge). `first` holds bytes already read from `conn`.
  static Result<std::shared_ptr<Session>> Server(std::shared_ptr<buf::Conn> conn,
                                                 boost::asio::any_io_executor ex, Handler handler,
                                                 Settings settings = {},
                                                 std::span<const std::byte> first = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Client side: opens a stream with `req`; with `end` the request has no body. The head goes
  // out at once (or once the peer's stream limit allows); await ReadResponse for the answer.
  boost::asio::awaitable<Result<std::shared_ptr<Stream>>> Open(Request req, bool end = false);

  // Sends PING and waits for its acknowledgement.
  boost::asio::awaitable<Error> Ping();
  // Sends GOAWAY with `code`: no new streams; the connection ends once the open ones have.
  void GoAway(uint32_t code = kNoError);
  // Ends the connection and every stream on it; `err` is what waiters get (closed pipe when none).
  // From a thread that does not run the session's loop the connection itself is closed there.
  void Close(Error err = {});

  bool Closed() const;
  // Whether Open may be called: the connection is up, no GOAWAY came or went, and the peer's
  // limit of concurrent streams leaves room for one more.
  bool CanTakeNewStream() const;
  // Streams open now.
  size_t ActiveStreams() const;
  // Runs once when the connection ends (at once when it already has).
  void SetOnClose(std::function<void()> fn);
  // Waits until the connection has ended; gives the cause (none for an orderly end).
  boost::asio::awaitable<Error> Wait();

  const std::shared_ptr<buf::Conn>& Conn() const;

 private:
  friend class detail::Core;
  explicit Session(std::shared_ptr<detail::Core> core);
  std::shared_ptr<detail::Core> core_;
};

// ---- server entry points ----

// Serves HTTP/2 on `conn` after TLS negotiated "h2": returns when the connection has ended.
boost::asio::awaitable<Error> ServeTls(std::shared_ptr<buf::Conn> conn,
                                       boost::asio::any_io_executor ex, Handler handler,
                                       Settings settings = {});

// Serves HTTP/2 in the clear on `conn`: with prior knowledge (the connection starts with the
// client preface) or through an HTTP/1.1 request with "Upgrade: h2c" (answered 101, the request
// becomes stream 1). Any other HTTP/1.1 request is answered 505 and the connection closed. The
// head must arrive within settings.head_timeout. Returns when the connection has ended.
boost::asio::awaitable<Error> ServeCleartext(std::shared_ptr<buf::Conn> conn,
                                             boost::asio::any_io_executor ex, Handler handler,
                                             Settings settings = {});

// The first bytes of a cleartext connection, read up to an end: what ServeCleartext decides on.
struct UpgradeHead {
  enum class Kind { kPreface, kUpgrade, kOther, kBad };
  Kind kind = Kind::kBad;
  Request request;       // kUpgrade: the request of stream 1 (scheme "http")
  std::string settings;  // kUpgrade: the decoded HTTP2-Settings payload
  bool head_method = false;
  size_t consumed = 0;  // bytes of the head; what follows belongs to HTTP/2
  std::string error;    // kBad: why
};
// Parses the start of a cleartext connection. Gives none while `data` may still grow into a
// complete head (at most kMaxUpgradeHeadBytes; past that, kBad).
std::optional<UpgradeHead> ParseUpgradeHead(std::span<const std::byte> data);

}  // namespace quarl::http2
