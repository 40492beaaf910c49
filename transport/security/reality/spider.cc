#include "transport/security/reality/spider.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "common/clock/timer.h"
#include "common/crypto/nonce.h"
#include "common/http/h2_session.h"
#include "common/log/log.h"
#include "common/task/task.h"

namespace quarl::reality {

namespace asio = boost::asio;

std::vector<std::string_view> ExtractLinks(std::string_view body) {
  constexpr std::string_view kOpen = "href=\"";
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < body.size()) {
    size_t p = body.find(kOpen, at);
    if (p == std::string_view::npos) break;
    size_t start = p + kOpen.size();
    if (start < body.size() && (body[start] == '/' || body[start] == 'h')) {
      // The shortest run up to a quote; a line end before it means no link here.
      size_t end = body.find_first_of("\"\n", start + 1);
      if (end != std::string_view::npos && body[end] == '"') {
        out.push_back(body.substr(start, end - start));
        at = end + 1;
        continue;
      }
    }
    at = p + 1;
  }
  return out;
}

struct SpiderPaths::Impl {
  std::mutex mu;
  std::map<std::string, std::set<std::string>> sites;
  size_t crawls = 0;  // under mu

  // A uniformly chosen member (the set is never empty).
  static std::string PickFrom(const std::set<std::string>& s) {
    auto it = s.begin();
    std::advance(it, crypto::RandBetween(0, int64_t(s.size())));
    return *it;
  }
};

SpiderPaths::SpiderPaths() : impl_(std::make_shared<Impl>()) {}

bool SpiderPaths::BeginCrawl(size_t limit) {
  std::lock_guard lock(impl_->mu);
  if (impl_->crawls >= limit) return false;
  ++impl_->crawls;
  return true;
}

void SpiderPaths::EndCrawl() {
  std::lock_guard lock(impl_->mu);
  if (impl_->crawls > 0) --impl_->crawls;
}

size_t SpiderPaths::Crawls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->crawls;
}

SpiderPaths& SpiderPaths::Process() {
  static auto* p = new SpiderPaths();
  return *p;
}

std::string SpiderPaths::Pick(const std::string& site, const std::string& first,
                              const SpiderLimits& limits) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->sites.find(site);
  if (it == impl_->sites.end()) {
    if (impl_->sites.size() >= limits.max_sites) return first;
    it = impl_->sites.emplace(site, std::set<std::string>{first}).first;
  }
  return Impl::PickFrom(it->second);
}

std::string SpiderPaths::Learn(const std::string& site, std::string_view prefix,
                               const std::vector<std::string_view>& links,
                               const std::string& fallback, const SpiderLimits& limits) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->sites.find(site);
  if (it == impl_->sites.end()) return fallback;
  for (std::string_view link : links) {
    if (link.starts_with(prefix)) link.remove_prefix(prefix.size());
    if (link.find('.') != std::string_view::npos) continue;
    if (it->second.size() >= limits.max_paths_per_site) break;
    it->second.emplace(link);
  }
  return Impl::PickFrom(it->second);
}

