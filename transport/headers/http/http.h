#pragma once

// HTTP/1.1 camouflage of a raw TCP stream. The client puts a request header in front of its first
// write and takes a response header off the front of what it reads; the server reads and checks
// the request header, puts a response header in front of its first write, and answers a request
// it refuses (wrong path: 404; too long or malformed: 400) when it closes without having written.
//
// Headers are built once per connection into one pooled buffer (random picks and the Date are
// fixed when the connection is wrapped) and written in one call. The header reader reuses one
// pooled buffer and copies only header bytes aside; bytes that came in behind the header are
// handed out before the connection is read again.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "common/buf/io.h"
#include "kivo/transport/headers/http/http.pb.h"
#include "transport/headers/header.h"

namespace quarl::headers::http {

using Config = kivo::transport::headers::http::Config;
using RequestConfig = kivo::transport::headers::http::RequestConfig;
using ResponseConfig = kivo::transport::headers::http::ResponseConfig;

// The largest header the reader takes.
inline constexpr size_t kMaxHeaderBytes = 8192;

// "Header too long." and "Header Mismatch.".
const Error& ErrHeaderTooLong();
const Error& ErrHeaderMismatch();

// The one-shot reading role: the bytes that came behind the peer's header (a null buffer for
// none), or the error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual boost::asio::awaitable<Result<buf::Buffer>> Read(buf::Conn& conn) = 0;
};

// The one-shot writing role.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual boost::asio::awaitable<Error> Write(buf::Conn& conn) = 0;
};

class NoOpReader final : public Reader {
 public:
  boost::asio::awaitable<Result<buf::Buffer>> Read(buf::Conn&) override { co_return buf::Buffer(); }
};

class NoOpWriter final : public Writer {
 public:
  boost::asio::awaitable<Error> Write(buf::Conn&) override { co_return Error(); }
};

// A complete header in one pooled buffer, written once.
class HeaderWriter final : public Writer {
 public:
  explicit HeaderWriter(buf::Buffer header) : header_(std::move(header)) {}
  boost::asio::awaitable<Error> Write(buf::Conn& conn) override;
  // The header text, empty once written (for tests).
  std::string Text() const;

 private:
  buf::Buffer header_;
};

// Reads the peer's header up to and including the empty line, optionally checking it against an
// expected request.
class HeaderReader final : public Reader {
 public:
  HeaderReader& ExpectThisRequest(RequestConfig expected);
  boost::asio::awaitable<Result<buf::Buffer>> Read(buf::Conn& conn) override;
  // The request target of the last accepted request (empty before).
  const std::string& RequestTarget() const { return target_; }

 private:
  std::optional<RequestConfig> expected_;
  std::string target_;
};

// Parses `head` as the start of an HTTP request. With `complete` the head ends with its empty
// line and must parse whole; without, an input that merely ends early is fine (none returned).
// On success with `complete`, `target` receives the request target.
Error ParseRequest(std::string_view head, bool complete, std::string* target = nullptr);

// The stream wrapped in the camouflage of one side.
class Conn final : public buf::Conn, public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<buf::Conn> inner, std::unique_ptr<Reader> reader,
       std::unique_ptr<Writer> writer, std::unique_ptr<Writer> error_writer,
       std::unique_ptr<Writer> mismatch_writer, std::unique_ptr<Writer> too_long_writer);
  ~Conn() override;

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override;
  boost::asio::awaitable<Error> CloseWrite() override { return inner_->CloseWrite(); }
  // With the own header never written, sends the answer that fits the reader's last error first
  // (on a task of its own, then closes the inner connection); otherwise closes at once.
  Error Close() override;
  Error SetReadDeadline(clock::TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(clock::TimePoint t) override { return inner_->SetWriteDeadline(t); }
  net::Destination LocalAddr() const override { return inner_->LocalAddr(); }
  net::Destination RemoteAddr() const override { return inner_->RemoteAddr(); }

  // The error of the header reader (for tests).
  const Error& ErrReason() const { return err_reason_; }

 private:
  static boost::asio::awaitable<void> AnswerAndClose(std::shared_ptr<buf::Conn> inner,
                                                     std::unique_ptr<Writer> answer);

  std::shared_ptr<buf::Conn> inner_;
  buf::Buffer read_buffer_;
  std::unique_ptr<Reader> one_time_reader_;
  std::unique_ptr<Writer> one_time_writer_;
  std::unique_ptr<Writer> error_writer_;
  std::unique_ptr<Writer> error_mismatch_writer_;
  std::unique_ptr<Writer> error_too_long_writer_;
  Error err_reason_;
  std::optional<boost::asio::any_io_executor> ex_;  // where the closing answer is written
  bool closed_ = false;
};

class Authenticator final : public ConnectionAuthenticator {
 public:
  explicit Authenticator(Config config) : config_(std::move(config)) {}

  std::shared_ptr<buf::Conn> Client(std::shared_ptr<buf::Conn> conn) override;
  std::shared_ptr<buf::Conn> Server(std::shared_ptr<buf::Conn> conn) override;

  // The request header (random picks made now).
  std::unique_ptr<HeaderWriter> GetClientWriter() const;
  // The response header (the default 200 answer without a response template).
  std::unique_ptr<HeaderWriter> GetServerWriter() const;

 private:
  const Config config_;
};

// The fixed answers of the server: 400 Bad Request and 404 Not Found, each with Connection,
// Cache-Control and Content-Length 0, and the Date.
std::unique_ptr<HeaderWriter> BadRequestWriter();
std::unique_ptr<HeaderWriter> NotFoundWriter();

// The HTTP date (IMF-fixdate) of a Unix time in seconds.
std::string FormatHttpDate(int64_t unix_seconds);

// Registers the creator of kivo.transport.headers.http.Config.
void Register();

}  // namespace quarl::headers::http
