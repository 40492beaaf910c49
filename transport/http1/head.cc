#include "transport/http1/head.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <cctype>
#include <sstream>

#include "common/buf/asio_stream.h"

namespace quarl::http1 {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

template <class Message>
asio::awaitable<Result<Head<Message>>> ReadHead(std::shared_ptr<buf::Conn> conn, size_t limit,
                                                clock::Duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  buf::AsioStream stream(ex, conn);
  beast::http::parser<Message::is_request::value, beast::http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limit));
  parser.eager(false);
  // The buffer holds the head and whatever came with it; it never needs more than the head's
  // limit and one read beyond it.
  beast::flat_buffer buffer(limit + 4096);
  if (timeout != clock::Duration{}) conn->SetReadDeadline(clock::Now() + timeout);
  auto [ec, n] = co_await beast::http::async_read_header(stream, buffer, parser,
                                                         asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (timeout != clock::Duration{}) conn->SetReadDeadline(clock::TimePoint{});
  if (ec) {
    if (stream.last()) co_return Err(stream.last());
    if (ec == asio::error::eof || ec == beast::http::error::partial_message) {
      co_return Err(errors::Eof());
    }
    co_return Err(errors::New(ec.message()));
  }
  Head<Message> head;
  head.message = parser.release();
  auto data = buffer.data();
  head.rest.assign(static_cast<const char*>(data.data()), data.size());
  co_return head;
}

template <class Message>
std::string Serialize(const Message& m) {
  std::ostringstream out;
  out << m.base();
  return out.str();
}

}  // namespace

asio::awaitable<Result<Head<Request>>> ReadRequestHead(std::shared_ptr<buf::Conn> conn,
                                                       size_t limit, clock::Duration timeout) {
  return ReadHead<Request>(std::move(conn), limit, timeout);
}

asio::awaitable<Result<Head<Response>>> ReadResponseHead(std::shared_ptr<buf::Conn> conn,
                                                         size_t limit) {
  return ReadHead<Response>(std::move(conn), limit, {});
}

std::string SerializeHead(const Request& req) { return Serialize(req); }
std::string SerializeHead(const Response& res) { return Serialize(res); }

std::string CanonicalKey(std::string_view key) {
  for (char c : key) {
    bool token = std::isalnum(static_cast<unsigned char>(c)) ||
                 std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace quarl::http1