std::vector<std::string> SpiderPaths::Paths(const std::string& site) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->sites.find(site);
  if (it == impl_->sites.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void SpiderPaths::Clear() {
  std::lock_guard lock(impl_->mu);
  impl_->sites.clear();
}

namespace {

int64_t Draw(const std::array<int64_t, 10>& y, int pair) {
  return crypto::RandBetween(y[2 * pair], y[2 * pair + 1]);
}

// The crawl's one use of HTTP/2: a client session over the connection, and GETs on it. Kept
// behind this class so the crawl does not depend on how the session is built.
class SpiderClient {
 public:
  static Result<std::unique_ptr<SpiderClient>> Open(std::shared_ptr<buf::Conn> conn,
                                                    asio::any_io_executor ex) {
    auto s = http::H2Session::New(std::move(conn), std::move(ex));
    if (!s) return Err(s.error());
    return std::unique_ptr<SpiderClient>(new SpiderClient(std::move(*s)));
  }
  // The first `keep` bytes of `url`'s body; the stream is closed once they are read, so a site
  // that streams without end costs no more.
  asio::awaitable<Result<std::string>> Get(const std::string& url,
                                           std::vector<std::pair<std::string, std::string>> headers,
                                           size_t keep) {
    std::string_view rest = url;
    if (rest.starts_with("https://")) rest.remove_prefix(8);
    size_t slash = rest.find_first_of("/?#");
    std::string authority(rest.substr(0, slash));
    std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (path.front() != '/') path.insert(path.begin(), '/');
    if (size_t hash = path.find('#'); hash != std::string::npos) path.resize(hash);
    auto resp = co_await session_->Get(std::move(authority), std::move(path), std::move(headers));
    if (!resp) co_return Err(resp.error());
    std::string body;
    std::vector<std::byte> chunk(16 * 1024);
    for (;;) {
      auto n = co_await resp->body->Read(chunk);
      if (!n) {
        resp->body->Close();
        if (errors::Is(n.error(), errors::Eof())) break;
        co_return Err(n.error());
      }
      size_t take = std::min(*n, keep - std::min(keep, body.size()));
      body.append(reinterpret_cast<const char*>(chunk.data()), take);
      if (body.size() >= keep) {
        resp->body->Close();
        break;
      }
    }
    co_return body;
  }
  void Close() { session_->Close(); }

 private:
  explicit SpiderClient(std::shared_ptr<http::H2Session> s) : session_(std::move(s)) {}
  std::shared_ptr<http::H2Session> session_;
};

struct SpiderState {
  SpiderState(asio::any_io_executor e, SpiderSettings s)
      : ex(e), settings(std::move(s)), lifetime(e) {}
  asio::any_io_executor ex;
  SpiderSettings settings;
  std::string prefix;
  std::string first_url;
  std::unique_ptr<SpiderClient> client;
  clock::Timer lifetime;
  int active = 0;  // crawls not yet ended; on the spider's executor only
  bool closed = false;

  void Close() {
    if (closed) return;
    closed = true;
    if (client) client->Close();
    lifetime.cancel();
    settings.paths->EndCrawl();
  }
  void CrawlEnded() {
    if (--active == 0) Close();
  }
};

asio::awaitable<void> Crawl(std::shared_ptr<SpiderState> st, bool first) {
  const SpiderSettings& s = st->settings;
  std::string url;
  if (first) {
    url = st->first_url;
  } else {
    url = st->prefix + s.paths->Pick(s.server_name, s.spider_x, s.limits);
  }
  int64_t rounds = first ? 1 : Draw(s.spider_y, 2);
  std::string referer;
  if (!first) referer = st->first_url;
  std::string cookies;
  for (int64_t round = 0; round < rounds && !st->closed; ++round) {
    if (!cookies.empty()) cookies += "; ";
    cookies += "padding=" + std::string(size_t(Draw(s.spider_y, 0)), '0');
    std::vector<std::pair<std::string, std::string>> headers = {{"user-agent", s.user_agent},
                                                                {"cookie", cookies}};
    if (!referer.empty()) headers.emplace_back("referer", referer);
    auto body = co_await st->client->Get(url, std::move(headers), s.limits.max_scanned_body);
    if (!body) {
      log::Debug("REALITY spider request failed", log::Err(body.error()));
      break;
    }
    referer = url;
    auto links = ExtractLinks(*body);
    url = st->prefix + s.paths->Learn(s.server_name, st->prefix, links, s.spider_x, s.limits);
    if (!first) {
      clock::Timer pause(st->ex, std::chrono::milliseconds(Draw(s.spider_y, 3)));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

asio::awaitable<void> ExtraCrawl(std::shared_ptr<SpiderState> st) {
  co_await Crawl(st, false);
  st->CrawlEnded();
}

asio::awaitable<void> Lifetime(std::shared_ptr<SpiderState> st) {
  st->lifetime.expires_after(st->settings.limits.max_lifetime);
  co_await st->lifetime.async_wait(asio::as_tuple(asio::use_awaitable));
  st->Close();
}

asio::awaitable<void> Spider(std::shared_ptr<SpiderState> st) {
  st->active = 1;
  task::Spawn(st->ex, Lifetime(st), "reality spider lifetime");
  co_await Crawl(st, true);
  int64_t extra = st->closed ? 0 : Draw(st->settings.spider_y, 1);
  for (int64_t i = 0; i < extra; ++i) {
    ++st->active;
    task::Spawn(st->ex, ExtraCrawl(st), "reality spider");
  }
  st->CrawlEnded();
}

}  // namespace

void StartSpider(asio::any_io_executor ex, std::shared_ptr<buf::Conn> conn,
                 SpiderSettings settings) {
  if (!settings.paths->BeginCrawl(settings.limits.max_crawls)) {
    log::Debug("REALITY spider busy: connection closed without a crawl");
    conn->Close();
    return;
  }
  auto st = std::make_shared<SpiderState>(ex, std::move(settings));
  st->prefix = "https://" + st->settings.server_name;
  st->first_url = st->prefix + st->settings.paths->Pick(st->settings.server_name,
                                                        st->settings.spider_x, st->settings.limits);
  auto client = SpiderClient::Open(conn, ex);
  if (!client) {
    log::Debug("REALITY spider could not start", log::Err(client.error()));
    conn->Close();
    st->settings.paths->EndCrawl();
    return;
  }
  st->client = std::move(*client);
  task::Spawn(ex, Spider(st), "reality spider");
}

}  // namespace quarl::reality
