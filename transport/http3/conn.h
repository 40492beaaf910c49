#pragma once

// HTTP/3 on one of our QUIC connections: the Session of session.h fed from the connection's
// streams, with requests and responses as awaitable exchanges whose bodies stream both ways.
//
// A client sends requests (`Request`) and reads their responses; a server hands every request to
// its handler as an Exchange and answers on it. The server's stream hook (session.h) sees each new
// bidirectional stream first. Bodies read from the connection are buffered up to `kBodyBuffer`
// per exchange; past it the stream is not read, so the peer's flow-control window holds it.
//
// Threads: all of it lives on the QUIC connection's loop. Ownership: the Conn owns the HTTP/3
// session and its exchanges; its reading tasks hold it weakly; exchanges hold it strongly.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/clock/clock.h"
#include "common/errors/errors.h"
#include "transport/http3/session.h"

namespace quarl::quic::endpoint {
class Session;
class Stream;
}  // namespace quarl::quic::endpoint

namespace quarl::http3 {

class Conn;

// One request and its response.
class Exchange {
 public:
  Exchange(std::shared_ptr<Conn> conn, int64_t id) : conn_(std::move(conn)), id_(id) {}
  ~Exchange();
  int64_t Id() const { return id_; }

  // Server: the request's head.
  const Headers& RequestHeaders() const { return request_; }
  // Client: waits for the response's head.
  boost::asio::awaitable<Result<Headers>> ResponseHeaders(clock::TimePoint deadline = {});
  // The peer's body as it arrives; 0 at its end. An error when the stream was reset (the code
  // in `ResetCode`) or the connection ended.
  boost::asio::awaitable<Result<size_t>> ReadBody(std::span<uint8_t> out,
                                                  clock::TimePoint deadline = {});
  // Server: the response head; its body follows unless `end` is set.
  Error Respond(const Headers& headers, bool end);
  // Queues body bytes, waiting while the connection holds too much of this stream unacknowledged.
  boost::asio::awaitable<Error> WriteBody(std::span<const uint8_t> data);
  Error EndBody();
  // Cancels the stream both ways.
  void Cancel(uint64_t code);
  std::optional<uint64_t> ResetCode() const { return reset_code_; }
  // Bytes of the peer's body that arrived and were not read yet: a ReadBody takes them at once.
  size_t Buffered() const { return buffered_; }

  static constexpr size_t kBodyBuffer = 1024 * 1024;

 private:
  friend class Conn;
  // Wakes whoever waits on this exchange.
  void Notify();
  boost::asio::awaitable<bool> WaitNotified(clock::TimePoint deadline);

  std::shared_ptr<Conn> conn_;
  int64_t id_;
  Headers request_;
  std::optional<Headers> response_;
  std::deque<std::vector<uint8_t>> body_;
  size_t body_front_ = 0;  // bytes of body_.front() already read
  size_t buffered_ = 0;
  bool body_ended_ = false;
  bool closed_ = false;
  std::optional<uint64_t> reset_code_;
  bool write_ended_ = false;
  bool read_ended_ = false;
  std::vector<std::function<void()>> waiters_;
};

class Conn : public std::enable_shared_from_this<Conn>, private StreamTransport {
 public:
  struct ServerOptions {
    // Each request, once its head arrived.
    std::function<void(std::shared_ptr<Exchange>)> on_request;
    // As session.h's: the first varint of each new bidirectional stream.
    std::function<Result<HookAnswer>(int64_t stream, uint64_t first_varint)> stream_hook;
    std::function<void(int64_t stream, std::span<const uint8_t> data, bool fin)> on_hooked_data;
    // Instead of `on_hooked_data`: a stream the hook took is handed over whole, with the bytes
    // read from it so far (the first varint included) and whether they ended it. HTTP/3 reads it
    // no further, so what the taker does not read yet stays in the stream's flow-control window.
    std::function<void(std::shared_ptr<quic::endpoint::Stream> stream, std::vector<uint8_t> head,
                       bool fin)>
        on_hooked_stream;
  };

  static Result<std::shared_ptr<Conn>> Client(std::shared_ptr<quic::endpoint::Session> quic);
  static Result<std::shared_ptr<Conn>> Server(std::shared_ptr<quic::endpoint::Session> quic,
                                              ServerOptions options);
  ~Conn() override;

  // Client: a request; its body follows through the exchange unless `end` is set.
  Result<std::shared_ptr<Exchange>> Request(const Headers& headers, bool end);
  // GOAWAY: no new requests; the ones running finish.
  Error Shutdown();
  quic::endpoint::Session& Quic() { return *quic_; }

 private:
  friend class Exchange;
  Conn(std::shared_ptr<quic::endpoint::Session> quic, bool server);
  Error Start(ServerOptions options);
  void Read(int64_t id);
  static boost::asio::awaitable<void> AcceptLoop(std::weak_ptr<Conn> self,
                                                 std::shared_ptr<quic::endpoint::Session> quic,
                                                 bool bidi);
  static boost::asio::awaitable<void> ReadLoop(std::weak_ptr<Conn> self,
                                               std::shared_ptr<quic::endpoint::Stream> s);
  Error FlushOut();
  void UpdateStreamLimit();
  void MaybeClosed(Exchange& e);
  Exchange* Find(int64_t id);

  // StreamTransport.
  Result<int64_t> OpenUniStream() override;
  Result<int64_t> OpenBidiStream() override;
  Error Write(int64_t id, std::span<const uint8_t> data, bool fin) override;
  void ResetStream(int64_t id, uint64_t code) override;
  void StopSending(int64_t id, uint64_t code) override;

  std::shared_ptr<quic::endpoint::Session> quic_;
  bool server_;
  std::unique_ptr<Session> h3_;
  ServerOptions options_;
  // Exchanges by stream, held weakly: an exchange its owner dropped is cancelled.
  std::map<int64_t, std::weak_ptr<Exchange>> exchanges_;
  // Streams whose exchange went after sending all of its side; they close at the peer's FIN.
  std::set<int64_t> written_;
  // Streams the hook took, with their bytes so far, until their reading task hands them over.
  std::map<int64_t, std::pair<std::vector<uint8_t>, bool>> taken_;
};

}  // namespace quarl::http3
