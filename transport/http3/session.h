#pragma once

// HTTP/3 over the streams of one QUIC connection, on nghttp3, which is bridged here and nowhere
// else. A Session is one connection's HTTP/3 layer in the client or the server role; it does no
// I/O of its own: stream bytes that arrived go in through `Feed`, and what HTTP/3 has to send goes
// out through the `StreamTransport` it was given, when `Flush` runs. Requests and responses
// stream their bodies both ways; QPACK runs inside nghttp3.
//
// The server's stream hook sees, for every new bidirectional stream, the first variable-length
// integer of the stream, read ahead without consuming it: a stream it takes is handed over with
// its bytes intact and HTTP/3 never sees it; one it does not take is served as a request; an
// error cancels the stream in both directions with the code 0x10D.
//
// Flow control: `Feed` hands every byte to the library or the hook at once, so the QUIC layer
// may give the credit back as soon as it returns.
//
// Threads: a Session belongs to its connection's loop; nothing here locks. Ownership: the
// transport outlives the session; handlers are called from inside `Feed` and `Flush` and may call
// back into the session.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/errors/errors.h"

struct nghttp3_conn;

namespace quarl::http3 {

// The code a stream refused by the hook is cancelled with, both directions.
inline constexpr uint64_t kHookErrorCode = 0x10D;
inline constexpr uint64_t kNoError = 0x100;  // H3_NO_ERROR
inline constexpr uint64_t kRequestCancelled = 0x10C;

// What the HTTP/3 layer needs of the QUIC connection beneath it.
class StreamTransport {
 public:
  virtual ~StreamTransport() = default;
  // Our next unidirectional stream (control and QPACK streams).
  virtual Result<int64_t> OpenUniStream() = 0;
  // Our next bidirectional stream (a client's request).
  virtual Result<int64_t> OpenBidiStream() = 0;
  // Queues bytes (and the FIN) on a stream; the transport keeps them until acknowledged.
  virtual Error Write(int64_t id, std::span<const uint8_t> data, bool fin) = 0;
  // RESET_STREAM for our side of the stream.
  virtual void ResetStream(int64_t id, uint64_t code) = 0;
  // STOP_SENDING for the peer's side.
  virtual void StopSending(int64_t id, uint64_t code) = 0;
};

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// "http3: ..." errors: a library failure is wrapped with nghttp3's text.
const Error& ErrSessionClosed();
const Error& ErrNoSuchStream();

enum class HookAnswer { kNotTaken, kTaken };

class Session {
 public:
  struct Handlers {
    // A peer's head (request on a server, response on a client) is complete.
    std::function<void(int64_t stream, const Headers& headers, bool fin)> on_headers;
    std::function<void(int64_t stream, std::span<const uint8_t> data)> on_data;
    // The peer's body ended.
    std::function<void(int64_t stream)> on_end;
    // The stream ended on both sides (code 0x100 when cleanly) or was reset.
    std::function<void(int64_t stream, uint64_t code)> on_close;
    // Server only: the first varint of a new bidirectional stream. An error cancels the stream.
    std::function<Result<HookAnswer>(int64_t stream, uint64_t first_varint)> stream_hook;
    // Bytes of a stream the hook took, the first ones included; `fin` at its end.
    std::function<void(int64_t stream, std::span<const uint8_t> data, bool fin)> on_hooked_data;
    // The peer sent GOAWAY.
    std::function<void(int64_t id)> on_goaway;
  };

  static Result<std::unique_ptr<Session>> Client(StreamTransport& transport, Handlers handlers);
  static Result<std::unique_ptr<Session>> Server(StreamTransport& transport, Handlers handlers);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Client: a request; the body follows through `WriteBody` / `EndBody` unless `end` is set.
  Result<int64_t> SubmitRequest(const Headers& headers, bool end);
  // Server: the response on a request stream.
  Error SubmitResponse(int64_t stream, const Headers& headers, bool end);
  Error WriteBody(int64_t stream, std::span<const uint8_t> data);
  Error EndBody(int64_t stream);
  // Cancels a request stream both ways.
  void Cancel(int64_t stream, uint64_t code);

  // Bytes arrived on a stream (in order), with its FIN.
  Error Feed(int64_t stream, std::span<const uint8_t> data, bool fin);
  // The peer reset its side of a stream.
  void OnStreamReset(int64_t stream, uint64_t code);
  // The QUIC stream is closed in both directions; `on_close` follows.
  void OnStreamClosed(int64_t stream, uint64_t code);
  // Hands everything HTTP/3 has to send to the transport.
  Error Flush();
  // GOAWAY: no new requests; the ones running finish.
  Error Shutdown();
  // Server: how many bidirectional streams the QUIC layer let the client open so far, which
  // bounds the stream ids the client's frames may name.
  void SetMaxClientStreamsBidi(uint64_t n);

  struct Body;

 private:
  Session(StreamTransport& transport, Handlers handlers, bool server);
  Error Start();
  Error ReadIntoLibrary(int64_t stream, std::span<const uint8_t> data, bool fin);
  Body& BodyOf(int64_t stream);

  friend struct Bridge;
  StreamTransport& transport_;
  Handlers handlers_;
  bool server_;
  nghttp3_conn* conn_ = nullptr;
  std::map<int64_t, std::unique_ptr<Body>> bodies_;
  std::map<int64_t, Headers> heads_;
  // Server: new bidirectional streams whose first varint is not complete yet.
  std::map<int64_t, std::vector<uint8_t>> pending_;
  enum class Route : uint8_t { kHttp3, kHook, kDropped };
  std::map<int64_t, Route> routes_;
  // Streams we cancelled whose peer may still send: what arrives on them is dropped (the library
  // has forgotten them and would take the bytes for a new stream).
  std::set<int64_t> cancelled_;
  bool failed_ = false;
};

}  // namespace quarl::http3
