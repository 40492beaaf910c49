#pragma once

// CONNECT tunnels over one shared HTTP/2 connection to a proxy (nghttp2, bridged here). One task
// reads the connection and feeds the library, one writes what the library produces; each tunnel is
// one stream whose request body is fed by a task of its own from a pipe, and whose response body
// arrives in another pipe, so that a full tunnel holds back the reading task rather than piling up.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/buf/io.h"
#include "common/pipe/pipe.h"

struct nghttp2_session;

namespace quarl::http {

struct Account;
struct H2Stream;

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  // Takes over `conn` (already secured, "h2" negotiated) and starts the session's tasks.
  static Result<std::shared_ptr<H2Session>> New(std::shared_ptr<buf::Conn> conn,
                                                boost::asio::any_io_executor ex);
  ~H2Session();

  // Opens a CONNECT stream to `target` and waits for its response head: the tunnel on 200,
  // "Proxy responded with non 200 code: " and the status otherwise.
  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Connect(std::string target,
                                                                     std::optional<Account> account,
                                                                     std::string first);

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
  H2Session(std::shared_ptr<buf::Conn> conn, boost::asio::any_io_executor ex);
  static boost::asio::awaitable<void> ReadLoop(std::shared_ptr<H2Session> self);
  static boost::asio::awaitable<void> WriteLoop(std::shared_ptr<H2Session> self);
  static boost::asio::awaitable<void> Pump(std::shared_ptr<H2Session> self,
                                           std::shared_ptr<H2Stream> stream);
  boost::asio::awaitable<void> Wake();
  // Hands collected response data to the streams' pipes and ends the closed streams.
  boost::asio::awaitable<void> Deliver();

  friend struct H2Callbacks;

  std::shared_ptr<buf::Conn> conn_;
  boost::asio::any_io_executor ex_;
  pipe::Pipe wake_;
  std::mutex mu_;  // guards everything below, and every call into the library
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  bool closed_ = false;
  std::function<void()> on_close_;
};

}  // namespace quarl::http
