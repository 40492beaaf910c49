#include "ui/utils/log.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <ctime>

namespace corvane::utils {

namespace {

// When the library was loaded: the framed printer shows the time since then.
const std::chrono::steady_clock::time_point kProgramStart = std::chrono::steady_clock::now();

struct LevelStyle {
  const char* prefix;
  int color;  // 0: no escape
  const char* symbol;
};

LevelStyle StyleOf(Level level) {
  switch (level) {
    case Level::kTrace:
      return {"[T]", 244, "T"};
    case Level::kDebug:
      return {"[D]", 0, "D"};
    case Level::kInfo:
      return {"[I]", 12, "I"};
    case Level::kWarning:
      return {"[W]", 208, "W"};
    case Level::kError:
      return {"[E]", 196, "E"};
    case Level::kFatal:
      return {"[FATAL]", 199, "F"};
  }
  return {"[?]", 0, "?"};
}

std::string Colored(const std::string& text, Level level, bool colors) {
  const int color = StyleOf(level).color;
  if (!colors || color == 0) return text;
  return fmt::format("\x1b[38;5;{}m{}\x1b[0m", color, text);
}

std::tm LocalTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// Local time as ISO 8601 with microseconds and no zone: 2025-03-07T09:05:01.123456.
std::string IsoLocal(std::chrono::system_clock::time_point t) {
  const std::tm tm = LocalTime(t);
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  const long frac = static_cast<long>(((us % 1000000) + 1000000) % 1000000);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Cuts a line to `width` code points, keeping UTF-8 sequences whole.
std::string Fit(const std::string& line, size_t width) {
  size_t points = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) {
      if (points == width) return line.substr(0, i);
      ++points;
    }
  }
  return line;
}

std::string Repeat(const char* piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

}  // namespace

LogMessage::LogMessage(const nlohmann::json& value)
    : text_(value.is_string() ? value.get<std::string>() : value.dump()) {}

std::string SimplePrinter::Label(Level level, bool colors) {
  return Colored(StyleOf(level).prefix, level, colors);
}

std::vector<std::string> SimplePrinter::Print(const LogEvent& event) {
  std::string line = Label(event.level, colors_);
  if (print_time_) line += " TIME: " + IsoLocal(event.time);
  line += " " + event.message;
  if (!event.error.empty()) line += "  ERROR: " + event.error;
  if (!event.stack_trace.empty()) line += "\n" + event.stack_trace;
  return {line};
}

FramedPrinter::FramedPrinter(bool colors) : colors_(colors), start_(kProgramStart) {}

std::vector<std::string> FramedPrinter::Print(const LogEvent& event) {
  static constexpr int kRule = 119;
  static constexpr size_t kWidth = 120;
  const std::string top = "┌" + Repeat("─", kRule);
  const std::string middle = "├" + Repeat("┄", kRule);
  const std::string bottom = "└" + Repeat("─", kRule);
  std::vector<std::string> block;
  block.push_back(top);
  auto add = [&](const std::string& text) {
    for (const std::string& l : SplitLines(text)) block.push_back(Fit("│ " + l, kWidth));
  };
  if (!event.error.empty()) {
    add(event.error);
    block.push_back(middle);
  }
  if (!event.stack_trace.empty()) {
    const size_t frames = event.error.empty() ? 2 : 8;
    std::vector<std::string> lines = SplitLines(event.stack_trace);
    if (lines.size() > frames) lines.resize(frames);
    for (const std::string& l : lines) block.push_back(Fit("│ " + l, kWidth));
    block.push_back(middle);
  }
  const std::tm tm = LocalTime(event.time);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(event.time.time_since_epoch()).count() %
      1000;
  const double since =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  add(fmt::format("{:02}:{:02}:{:02}.{:03} (+{:.3f}s)", tm.tm_hour, tm.tm_min, tm.tm_sec, ms,
                  since));
  block.push_back(middle);
  add(std::string(StyleOf(event.level).symbol) + " " + event.message);
  block.push_back(bottom);
  for (std::string& l : block) l = Colored(l, event.level, colors_);
  return block;
}

}  // namespace corvane::utils
