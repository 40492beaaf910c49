#include "ui/ui_common/downloader.h"

#include "ui/http/http_client.h"
#include "ui/utils/atomic_write.h"
#include "ui/utils/log.h"

#include <filesystem>
#include <utility>

namespace corvane::ui_common {

namespace fs = std::filesystem;
using quarl::Error;
using runtime::Task;

namespace {
utils::LoggerWrapper& Log() { return utils::Logger(); }

// The API server writes the file itself but makes no folder.
kivo::api::DownloadRequest Request(const std::string& url, const std::string& path,
                                   std::vector<kivo::outbound::HandlerConfig> via) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  kivo::api::DownloadRequest request;
  request.set_url(url);
  request.set_dest(path);
  for (auto& h : via) *request.add_handlers() = std::move(h);
  return request;
}
}  // namespace

Downloader::Downloader(runtime::IoThread& io, quarl_api::ApiClientPort& api, NodesFn nodes)
    : io_(io), api_(api), nodes_(std::move(nodes)) {}

Task<Error> Downloader::directDownloadToFile(std::string url, std::string path) {
  auto fetch = http::Fetch(url);
  auto r = co_await io_.Run(std::move(fetch));
  if (!r) co_return r.error();
  if (!r->Ok()) co_return quarl::errors::New("download failed: " + std::to_string(r->status));
  const fs::path p(path);
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec)
    co_return quarl::errors::New("cannot make " + p.parent_path().string() + ": " + ec.message());
  co_return utils::AtomicWriteFile(p.parent_path().string(), p.filename().string(), r->body, 0644);
}

Task<quarl::Result<std::vector<kivo::outbound::HandlerConfig>>> Downloader::Via() {
  auto nodes = co_await nodes_();
  if (!nodes) co_return quarl::Err(nodes.error());
  std::vector<kivo::outbound::HandlerConfig> out;
  for (const auto& n : *nodes) {
    if (out.size() == kDownloadNodes) break;
    kivo::outbound::HandlerConfig c = n.config;
    if (c.has_outbound()) c.mutable_outbound()->set_tag(std::to_string(n.id));
    if (c.has_chain()) c.mutable_chain()->set_tag(std::to_string(n.id));
    out.push_back(std::move(c));
  }
  co_return out;
}

Task<Error> Downloader::download(std::string url, std::string path) {
  Error direct = co_await directDownloadToFile(url, path);
  if (!direct) co_return Error();
  Log().D("plain download failed: " + direct.Message());
  auto via = co_await Via();
  if (!via) co_return via.error();
  kivo::api::DownloadRequest request = Request(url, path, std::move(*via));
  auto r = co_await api_.download(std::move(request));
  co_return r ? Error() : r.error();
}

Task<Error> Downloader::downloadProxyFirst(std::string url, std::string path) {
  Log().D("downloading " + url + " to " + path + " with proxy");
  auto via = co_await Via();
  if (via && !via->empty()) {
    kivo::api::DownloadRequest request = Request(url, path, std::move(*via));
    auto r = co_await api_.download(std::move(request));
    if (r) {
      Log().D("downloaded " + url + " to " + path + " with proxy");
      co_return Error();
    }
    Log().D("proxy download failed: " + r.error().Message());
  } else if (!via) {
    Log().D("proxy download failed: " + via.error().Message());
  }
  co_return co_await directDownloadToFile(url, path);
}

}  // namespace corvane::ui_common
