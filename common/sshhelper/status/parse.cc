/*
 * Builds the shell script that samples a server's CPU, disks, memory and network, and turns what
 * it prints into a Status record. The script echoes a marker line between its commands; the
 * parsers cut the output at the markers and hand each section to the reader for that command's
 * format. Speeds and the Linux CPU share are differences between two samples, so a parser object
 * keeps the last counters and expects its calls at the interval it was built with. Failures come
 * back as Result errors that gain context on the way up.
 */
#include "common/sshhelper/status/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

namespace quarl::sshhelper::status {
namespace {

using errors::New;
using errors::Wrap;

// Ends the command before it and echoes a line of its own. Sections cuts at kMarker plus LF, so
// the echoed word has to be the same text as kMarker.
constexpr std::string_view kSeparator = "\necho zqzqzqzq\n";

bool Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Space(s.front())) s.remove_prefix(1);
  while (!s.empty() && Space(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at runs of whitespace into views of s, so the text must outlive them. A blank text gives
// no fields, and a field is never empty, which lets callers read f[0].front().
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && Space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !Space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The lines of a text: split at LF, a CR before it dropped, no empty last line after a final LF.
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines in the middle are kept: "a\r\n\nb" gives "a", "" and "b". The readers that skip
    // headings by position count on this.
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

// Keeps empty pieces, so a text without sep comes back as one piece. sep must not be empty: it
// would be found at 0 each time and the loop would not end.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
}

// The readers' number errors name the text and the reason, the way the values are shown in the
// messages that wrap them.
std::string NumberError(std::string_view text, std::errc ec) {
  return fmt::format(
      "parsing \"{}\": {}", text,
      ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
}

// Accepts decimal digits alone. from_chars takes no sign for an unsigned type, so "-1" is an
// invalid syntax error and does not wrap to a huge count.
Result<uint64_t> Unsigned(std::string_view text) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc()) return Err(New(NumberError(text, ec)));
  // from_chars stops without an error at the first character it cannot use: "1x" gives 1 with end
  // on the x, so the end is checked too.
  if (text.empty() || end != text.data() + text.size())
    return Err(New(NumberError(text, std::errc::invalid_argument)));
  return v;
}

Result<int64_t> Signed(std::string_view text) {
  std::string_view digits = text;
  // from_chars reads a minus but refuses a plus, so one leading plus is taken off first. Errors
  // still show the text with its sign.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+')
    return Err(New(NumberError(text, std::errc::invalid_argument)));
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc()) return Err(New(NumberError(text, ec)));
  if (end != digits.data() + digits.size())
    return Err(New(NumberError(text, std::errc::invalid_argument)));
  return v;
}

Result<double> Real(std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc()) return Err(New(NumberError(text, ec)));
  if (text.empty() || end != text.data() + text.size())
    return Err(New(NumberError(text, std::errc::invalid_argument)));
  return v;
}

// A run of one or more digits at `at`; moves `at` past it.
bool Digits(std::string_view s, size_t& at, std::string_view& out) {
  const size_t from = at;
  while (at < s.size() && Digit(s[at])) ++at;
  out = s.substr(from, at - from);
  return at > from;
}

// Moves at on a match and leaves it alone otherwise. at must not exceed s.size(), or substr
// throws; the matchers keep to this by stepping over characters they have compared.
bool Literal(std::string_view s, size_t& at, std::string_view lit) {
  if (s.substr(at, lit.size()) != lit) return false;
  at += lit.size();
  return true;
}

// DIGITS "." DIGITS
bool Decimal(std::string_view s, size_t& at, std::string_view& out) {
  const size_t from = at;
  std::string_view part;
  // A failure may leave at in the middle, for example after "12" of "12%". The callers then drop
  // the whole try, and FindFirst takes a new position for the next one.
  if (!Digits(s, at, part) || !Literal(s, at, ".") || !Digits(s, at, part)) return false;
  out = s.substr(from, at - from);
  return true;
}

// The pattern of a line is matched at each place where its fixed start occurs, the first place
// that matches wins: the same as searching for the leftmost match of the line's pattern, since
// each of its digit runs ends at a character that is no digit.
template <class Match>
bool FindFirst(std::string_view text, std::string_view start, Match&& match) {
  for (size_t at = text.find(start); at != std::string_view::npos; at = text.find(start, at + 1)) {
    size_t pos = at + start.size();
    if (match(pos)) return true;
  }
  return false;
}

