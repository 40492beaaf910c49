#include "ui/ui_common/log_upload_service.h"

#include "ui/http/http_client.h"
#include "ui/ui_common/log_archive.h"
#include "ui/utils/log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace corvane::ui_common {

namespace fs = std::filesystem;
using quarl::Error;
using quarl::Result;
using runtime::Task;

namespace {

utils::LoggerWrapper& Log() { return utils::Logger(); }

// Entries of `dir` oldest first.
std::vector<fs::directory_entry> ByAge(const std::string& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    std::error_code e1, e2;
    return a.last_write_time(e1) < b.last_write_time(e2);
  });
  return out;
}

}  // namespace

Result<std::optional<std::string>> GetLogsContent(const std::string& dir, bool delete_newest,
                                                  const std::vector<std::string>& secrets) {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::error_code fe;
    // Not through a link planted in the folder: only regular files of its own.
    if (!e.is_regular_file(fe) || e.is_symlink(fe) || e.file_size(fe) == 0) continue;
    std::ifstream in(e.path(), std::ios::binary);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    files.emplace_back(e.path().filename().string(), RedactSecrets(ss.str(), secrets));
  }
  std::optional<std::string> content;
  Error failed;
  if (!files.empty()) {
    auto zip = ZipFiles(files);
    if (zip) {
      content = Base64UrlEncode(*zip);
    } else {
      failed = zip.error();
    }
  }
  auto entries = ByAge(dir);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 == entries.size() && !delete_newest) break;
    std::error_code de;
    fs::remove(entries[i].path(), de);
    if (de) Log().E("Error deleting log file: " + de.message());
  }
  if (failed) return quarl::Err(failed);
  return content;
}

LogUploadService::LogUploadService(runtime::Loop& loop, runtime::IoThread& io,
                                   runtime::JobThread& blocking, LogUploadOptions options)
    : loop_(loop), io_(io), blocking_(blocking), options_(std::move(options)) {}

std::vector<std::string> LogUploadService::Secrets() const {
  return options_.secrets ? options_.secrets() : std::vector<std::string>();
}

void LogUploadService::start() {
  Log().D("LogUploadService starts");
  startPeriodicUpload();
}

void LogUploadService::startPeriodicUpload() {
  timer_.reset();
  runtime::Spawn(loop_, lifetime_.Ref(), performUpload(), "log upload");
  runtime::OwnerRef owner = lifetime_.Ref();
  timer_ = loop_.Every(kLogUploadPeriod, [this, owner] {
    if (!owner.expired()) runtime::Spawn(loop_, owner, performUpload(), "log upload");
  });
  Log().I("Periodic log upload started - interval: 300 minutes");
}

void LogUploadService::stopPeriodicUpload() {
  timer_.reset();
  Log().I("Periodic log upload stopped");
}

std::string LogUploadService::DocumentText(const std::string& fenra, const std::string& tunnel,
                                           const std::optional<std::string>& reason) const {
  nlohmann::ordered_json doc;
  doc["version"] = options_.version;
  doc["platform"] = "linux";
  doc["buildNumber"] = options_.build_number;
  doc["fenraLog"] = fenra;
  doc["tunnelLog"] = tunnel;
  doc["deviceInfo"] = options_.device_info_json;
  doc["winStore"] = false;
  doc["reason"] = reason ? nlohmann::ordered_json(*reason) : nlohmann::ordered_json();
  return doc.dump();
}

Task<Result<std::optional<std::string>>> LogUploadService::CollectLogData() {
  if (options_.close_report_logger) options_.close_report_logger();
  std::vector<std::string> secrets = Secrets();
  auto read_fenra = [dir = options_.fenra_dir, secrets] {
    return GetLogsContent(dir, /*delete_newest=*/true, secrets);
  };
  auto fenra = co_await blocking_.Run(read_fenra);
  if (options_.share_log && options_.share_log()) {
    if (options_.open_report_logger) options_.open_report_logger();
  } else if (options_.drop_report_logger) {
    options_.drop_report_logger();
  }
  if (!fenra) {
    Log().E("Error collecting fenra log data: " + fenra.error().Message());
    fenra = std::optional<std::string>();
  }
  const bool core_off = !options_.core_disconnected || options_.core_disconnected();
  auto read_tunnel = [dir = options_.tunnel_dir, secrets, core_off] {
    return GetLogsContent(dir, core_off, secrets);
  };
  auto tunnel = co_await blocking_.Run(read_tunnel);
  if (!tunnel) co_return quarl::Err(tunnel.error());
  const std::string f = fenra->value_or(""), t = tunnel->value_or("");
  if (f.empty() && t.empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(DocumentText(f, t, std::nullopt));
}

Task<void> LogUploadService::performUpload() {
  auto data = co_await CollectLogData();
  if (!data) {
    Log().E("Error collecting log data: " + data.error().Message());
    co_return;
  }
  if (!*data) {
    Log().D("No logs");
    co_return;
  }
  for (int attempt = 1; attempt <= 2; ++attempt) {
    Error err = co_await UploadLogData(**data);
    if (!err) co_return;
    Log().E("Upload attempt " + std::to_string(attempt) + " failed: " + err.Message());
    if (attempt == 1) co_await loop_.Sleep(kLogUploadRetryPause);
  }
}

Task<Error> LogUploadService::UploadLogData(std::string text) {
  const std::string signature = HmacSha256Hex(options_.signing_key, FirstUtf16Units(text, 1024));
  http::RequestOptions o;
  o.method = "POST";
  o.headers = {{"Content-Type", "application/json"},
               {"Authorization", signature},
               {"Version", options_.version}};
  o.body = std::move(text);
  o.max_redirects = 0;
  auto post = http::Fetch(options_.endpoint, std::move(o));
  auto r = co_await io_.Run(std::move(post));
  if (!r) {
    Log().E("Failed to create HTTP request for log upload", r.error().Message());
    co_return r.error();
  }
  if (r->Ok()) {
    Log().I("Log upload successful");
    co_return Error();
  }
  Log().E("Log upload failed: " + std::to_string(r->status) + ", body: " + r->body);
  co_return quarl::errors::New("Log upload failed with status " + std::to_string(r->status));
}

Task<Error> LogUploadService::uploadDebugLog(std::string reason) {
  std::vector<std::string> secrets = Secrets();
  auto read_tunnel = [dir = options_.debug_tunnel_dir, secrets] {
    return GetLogsContent(dir, false, secrets);
  };
  auto tunnel = co_await blocking_.Run(read_tunnel);
  if (!tunnel) co_return tunnel.error();
  auto read_fenra = [dir = options_.debug_fenra_dir, secrets] {
    return GetLogsContent(dir, false, secrets);
  };
  auto fenra = co_await blocking_.Run(read_fenra);
  if (!fenra) co_return fenra.error();
  const std::string f = fenra->value_or(""), t = tunnel->value_or("");
  if (f.empty() && t.empty()) co_return Error();
  std::string text = DocumentText(f, t, reason);
  co_return co_await UploadLogData(std::move(text));
}

}  // namespace corvane::ui_common
