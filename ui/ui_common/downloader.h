#pragma once

// Files from the internet, fetched directly or by the API server through the user's nodes (the
// five fastest usable ones), in either order. A failed download leaves the destination as it was
// and no temporary file. Loop thread only.

#include "common/errors/errors.h"
#include "ui/data/database/outbound_handler.h"
#include "ui/quarl_api/api_client_port.h"
#include "ui/runtime/io_thread.h"
#include "ui/runtime/task.h"

#include <functional>
#include <string>
#include <vector>

namespace corvane::ui_common {

inline constexpr size_t kDownloadNodes = 5;

class Downloader {
 public:
  // The usable nodes, fastest first.
  using NodesFn =
      std::function<runtime::Task<quarl::Result<std::vector<database::OutboundHandler>>>()>;

  Downloader(runtime::IoThread& io, quarl_api::ApiClientPort& api, NodesFn nodes);

  // Direct first, then through the nodes.
  runtime::Task<quarl::Error> download(std::string url, std::string path);
  // Through the nodes first, then direct.
  runtime::Task<quarl::Error> downloadProxyFirst(std::string url, std::string path);
  // Direct alone: a 2xx body replaces the destination (its folder made when missing); any other
  // status fails with "download failed: <status>".
  runtime::Task<quarl::Error> directDownloadToFile(std::string url, std::string path);

 private:
  runtime::Task<quarl::Result<std::vector<kivo::outbound::HandlerConfig>>> Via();

  runtime::IoThread& io_;
  quarl_api::ApiClientPort& api_;
  NodesFn nodes_;
};

}  // namespace corvane::ui_common