// The tests look at different columns: a device or a // share counts by its name, anything under
// /mnt by its mount point. A udev or devfs line mounted on /dev matches none of them.
bool CountedFilesystem(const DiskInfo& d) {
  return d.filesystem.starts_with("/dev") || d.filesystem.starts_with("//") ||
         d.mounted_on.starts_with("/mnt");
}

bool SkippedInterface(std::string_view name) {
  return name.starts_with("lo") || name.starts_with("utun") || name.starts_with("tun");
}

// Used and total of the counted filesystems, each name once, modulo 2^32 as the record holds them.
Result<std::pair<uint32_t, uint32_t>> Disks(std::string_view section) {
  auto disks = ParseDfOutput(section);
  if (!disks) return Err(Wrap("failed to get disk stats: {}", disks.error()));
  std::set<std::string> seen;
  uint32_t used = 0, all = 0;
  for (const auto& d : *disks) {
    // The order matters: a filesystem that is not counted does not enter seen, so a later line of
    // the same name under /mnt can still count.
    if (!CountedFilesystem(d) || !seen.insert(d.filesystem).second) continue;
    used += static_cast<uint32_t>(static_cast<uint64_t>(d.size_used));
    all += static_cast<uint32_t>(static_cast<uint64_t>(d.size_total));
  }
  return std::pair{used, all};
}

// Index 0 is the text before the first marker, and the commands' sections follow from index 1. The
// parsers read up to index 4, hence the minimum of five; further pieces are ignored. The views
// point into output, not into the separator string built here, so they stay valid as long as
// output does.
Result<std::vector<std::string_view>> Sections(std::string_view output) {
  auto sections = Split(output, std::string(kMarker) + "\n");
  if (sections.size() < 5) return Err(New("unexpected status output"));
  return sections;
}

// Both kinds keep the previous sums and turn the difference into bytes per second over the whole
// seconds of the interval.
class Speeds {
 public:
  explicit Speeds(std::chrono::nanoseconds interval) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
    // Keeps the divisor at 1 or more, so Update cannot divide by zero: 2999 ms counts as 2
    // seconds, while 500 ms, zero and a negative interval count as 1.
    seconds_ = static_cast<uint32_t>(std::clamp<int64_t>(secs, 1, UINT32_MAX));
  }

  void Update(Status& s, uint64_t received, uint64_t sent) {
    // Until a sample has been stored last_receive_ is 0, and the speeds keep the values Status
    // starts with. Both totals are stored together, so one test serves for both.
    if (last_receive_ != 0) {
      s.net_in_speed = static_cast<uint32_t>(received - last_receive_) / seconds_;
      s.net_out_speed = static_cast<uint32_t>(sent - last_send_) / seconds_;
    }
    last_receive_ = received;
    last_send_ = sent;
  }

 private:
  uint32_t seconds_ = 1;
  uint64_t last_receive_ = 0;
  uint64_t last_send_ = 0;
};

// A share in percent as the whole number the record holds; a counter that went backwards or text
// that claims more than all of the time stays within 0..100.
uint32_t WholePercent(double p) {
  // Written as a negation so that NaN gives 0 as well. Both bounds come before the cast, because
  // converting a double outside the range of uint32_t is undefined. The fraction is dropped: 70.9
  // gives 70.
  if (!(p > 0)) return 0;
  if (p >= 100) return 100;
  return static_cast<uint32_t>(p);
}

// Parse changes the state of the object, so one instance belongs to one server. The first sample
// gives totals but neither a CPU share nor speeds, as there is nothing to compare it with.
class LinuxParser : public Parser {
 public:
  explicit LinuxParser(std::chrono::nanoseconds interval) : speeds_(interval) {}

