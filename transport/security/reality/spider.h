#pragma once

// What a REALITY client does after it reached an ordinary site instead of its server: it behaves
// like a browser for a while, over the connection it already has, asking the site for its pages
// over HTTP/2 and following the links it finds, then lets the connection go.
//
// Ownership: the crawl owns the connection it is given and closes it when its last request has
// ended, and at the latest `SpiderLimits::max_lifetime` after it started.

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/buf/io.h"

namespace quarl::reality {

struct SpiderLimits {
  // The most paths kept for one site, and the most sites kept; beyond them nothing new is kept.
  size_t max_paths_per_site = 256;
  size_t max_sites = 64;
  // How long one connection may be crawled at most.
  std::chrono::seconds max_lifetime{60};
  // How much of a page is read and searched for links; the stream ends there.
  size_t max_scanned_body = 1 << 20;
  // Crawls running at once (per SpiderPaths, which is the process's); a failed flow past it is
  // closed without one.
  size_t max_crawls = 4;
};

// The links of a page: the text after every `href="` that starts with "/" or "h", up to the next
// double quote on the same line.
std::vector<std::string_view> ExtractLinks(std::string_view body);

// The process's known paths by site. Every read, change and pick happens under one lock.
class SpiderPaths {
 public:
  // The site's set, created with `first` as its only member (when the registry has room); a
  // path picked at random from it.
  std::string Pick(const std::string& site, const std::string& first, const SpiderLimits& limits);
  // Adds each link (with `prefix` cut off when it starts with it) that names no file with a dot,
  // then picks a path at random (`fallback` when the site has no set).
  std::string Learn(const std::string& site, std::string_view prefix,
                    const std::vector<std::string_view>& links, const std::string& fallback,
                    const SpiderLimits& limits);
  // For tests: the paths of a site, in no order.
  std::vector<std::string> Paths(const std::string& site);
  // Takes one of `limit` crawl places, or says there is none; EndCrawl gives it back.
  bool BeginCrawl(size_t limit);
  void EndCrawl();
  size_t Crawls() const;
  void Clear();

  static SpiderPaths& Process();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;

 public:
  SpiderPaths();
};

struct SpiderSettings {
  std::string server_name;
  std::string spider_x;
  std::array<int64_t, 10> spider_y{};
  std::string user_agent;  // the browser family ("Chrome")
  SpiderLimits limits;
  SpiderPaths* paths = &SpiderPaths::Process();
};

// Starts the crawl of `conn` (a secured connection with "h2" offered) on `ex`; returns at once.
void StartSpider(boost::asio::any_io_executor ex, std::shared_ptr<buf::Conn> conn,
                 SpiderSettings settings);

}  // namespace quarl::reality
