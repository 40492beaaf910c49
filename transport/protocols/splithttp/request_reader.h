#pragma once

// The HTTP/1.1 request reader of the XHTTP server. It does no I/O: the serving loop feeds it the
// bytes it read, and it hands back the request head once complete, then the body as it arrives
// (sized by Content-Length or chunked), so that a body of any length can be read while its
// response streams. One reader parses one request; bytes past its end belong to the next one.

#include <boost/beast/http/fields.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "common/buf/multi_buffer.h"
#include "common/errors/errors.h"

namespace quarl::splithttp {

// A request head larger than this is refused.
inline constexpr size_t kMaxHeaderBytes = 8192;

struct Http1Head {
  std::string method;
  std::string target;
  int version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  boost::beast::http::fields fields;
  // The connection may carry another request after this one.
  bool keep_alive = true;
  // The client waits for "100 Continue" before it sends the body.
  bool expect_continue = false;
  // A body follows the head (sized and not empty, or chunked).
  bool has_body = false;
};

class RequestReader {
 public:
  RequestReader();
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Parses what it can of `data` and returns the bytes it used; the caller keeps the rest and
  // offers it again with more behind it. Only the head needs to be offered whole: body bytes are
  // taken as they come. A call that completes the head stops there, so that what follows (the
  // body, good or bad) is the business of the next call. A malformed request fails with the
  // parser's reason; afterwards Status() gives the answer it deserves (431 for a head over
  // kMaxHeaderBytes, else 400).
  Result<size_t> Put(std::span<const std::byte> data);

  bool HeadDone() const;
  // The whole request, body included, has been parsed.
  bool Done() const;
  // Valid once HeadDone.
  const Http1Head& Head() const { return head_; }
  // The body bytes parsed so far and not yet taken.
  buf::MultiBuffer TakeBody();
  int32_t Buffered() const { return body_.Len(); }
  int Status() const { return status_; }

 private:
  class Parser;
  friend class Parser;
  std::unique_ptr<Parser> parser_;
  Http1Head head_;
  buf::MultiBuffer body_;
  int status_ = 0;
};

}  // namespace quarl::splithttp
