#pragma once

// Sends the interface's and the core's log files to the maker's log endpoint every 300 minutes
// while the user shares logs, and deletes what it read; once on request it sends the debug logs
// with the user's description. Every file passes through `RedactSecrets` before it is packed. The
// request is signed with an HMAC over the first 1,024 characters of the document.
//
// Loop thread only; files are read and deleted on the blocking thread, requests go out on the
// I/O thread.

#include "common/errors/errors.h"
#include "ui/runtime/io_thread.h"
#include "ui/runtime/jobs.h"
#include "ui/runtime/loop.h"
#include "ui/runtime/task.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::ui_common {

inline constexpr runtime::Duration kLogUploadPeriod = std::chrono::seconds(18000);
inline constexpr runtime::Duration kLogUploadRetryPause = std::chrono::seconds(30);

struct LogUploadOptions {
  std::string fenra_dir, tunnel_dir;              // fenra_logs, tunnel_logs
  std::string debug_fenra_dir, debug_tunnel_dir;  // debug_fenra_logs, debug_tunnel_logs
  std::string endpoint;                           // <backend>/api/upload-logs
  std::string signing_key;                        // shared with the endpoint; a setting
  std::string version, build_number;
  std::string device_info_json;  // {"name":..,"version":..,"versionId":..}
  // Around the reading of the report log's folder: closed before, opened again after while the
  // user still shares logs, dropped otherwise. Events of the time between are not lost.
  std::function<void()> close_report_logger;
  std::function<void()> open_report_logger;
  std::function<void()> drop_report_logger;
  std::function<bool()> share_log;
  std::function<bool()> core_disconnected;
  // Secrets known to the process (the remembered sudo password) that are blanked verbatim.
  std::function<std::vector<std::string>()> secrets;
};

// One log folder packed: the URL-safe Base64 of a ZIP of its non-empty files (redacted), or none
// when it has none. Deletes every file but the newest, and the newest too when asked, also when
// packing failed.
quarl::Result<std::optional<std::string>> GetLogsContent(const std::string& dir, bool delete_newest,
                                                         const std::vector<std::string>& secrets);

class LogUploadService {
 public:
  LogUploadService(runtime::Loop& loop, runtime::IoThread& io, runtime::JobThread& blocking,
                   LogUploadOptions options);

  void start();
  void startPeriodicUpload();
  void stopPeriodicUpload();
  bool Running() const { return timer_.has_value(); }
  runtime::Task<quarl::Error> uploadDebugLog(std::string reason);
  runtime::Task<void> performUpload();

  // The document's compact JSON text.
  std::string DocumentText(const std::string& fenra, const std::string& tunnel,
                           const std::optional<std::string>& reason) const;

 private:
  runtime::Task<quarl::Result<std::optional<std::string>>> CollectLogData();
  runtime::Task<quarl::Error> UploadLogData(std::string text);
  std::vector<std::string> Secrets() const;

  runtime::Loop& loop_;
  runtime::IoThread& io_;
  runtime::JobThread& blocking_;
  LogUploadOptions options_;
  std::optional<runtime::Timer> timer_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::ui_common