  Result<Status> Parse(std::string_view output) override {
    auto sections = Sections(output);
    if (!sections) return Err(sections.error());
    Status s;

    auto cpus = GetCPUStats((*sections)[1]);
    if (!cpus) return Err(Wrap("failed to get cpu stats: {}", cpus.error()));
    if (cpus->empty()) return Err(New("no cpu stats"));
    // front() is the line that sums up all CPUs, which /proc/stat prints first. The lines of the
    // single CPUs are read but not used here.
    if (last_cpu_) s.cpu_usage = WholePercent(CalculateCPUUsage(*last_cpu_, cpus->front()));

    auto disks = Disks((*sections)[2]);
    if (!disks) return Err(disks.error());
    s.disk_used = disks->first;
    s.disk_all = disks->second;

    auto mem = GetMemInfo((*sections)[3]);
    if (!mem) return Err(Wrap("failed to get mem info: {}", mem.error()));
    s.mem_avail = mem->mem_available;
    s.mem_all = mem->mem_total;

    auto nets = ParseNetDev((*sections)[4]);
    if (!nets) return Err(Wrap("failed to get net stats: {}", nets.error()));
    uint64_t received = 0, sent = 0;
    for (const auto& n : *nets) {
      if (SkippedInterface(n.interface)) continue;
      received += n.receive.bytes;
      sent += n.transmit.bytes;
    }
    s.net_in_usage = received;
    s.net_out_usage = sent;

    // The counters of a sample count only once the whole sample read.
    last_cpu_ = cpus->front();
    speeds_.Update(s, received, sent);
    return s;
  }

 private:
  std::optional<CPUStat> last_cpu_;
  Speeds speeds_;
};

// Keeps no CPU counters, since top already prints percentages. The network totals are updated
// after the last section has been read, so a failed sample leaves them as they were.
class BsdParser : public Parser {
 public:
  explicit BsdParser(std::chrono::nanoseconds interval) : speeds_(interval) {}

  Result<Status> Parse(std::string_view output) override {
    auto sections = Sections(output);
    if (!sections) return Err(sections.error());
    Status s;

    auto cpu = ParseMacCPUUsage((*sections)[1]);
    if (!cpu) return Err(Wrap("failed to get cpu stats: {}", cpu.error()));
    // Idle loses its fraction before the subtraction, so the use rounds up: 80.25 idle gives 80
    // and thus 20. The cap at 100 in WholePercent keeps the unsigned difference from wrapping.
    s.cpu_usage = 100 - WholePercent(cpu->idle);

    auto disks = Disks((*sections)[2]);
    if (!disks) return Err(disks.error());
    s.disk_used = disks->first;
    s.disk_all = disks->second;

    // Reported in bytes like a Linux sample; top gives no total, so the total is what it counts
    // as used plus what it counts as unused.
    auto mem = ParsePhysMemInfoMac((*sections)[3]);
    if (!mem) return Err(Wrap("failed to get mem info: {}", mem.error()));
    constexpr uint64_t kMiB = 1024 * 1024;
    const uint64_t used = static_cast<uint64_t>(mem->used_total);
    const uint64_t unused = static_cast<uint64_t>(mem->unused_mb);
    if (used > UINT64_MAX / kMiB - unused)
      return Err(New("failed to get mem info: value out of range"));
    s.mem_avail = unused * kMiB;
    s.mem_all = (used + unused) * kMiB;

    auto nets = ParseNetstatIbn((*sections)[4]);
    if (!nets) return Err(Wrap("failed to get net stats: {}", nets.error()));
    std::set<std::string> seen;
    uint64_t received = 0, sent = 0;
    for (const auto& n : *nets) {
      if (SkippedInterface(n.name) || !seen.insert(n.name).second) continue;
      received += static_cast<uint64_t>(n.rx_bytes);
      sent += static_cast<uint64_t>(n.tx_bytes);
    }
    speeds_.Update(s, received, sent);
    s.net_in_usage = received;
    s.net_out_usage = sent;
    return s;
  }

 private:
  Speeds speeds_;
};

}  // namespace

