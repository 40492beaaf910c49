#pragma once

// Points the process-wide logger at the place and form a `LoggerConfig` asks for.

#include "common/errors/errors.h"
#include "common/log/log.h"
#include "kivo/log/logger.pb.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}  // namespace re2

namespace quarl::logger {

// The addresses and names masked by redaction: a dotted IPv4 address, a full IPv6 address of 3 to
// 8 groups, a compressed IPv6 address, a domain name with a top-level part of two or more letters.
inline constexpr std::string_view kRedactionPattern =
    R"(\b(?:\d{1,3}\.){3}\d{1,3}\b|\b(?:[0-9a-fA-F]{1,4}:){2,7}[0-9a-fA-F]{1,4}\b|)"
    R"(\b(?:[0-9a-fA-F]{1,4}:)*::(?:[0-9a-fA-F]{1,4}:)*[0-9a-fA-F]{1,4}\b|)"
    R"(\b(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\.)+[a-zA-Z]{2,}\b)";

// The masked form of one match of the pattern: the first half of an address, the top-level part
// of a domain.
std::string MaskMatch(std::string_view match);

// What `SetLog` made: the log files it opened and, for console lines with redaction, the pattern.
class Logger {
 public:
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Points the process-wide logger back at standard error (JSON lines; the level is kept) and
  // closes the files this logger opened. Always succeeds.
  Error Close();

  // The text with every match of the redaction pattern masked; unchanged when this logger was made
  // without redaction.
  std::string RedactSensitiveData(std::string_view text) const;

 private:
  friend Result<std::shared_ptr<Logger>> SetLog(const kivo::log::LoggerConfig* config);
  std::vector<log::SinkPtr> files_;
  std::shared_ptr<const re2::RE2> redaction_regex_;
};

// Sets the process-wide level and output from `config` (none: everything disabled), library lines
// included (`RouteLibraryLogs`). A log file is created with mode 0644 and never through a symbolic
// link at its last component. Fails with "failed to open log file: ..." when the file cannot be
// opened.
Result<std::shared_ptr<Logger>> SetLog(const kivo::log::LoggerConfig* config);

// Sends protobuf's own lines (parse complaints, warnings) to the process-wide logger, at their
// level, instead of raw to standard error. `SetLog` calls it; later calls change nothing.
void RouteLibraryLogs();

// The name of a log file in a log directory for the local time `t`: "2006-01-02T15:04:05.txt".
std::string LogFileName(std::time_t t);

}  // namespace quarl::logger
