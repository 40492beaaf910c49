#pragma once

// The HTTP/1.1 pieces that the upgrade-based transports share: reading a request or response head
// from a core connection (with a size limit; the bytes read past the head are handed back, since
// they already belong to the stream that follows), writing a head, and the canonical form of
// header names.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "common/buf/io.h"
#include "common/clock/clock.h"

namespace quarl::http1 {

using Request = boost::beast::http::request<boost::beast::http::empty_body>;
using Response = boost::beast::http::response<boost::beast::http::empty_body>;

// The User-Agent the client transports send when no configured header sets one.
inline constexpr std::string_view kUserAgent = "Go-http-client/1.1";

template <class Message>
struct Head {
  Message message;
  // Bytes read past the head: the first bytes of the stream behind it.
  std::string rest;
};

// Reads one head of at most `limit` bytes. With a `timeout` (not zero) the read deadline of `conn`
// ends the wait after it (and is cleared afterwards). The error of the connection is returned as
// it is; a malformed or too large head gives the parser's reason.
boost::asio::awaitable<Result<Head<Request>>> ReadRequestHead(std::shared_ptr<buf::Conn> conn,
                                                              size_t limit,
                                                              clock::Duration timeout = {});
boost::asio::awaitable<Result<Head<Response>>> ReadResponseHead(std::shared_ptr<buf::Conn> conn,
                                                                size_t limit);

// The head as it goes on the wire, empty line included.
std::string SerializeHead(const Request& req);
std::string SerializeHead(const Response& res);

// "content-type" -> "Content-Type": the first letter and each one after "-" upper case, the rest
// lower case. A name with a space or other character outside a token is left as it is.
std::string CanonicalKey(std::string_view key);

// Whether the first value of `name` equals `want`, ignoring case.
template <class Fields>
bool FirstValueIs(const Fields& f, std::string_view name, std::string_view want);

bool EqualFold(std::string_view a, std::string_view b);

template <class Fields>
bool FirstValueIs(const Fields& f, std::string_view name, std::string_view want) {
  auto it = f.find(name);
  return it != f.end() && EqualFold(it->value(), want);
}

}  // namespace quarl::http1