// The echo goes between the commands, not before the first or after the last. export prints
// nothing, so the piece before the first marker is empty and command i yields section i. Parse
// relies on the order CPU, disks, memory, network in both lists; a new command belongs at the end.
std::string Script(Kind kind) {
  const std::vector<std::string_view> linux_commands = {
      "export LANG=en_US.UTF-8", "cat /proc/stat | grep cpu", "df",
      "cat /proc/meminfo | grep -E 'Mem|Swap'", "cat /proc/net/dev"};
  // df -k asks for 1024-byte blocks, the unit that the df of the Linux list prints by default.
  const std::vector<std::string_view> bsd_commands = {"export LANG=en_US.UTF-8",
                                                      "top -l 1 | grep 'CPU usage'", "df -k",
                                                      "top -l 1 | grep PhysMem", "netstat -ibn"};
  const auto& commands = kind == Kind::kLinux ? linux_commands : bsd_commands;
  std::string out;
  for (size_t i = 0; i < commands.size(); ++i) {
    if (i > 0) out += kSeparator;
    out += commands[i];
  }
  return out;
}

// Any kind other than kLinux gets the BSD parser. No clock is read: the interval is taken as
// given, so Parse has to be called at about that pace for the speeds to be right.
std::unique_ptr<Parser> NewParser(Kind kind, std::chrono::nanoseconds interval) {
  if (kind == Kind::kLinux) return std::make_unique<LinuxParser>(interval);
  return std::make_unique<BsdParser>(interval);
}

// Lines with fewer than a name and ten counters are passed over and extra columns ignored, but a
// counter that does not read fails the whole text.
Result<std::vector<CPUStat>> GetCPUStats(std::string_view text) {
  std::vector<CPUStat> out;
  for (std::string_view line : Lines(text)) {
    if (!line.starts_with("cpu")) continue;
    const auto f = Fields(line);
    if (f.size() < 11) continue;
    CPUStat st;
    st.cpu = std::string(f[0]);
    // The pointers follow the column order of /proc/stat. They point into st, so they must be used
    // up before st is moved into out.
    uint64_t* counters[] = {&st.user, &st.nice,    &st.system, &st.idle,  &st.iowait,
                            &st.irq,  &st.softirq, &st.steal,  &st.guest, &st.guest_nice};
    for (size_t i = 0; i < 10; ++i) {
      auto v = Unsigned(f[i + 1]);
      if (!v) return Err(Wrap("error parsing field {}: {}", i, v.error()));
      *counters[i] = *v;
    }
    out.push_back(std::move(st));
  }
  return out;
}

// Percentage of the time between p and c that was neither idle nor waiting. With totals of 1000
// and 2000, and idle plus iowait of 800 and 1100, total is 1000, idle is 300 and the result 70.
// The unsigned differences wrap when counters went backwards, so the result can exceed 100 and the
// caller passes it through WholePercent.
double CalculateCPUUsage(const CPUStat& p, const CPUStat& c) {
  const uint64_t prev_total = p.user + p.nice + p.system + p.idle + p.iowait + p.irq + p.softirq +
                              p.steal + p.guest + p.guest_nice;
  const uint64_t cur_total = c.user + c.nice + c.system + c.idle + c.iowait + c.irq + c.softirq +
                             c.steal + c.guest + c.guest_nice;
  const uint64_t total = cur_total - prev_total;
  const uint64_t idle = (c.idle + c.iowait) - (p.idle + p.iowait);
  if (total == 0) return 0;
  return static_cast<double>(total - idle) / static_cast<double>(total) * 100;
}

Result<MacCpuUsage> ParseMacCPUUsage(std::string_view text) {
  std::string_view user, sys, idle;
  // The lambda takes at by value, so a failed try cannot disturb the next. The three views may
  // hold leftovers from it, but a full match has overwritten them all.
  const bool found = FindFirst(text, "CPU usage: ", [&](size_t at) {
    return Decimal(text, at, user) && Literal(text, at, "% user, ") && Decimal(text, at, sys) &&
           Literal(text, at, "% sys, ") && Decimal(text, at, idle) && Literal(text, at, "% idle");
  });
  if (!found) return Err(New(fmt::format("unexpected format in CPU usage output: {}", text)));
  MacCpuUsage out;
  auto u = Real(user);
  if (!u) return Err(Wrap("failed to parse user percentage: {}", u.error()));
  auto s = Real(sys);
  if (!s) return Err(Wrap("failed to parse system percentage: {}", s.error()));
  auto i = Real(idle);
  if (!i) return Err(Wrap("failed to parse idle percentage: {}", i.error()));
  out.user = *u;
  out.system = *s;
  out.idle = *i;
  return out;
}

