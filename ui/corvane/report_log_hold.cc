#include "ui/corvane/report_log_hold.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

// The held events, shared by the output the report logger writes into and the hold that takes
// them: the logger (and its output) may be released by whoever replaces it.
class ReportLogHold::Held {
 public:
  using Event = std::pair<utils::Level, std::vector<std::string>>;

  void Add(utils::Level level, const std::vector<std::string>& lines) {
    std::lock_guard lock(mu_);
    if (closed_ || events_.size() >= kMaxHeldEvents) return;
    events_.emplace_back(level, lines);
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  std::vector<Event> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;  // guarded by mu_
  bool closed_ = false;        // guarded by mu_
};

namespace {

class HeldOutput final : public utils::LogOutput {
 public:
  explicit HeldOutput(std::shared_ptr<ReportLogHold::Held> held) : held_(std::move(held)) {}
  void Write(utils::Level level, const std::vector<std::string>& lines) override {
    held_->Add(level, lines);
  }
  void Close() override { held_->Close(); }

 private:
  std::shared_ptr<ReportLogHold::Held> held_;
};

// The report log's own kind of logger (as `utils::SetReportLogger` makes it) over `output`.
std::shared_ptr<utils::LevelLogger> ReportLoggerOver(std::unique_ptr<utils::LogOutput> output) {
  return std::make_shared<utils::LevelLogger>(
      utils::Level::kError, std::make_unique<utils::FramedPrinter>(), std::move(output));
}

}  // namespace

void ReportLogHold::Hold() {
  if (held_) return;
  held_ = std::make_shared<Held>();
  // Replacing the file's logger closes it: what it still had waiting is written before the
  // folder is read.
  utils::ReportLogger().Set(ReportLoggerOver(std::make_unique<HeldOutput>(held_)));
}

void ReportLogHold::Resume() {
  std::shared_ptr<Held> held = std::move(held_);
  auto file = std::make_unique<utils::FileOutput>(loop_, dirs_.report_dir);
  utils::FileOutput* out = file.get();
  if (held) {
    for (auto& [level, lines] : held->Take()) out->Write(level, lines);
  }
  // Closes the held logger; what reached it since the first take follows.
  utils::ReportLogger().Set(ReportLoggerOver(std::move(file)));
  if (held) {
    for (auto& [level, lines] : held->Take()) out->Write(level, lines);
  }
}

void ReportLogHold::Drop() {
  held_.reset();
  utils::ReportLogger().Set(nullptr);
}

}  // namespace corvane
