#pragma once

// The XHTTP server's request checks and its table of sessions. A session ties the uploads of one
// client (packet-up POSTs or one stream-up POST) to its download GET, which may come in any order;
// a session whose download never comes is dropped after kSessionLife.

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/clock/clock.h"
#include "common/sync/wait_queue.h"
#include "transport/protocols/splithttp/config.h"
#include "transport/protocols/splithttp/upload_queue.h"

namespace quarl::splithttp {

inline constexpr clock::Duration kSessionLife = std::chrono::seconds(30);

// The request host (perhaps with a port) names the configured host, letters in any case.
bool IsValidHTTPHost(std::string_view request_host, std::string_view config_host);

enum class Route {
  kRefused,       // answer `status` at once
  kDownload,      // a GET, or a stream-one POST when `session` is empty
  kStreamUpload,  // the one streamed POST of a stream-up session
  kPacket,        // packet `seq` of a packet-up session
};
struct Decision {
  Route route = Route::kRefused;
  int status = 0;
  // Whether the answer carries the common response headers (it passed the host and path checks).
  bool common_headers = false;
  std::string log;  // what to log at INFO for a refusal
  std::string session;
  std::string seq;
};
// Steps of the handler before it touches a session: host, path, padding, session and sequence,
// what the mode allows, the method. `target` is the request's path with its query.
Decision RouteRequest(const SplitHttpConfig& c, std::string_view method, std::string_view host,
                      std::string_view target, const std::string* referer);

// The answer to a packet-up body of `size` bytes that was read up to the limit plus one: 0 when
// taken, else 413 with its log text in `log`.
int CheckPacketSize(const SplitHttpConfig& c, size_t size, std::string* log);

class Session {
 public:
  explicit Session(size_t max_packets) : queue(std::make_shared<UploadQueue>(max_packets)) {}
  const std::shared_ptr<UploadQueue> queue;

  // The download request has come (or the table is closing): the reaper stands down.
  void MarkConnected() {
    std::lock_guard lock(waits_.Mutex());
    connected_ = true;
    waits_.WakeAll();
  }
  bool Connected() const {
    std::lock_guard lock(waits_.Mutex());
    return connected_;
  }
  template <class Executor, class Token>
  auto AsyncWaitConnected(const Executor& ex, Token&& token) {
    return waits_.AsyncWaitOn(
        ex, [this] { return connected_; }, std::forward<Token>(token));
  }

 private:
  mutable sync::WaitQueue waits_;
  bool connected_ = false;
};

class Sessions : public std::enable_shared_from_this<Sessions> {
 public:
  Sessions(SplitHttpConfig config, boost::asio::any_io_executor ex)
      : config_(std::move(config)), ex_(std::move(ex)) {}

  // The session of `id`, made (with its reaper) when there is none.
  std::shared_ptr<Session> Upsert(const std::string& id);
  // Marks the download of `s` as come: the reaper leaves it alone.
  static void Connected(Session& s) { s.MarkConnected(); }
  // Drops `id` when it still names `s` (the download request ended).
  void Remove(const std::string& id, const std::shared_ptr<Session>& s);
  size_t Size() const;
  // Closes every session's queue.
  void CloseAll();

 private:
  const SplitHttpConfig config_;
  const boost::asio::any_io_executor ex_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace quarl::splithttp