Result<std::vector<DiskInfo>> ParseDfOutput(std::string_view text) {
  std::vector<DiskInfo> out;
  const auto lines = Lines(text);
  // Starts at 1 to leave out the heading. Short lines are passed over, while a number that does
  // not read fails the whole text, even on a line that Disks would not count.
  for (size_t n = 1; n < lines.size(); ++n) {
    const auto f = Fields(lines[n]);
    if (f.size() < 6) continue;
    DiskInfo d;
    d.filesystem = std::string(f[0]);
    auto total = Signed(f[1]);
    if (!total) return Err(Wrap("error parsing total size: {}", total.error()));
    auto used = Signed(f[2]);
    if (!used) return Err(Wrap("error parsing used size: {}", used.error()));
    auto avail = Signed(f[3]);
    if (!avail) return Err(Wrap("error parsing available size: {}", avail.error()));
    std::string_view pct = f[4];
    while (!pct.empty() && pct.back() == '%') pct.remove_suffix(1);
    auto usage = Real(pct);
    if (!usage) return Err(Wrap("error parsing usage percentage: {}", usage.error()));
    d.size_total = *total;
    d.size_used = *used;
    d.size_available = *avail;
    d.usage_percent = *usage;
    // Taken from the end because macOS puts inode columns before the mount point: it is the sixth
    // field on Linux and the ninth there.
    d.mounted_on = std::string(f.back());
    out.push_back(std::move(d));
  }
  return out;
}

Result<uint64_t> ParseKB(std::string_view text) {
  const auto f = Fields(text);
  if (f.size() != 2) return Err(New(fmt::format("invalid format: {}", text)));
  auto v = Unsigned(f[0]);
  if (!v) return Err(Wrap("failed to parse number: {}", v.error()));
  // Checked before multiplying, since the product would wrap. The largest number accepted is
  // 18014398509481983; 18446744073709551615 fits uint64_t but fails here.
  if (*v > UINT64_MAX / 1024)
    return Err(New(fmt::format("failed to parse number: {}",
                               NumberError(f[0], std::errc::result_out_of_range))));
  return *v * 1024;
}

Result<MemInfo> GetMemInfo(std::string_view text) {
  MemInfo m;
  for (std::string_view line : Lines(text)) {
    const auto parts = Split(line, ":");
    if (parts.size() != 2) continue;
    const std::string_view key = Trim(parts[0]);
    // The value is read before the key is looked at, so a bad one fails the text even under a key
    // that is not kept, such as SwapCached. A missing key leaves its field as MemInfo starts it.
    auto v = ParseKB(Trim(parts[1]));
    if (!v) return Err(Wrap("error parsing {}: {}", key, v.error()));
    if (key == "MemTotal")
      m.mem_total = *v;
    else if (key == "MemFree")
      m.mem_free = *v;
    else if (key == "MemAvailable")
      m.mem_available = *v;
    else if (key == "SwapTotal")
      m.swap_total = *v;
    else if (key == "SwapFree")
      m.swap_free = *v;
  }
  return m;
}

Result<PhysMemInfo> ParsePhysMemInfoMac(std::string_view text) {
  std::string_view used, unit, wired, compressor, unused;
  // The used amount may be in G or M, the other three must be in M. The size is tested before
  // text[at], since the digits may be the last thing in the text.
  const bool found = FindFirst(text, "PhysMem: ", [&](size_t at) {
    if (!Digits(text, at, used) || at >= text.size() || (text[at] != 'G' && text[at] != 'M'))
      return false;
    unit = text.substr(at++, 1);
    return Literal(text, at, " used (") && Digits(text, at, wired) &&
           Literal(text, at, "M wired, ") && Digits(text, at, compressor) &&
           Literal(text, at, "M compressor), ") && Digits(text, at, unused) &&
           Literal(text, at, "M unused");
  });
  if (!found) return Err(New(fmt::format("unexpected format in PhysMem output: {}", text)));
  PhysMemInfo m;
  auto u = Signed(used);
  // Brings G to the unit of the other fields: 15G becomes 15360. An overflow is stored in u as an
  // error, so it gets the same wrapping as a number that did not read.
  if (u && unit == "G") {
    if (*u > INT64_MAX / 1024)
      u = Err(New(NumberError(used, std::errc::result_out_of_range)));
    else
      *u *= 1024;
  }
  if (!u) return Err(Wrap("failed to parse total used memory: {}", u.error()));
  auto w = Signed(wired);
  if (!w) return Err(Wrap("failed to parse wired memory: {}", w.error()));
  auto c = Signed(compressor);
  if (!c) return Err(Wrap("failed to parse compressor memory: {}", c.error()));
  auto n = Signed(unused);
  if (!n) return Err(Wrap("failed to parse unused memory: {}", n.error()));
  m.used_total = *u;
  m.wired_mb = *w;
  m.compressor_mb = *c;
  m.unused_mb = *n;
  return m;
}

