#pragma once

// HTTP/1.1 messages as the proxy server and client read and write them: a read-ahead buffer over a
// byte stream, heads parsed by Beast into a parser that stays alive for the body, bodies copied in
// the framing they arrived with, and heads serialized by hand so that header order and spelling
// pass through unchanged. Malformed or oversized input ends in an error value, never more.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/buf/io.h"
#include "common/buf/multi_buffer.h"
#include "common/errors/errors.h"

namespace quarl::http {

namespace beast_http = boost::beast::http;
using Header = beast_http::fields;

// The room of the read-ahead buffers: one pooled Buffer after its headroom.
inline constexpr size_t kReaderSize = 8132;

// A request line longer than the read-ahead buffer.
const Error& ErrRequestLineTooLong();
// A head (request or status line and header lines) longer than the read-ahead buffer.
const Error& ErrHeaderTooLarge();
// A head or body that breaks the message syntax.
const Error& ErrMalformed();

// Bytes read ahead from a byte stream. What the parser has not consumed stays here for the body or
// for whoever takes the stream over.
class InputBuffer {
 public:
  explicit InputBuffer(std::shared_ptr<buf::ByteReader> src, size_t capacity = kReaderSize);

  std::span<const std::byte> Data() const { return {data_.data() + begin_, end_ - begin_}; }
  void Consume(size_t n);
  bool Full() const { return begin_ == 0 && end_ == data_.size(); }
  // Reads at least one more byte into the free room (moving what is held to the front first);
  // errors::Eof() at the end of the stream. Fails when nothing more fits.
  boost::asio::awaitable<Error> Fill();
  // What is held, in pooled buffers; the buffer is empty afterwards.
  buf::MultiBuffer TakeHeld();
  const std::shared_ptr<buf::ByteReader>& Source() const { return src_; }

 private:
  std::shared_ptr<buf::ByteReader> src_;
  std::vector<std::byte> data_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

template <bool kRequest>
using Parser = beast_http::parser<kRequest, beast_http::buffer_body>;
using RequestParser = Parser<true>;
using ResponseParser = Parser<false>;

// A parser with the limits of this package: the head must fit the read-ahead buffer, the body may
// be of any length.
std::unique_ptr<RequestParser> NewRequestParser();
std::unique_ptr<ResponseParser> NewResponseParser(bool head_request);

// Reads one message head into `p`. Errors: the stream's own (errors::Eof() before the first byte
// too), ErrRequestLineTooLong(), ErrHeaderTooLarge() or ErrMalformed() around Beast's reason.
boost::asio::awaitable<Error> ReadRequestHead(InputBuffer& in, RequestParser& p);
boost::asio::awaitable<Error> ReadResponseHead(InputBuffer& in, ResponseParser& p);

// Copies the body that `p` announces from `in` to `out`: as it came for a known length or a body
// ending with the stream, re-framed in chunks when `chunked` is set (the chunk extensions and
// trailers of the original are not kept).
boost::asio::awaitable<Error> CopyRequestBody(InputBuffer& in, RequestParser& p, buf::Writer& out,
                                              bool chunked);
boost::asio::awaitable<Error> CopyResponseBody(InputBuffer& in, ResponseParser& p, buf::Writer& out,
                                               bool chunked);

// The parts of a request target.
struct Target {
  std::string scheme;      // empty for origin and authority forms
  std::string host;        // "host", "host:port" or "[v6]:port"; empty for origin form
  std::string path_query;  // origin form of the target, at least "/"
};
// Splits a request target: absolute form ("http://host/path?q"), origin form ("/path") or, for
// CONNECT, authority form ("host:port").
Target ParseTarget(std::string_view target, bool connect);

// "Name: value\r\n" for every field in order.
void AppendFields(std::string& out, const Header& h);
// A string as pooled buffers.
buf::MultiBuffer ToBuffers(std::string_view s);

// Whether `s` equals `lower` ignoring ASCII case.
bool EqualFold(std::string_view s, std::string_view lower);
std::string_view TrimSpace(std::string_view s);

}  // namespace quarl::http
