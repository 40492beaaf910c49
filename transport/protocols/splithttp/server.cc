#include "transport/protocols/splithttp/server.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/clock/timer.h"

namespace quarl::splithttp {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// "host:port" -> host, "[v6]:port" -> v6; a text with a colon that is no such pair gives "".
std::string HostPart(std::string_view hostport) {
  if (hostport.starts_with('[')) {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return {};
    std::string_view rest = hostport.substr(end + 1);
    if (!rest.starts_with(':')) return {};
    return std::string(hostport.substr(1, end - 1));
  }
  size_t colon = hostport.rfind(':');
  if (hostport.find(':') != colon) return {};  // a bare IPv6 address needs its brackets
  return std::string(hostport.substr(0, colon));
}

bool ModeAllows(const std::string& mode, std::string_view a, std::string_view b) {
  return mode.empty() || mode == "auto" || mode == a || mode == b;
}

Decision Refuse(int status, bool common, std::string log) {
  Decision d;
  d.status = status;
  d.common_headers = common;
  d.log = std::move(log);
  return d;
}

}  // namespace

bool IsValidHTTPHost(std::string_view request_host, std::string_view config_host) {
  std::string r = Lower(request_host);
  std::string c = Lower(config_host);
  if (r.find(':') != std::string::npos) return HostPart(r) == c;
  return r == c;
}

Decision RouteRequest(const SplitHttpConfig& c, std::string_view method, std::string_view host,
                      std::string_view target, const std::string* referer) {
  if (!c.host().empty() && !IsValidHTTPHost(host, c.host())) {
    return Refuse(404, false,
                  fmt::format("failed to validate host, request: {}, config: {}", host, c.host()));
  }
  auto url = ParseUrl(target);
  std::string path = url ? url->path : std::string(target.substr(0, target.find('?')));
  std::string base = GetNormalizedPath(c);
  auto split = SplitSessionPath(path, base);
  if (!split) {
    return Refuse(404, false,
                  fmt::format("failed to validate path, request: {}, config: {}", path, base));
  }
  size_t pad = PaddingLength(referer, target);
  if (!PaddingValid(c, pad))
    return Refuse(400, true, fmt::format("invalid x_padding length: {}", pad));

  const std::string& mode = c.mode();
  if (split->session.empty() && !ModeAllows(mode, "stream-one", "stream-up")) {
    return Refuse(400, true, "stream-one mode is not allowed");
  }
  Decision d;
  d.common_headers = true;
  d.session = split->session;
  if (method == "POST" && !d.session.empty() && !split->seq) {
    if (!ModeAllows(mode, "stream-up", "stream-up")) {
      return Refuse(400, true, "stream-up mode is not allowed");
    }
    d.route = Route::kStreamUpload;
  } else if (method == "POST" && !d.session.empty()) {
    if (!ModeAllows(mode, "packet-up", "packet-up")) {
      return Refuse(400, true, "packet-up mode is not allowed");
    }
    d.route = Route::kPacket;
    d.seq = *split->seq;
  } else if (method == "GET" || d.session.empty()) {
    d.route = Route::kDownload;
  } else {
    return Refuse(405, true, fmt::format("unsupported method: {}", method));
  }
  return d;
}

int CheckPacketSize(const SplitHttpConfig& c, size_t size, std::string* log) {
  auto limit = static_cast<size_t>(std::max(GetNormalizedScMaxEachPostBytes(c).to, 0));
  if (size <= limit) return 0;
  if (log) {
    *log = fmt::format(
        "Too large upload. scMaxEachPostBytes is set to {}, but request size exceed it. Adjust "
        "scMaxEachPostBytes on the server to be at least as large as client.",
        limit);
  }
  return 413;
}

std::shared_ptr<Session> Sessions::Upsert(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it != sessions_.end()) return it->second;
  auto s = std::make_shared<Session>(static_cast<size_t>(GetNormalizedScMaxBufferedPosts(config_)));
  sessions_.emplace(id, s);
  std::weak_ptr<Sessions> self = weak_from_this();
  auto reap = [self, id, s]() -> boost::asio::awaitable<void> {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    clock::Timer timer(ex, kSessionLife);
    auto timer_wait = timer.async_wait(asio::deferred);
    auto connected_wait = s->AsyncWaitConnected(ex, asio::deferred);
    auto group =
        asio::experimental::make_parallel_group(std::move(timer_wait), std::move(connected_wait));
    auto [order, timer_ec, connected_ec] = co_await std::move(group).async_wait(
        asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] != 0 || timer_ec || s->Connected()) co_return;
    if (auto table = self.lock()) table->Remove(id, s);
    s->queue->Close();
  };
  boost::asio::co_spawn(ex_, std::move(reap), boost::asio::detached);
  return s;
}

void Sessions::Remove(const std::string& id, const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it != sessions_.end() && it->second == s) sessions_.erase(it);
}

size_t Sessions::Size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void Sessions::CloseAll() {
  std::unordered_map<std::string, std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(sessions_);
  }
  for (auto& [id, s] : all) {
    s->MarkConnected();  // ends its reaper
    s->queue->Close();
  }
}

}  // namespace quarl::splithttp