Result<std::vector<NetDevStats>> ParseNetDev(std::string_view text) {
  std::vector<NetDevStats> out;
  const auto lines = Lines(text);
  for (size_t n = 2; n < lines.size(); ++n) {
    const auto parts = Split(lines[n], ":");
    if (parts.size() != 2) continue;
    NetDevStats st;
    st.interface = std::string(Trim(parts[0]));
    const auto f = Fields(parts[1]);
    // Eight receive counters, then eight transmit counters, in the order of the pointers below.
    // Two heading lines were skipped by position before this.
    if (f.size() != 16)
      return Err(New(fmt::format("invalid field count for interface {}: got {}, want 16",
                                 st.interface, f.size())));
    uint64_t* counters[] = {&st.receive.bytes,      &st.receive.packets,     &st.receive.errors,
                            &st.receive.drop,       &st.receive.fifo,        &st.receive.frame,
                            &st.receive.compressed, &st.receive.multicast,   &st.transmit.bytes,
                            &st.transmit.packets,   &st.transmit.errors,     &st.transmit.drop,
                            &st.transmit.fifo,      &st.transmit.collisions, &st.transmit.carrier,
                            &st.transmit.compressed};
    for (size_t i = 0; i < 16; ++i) {
      auto v = Unsigned(f[i]);
      if (!v) return Err(Wrap("error parsing value for {}: {}", st.interface, v.error()));
      *counters[i] = *v;
    }
    out.push_back(std::move(st));
  }
  return out;
}

// Every line of netstat -ibn names its interface, and the line of the link layer ("<Link#N>")
// carries the interface's counters, so a line that opens an entry also fills it (the readers of the
// entries count the first one of each name).
Result<std::vector<NetStatInfo>> ParseNetstatIbn(std::string_view text) {
  std::vector<NetStatInfo> out;
  std::optional<NetStatInfo> open;
  const auto lines = Lines(text);
  for (size_t n = 1; n < lines.size(); ++n) {
    const std::string_view line = lines[n];
    const auto f = Fields(line);
    if (f.empty()) continue;
    // A line whose first field does not start with a letter belongs to the open entry, or is
    // passed over if there is none.
    if (Letter(f[0].front())) {
      if (open) out.push_back(std::move(*open));
      open.emplace();
      open->name = std::string(f[0]);
      if (f.size() > 1) {
        if (auto mtu = Signed(f[1])) open->mtu = *mtu;
      }
    }
    // The received bytes are field 6, so a shorter line has nothing to fill in, and its entry
    // stays with the name and the MTU.
    if (!open || f.size() < 7) continue;
    if (line.find("<Link") == std::string_view::npos) {
      open->network = std::string(f[2]);
      open->address = std::string(f[3]);
      continue;
    }
    // A field that is missing or does not read as a count (netstat prints "-" for what it does not
    // know) counts 0.
    auto at = [&](size_t i) -> int64_t {
      if (i >= f.size()) return 0;
      auto v = Signed(f[i]);
      return v && *v > 0 ? *v : 0;
    };
    // Where the fields after the address are "10 - 100 20 - 200", this gives 10 packets, 0 errors
    // and 100 bytes received, then 20, 0 and 200 sent.
    open->rx_packets = at(4);
    open->rx_errors = at(5);
    open->rx_bytes = at(6);
    open->tx_packets = at(7);
    open->tx_errors = at(8);
    open->tx_bytes = at(9);
  }
  if (open) out.push_back(std::move(*open));
  return out;
}

}  // namespace quarl::sshhelper::status
