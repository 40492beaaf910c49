#pragma once

// CONNECT tunnels over one shared HTTP/2 connection to a proxy, on the core's HTTP/2 layer: each
// tunnel is one stream whose request body carries what the tunnel writes and whose response body
// what it reads. A full tunnel holds back its own stream through the flow-control window.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/buf/io.h"

namespace quarl::http2 {
class Session;
}

namespace quarl::http {

class H2Session {
 public:
  // Takes over `conn` (already secured, "h2" negotiated) and starts the session's tasks.
  static Result<std::shared_ptr<H2Session>> New(std::shared_ptr<buf::Conn> conn,
                                                boost::asio::any_io_executor ex);
  ~H2Session();

  // Opens a CONNECT stream to `target` (with the "proxy-authorization" value
  // `proxy_authorization` unless it is empty; `first` goes out with the request) and waits for
  // its response head: the tunnel on 200, "Proxy responded with non 200 code: " and the status
  // otherwise.
  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Connect(
      std::string target, std::string proxy_authorization, std::string first);

  // A response head and its body, read to its end (closing it ends the stream).
  struct Response {
    int status = 0;
    std::shared_ptr<buf::Conn> body;
  };
  // Sends a GET for "https://" `authority` `path` with the extra `headers` (lower-case names) and
  // waits for its response head.
  boost::asio::awaitable<Result<Response>> Get(
      std::string authority, std::string path,
      std::vector<std::pair<std::string, std::string>> headers);

  // Whether another stream may be opened: the connection is up and the library allows it.
  bool CanTakeNewStream();
  // Ends the connection and every stream on it.
  void Close(Error err = {});
  bool Closed();
  // Runs once when the connection ends (the cache lets its entry go there).
  void SetOnClose(std::function<void()> fn);

 private:
  explicit H2Session(std::shared_ptr<http2::Session> session);
  std::shared_ptr<http2::Session> session_;
};

}  // namespace quarl::http
