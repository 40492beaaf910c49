/*
 * Keeps a text record on disk in step with the lists of changed settings and added rules in
 * memory. For the first tunnel, Acquire works through a record left behind; Disable and AddRule
 * extend the lists and rewrite the whole file; the last Release writes the old values back. The
 * record is unlinked only once putting back has succeeded, so a failure leaves it for a later
 * Acquire.
 */
#include "proxy/wireguard/host_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "common/log/log.h"

namespace quarl::wireguard {

namespace {

std::mutex g_mu;

// The kernel's start time of a process (field 22 of its stat), empty when it does not run.
std::string StartTime(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return "";
  // The process name in parentheses may itself hold spaces or ')', so fields are counted from the
  // last ')': the next word is field 3.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
  }
  return field;
}

// A pid can be reused by another process, so the start time is stored with it to tell the two
// apart.
std::string Owner() {
  const std::string pid = std::to_string(getpid());
  return pid + " " + StartTime(pid);
}

std::string DefaultRecord() {
  struct stat st {};
  const auto ns = stat("/proc/self/ns/net", &st) == 0 ? std::to_string(st.st_ino) : "host";
  return "/run/quarl/wireguard-host-" + ns;
}

Error ReadValue(const std::string& path, std::string& value, bool& missing) {
  missing = false;
  std::ifstream f(path);
  if (!f) {
    if (errno == ENOENT) {
      missing = true;
      return {};
    }
    return errors::New(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  std::getline(f, value);
  return {};
}

Error WriteValue(const std::string& path, const std::string& value) {
  std::ofstream f(path);
  if (!f) return errors::New(fmt::format("open {}: {}", path, std::strerror(errno)));
  f << value << "\n";
  // Output is buffered, so a value the kernel refuses may show up only at the flush.
  f.flush();
  if (!f) return errors::New(fmt::format("write {}: {}", path, std::strerror(errno)));
  return {};
}

}  // namespace

HostSettings::HostSettings(HostPaths paths) : paths_(std::move(paths)) {
  if (paths_.record.empty()) paths_.record = DefaultRecord();
}

Error HostSettings::Acquire() {
  std::lock_guard lock(g_mu);
  if (users_++ > 0) return {};
  std::ifstream f(paths_.record);
  if (!f) return {};
  std::vector<Saved> saved;
  std::vector<TunnelRule> rules;
  std::string line, owner;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "owner") {
      std::string pid, start;
      in >> pid >> start;
      // The owner counts only while its pid runs with the recorded start time. An empty time is
      // refused, because StartTime is also empty for a dead pid and the two would match.
      if (!pid.empty() && StartTime(pid) == start && !start.empty()) owner = pid;
    } else if (kind == "set") {
      Saved s;
      in >> s.setting >> s.value;
      if (!s.setting.empty()) saved.push_back(std::move(s));
    } else if (kind == "rule") {
      TunnelRule r;
      in >> r.table >> r.source >> r.oif;
      if (r.source == "-") r.source.clear();
      if (r.oif == "-") r.oif.clear();
      rules.push_back(std::move(r));
    }
  }
  f.close();
  // Without a live owner the record is stale. One that names this process is put back too, such as
  // a record kept when Release failed.
  if (!owner.empty()) {
    // Another process's tunnels hold these values; it puts them back itself.
    if (owner != std::to_string(getpid())) return {};
  }
  log::Warn("wireguard: putting back the host settings of a kernel tunnel that did not close",
            log::F("record", paths_.record));
  Error first;
  if (paths_.delete_rule) {
    for (const auto& r : rules) {
      if (Error err = paths_.delete_rule(r); err && !first) first = err;
    }
  }
  if (Error err = Restore(saved); err && !first) first = err;
  if (!first) ::unlink(paths_.record.c_str());
  return first;
}

Error HostSettings::Disable(const std::string& setting) {
  std::lock_guard lock(g_mu);
  const std::string path = paths_.sysctl_root + "/" + setting;
  std::string value;
  bool missing = false;
  if (Error err = ReadValue(path, value, missing)) return err;
  if (missing) return {};
  bool known = false;
  for (const auto& s : saved_) known = known || s.setting == setting;
  // Only the value from before the first change is kept. If it was 1, a second tunnel would read
  // the "0" written below, and saving that would lose the 1.
  if (!known) {
    saved_.push_back({setting, value});
    if (Error err = Write()) {
      // The setting itself has not been touched yet, so the entry must not stay and be put back
      // later.
      saved_.pop_back();
      return err;
    }
  }
  return WriteValue(path, "0");
}

Error HostSettings::AddRule(const TunnelRule& rule) {
  std::lock_guard lock(g_mu);
  rules_.push_back(rule);
  return Write();
}

void HostSettings::RuleDeleted(const TunnelRule& rule) {
  std::lock_guard lock(g_mu);
  std::erase(rules_, rule);
  (void)Write();
}

Error HostSettings::Release() {
  std::lock_guard lock(g_mu);
  // The zero test keeps an extra Release from taking the count below zero.
  if (users_ == 0 || --users_ > 0) return {};
  Error err = Restore(saved_);
  saved_.clear();
  rules_.clear();
  if (!err) ::unlink(paths_.record.c_str());
  return err;
}

Error HostSettings::Restore(const std::vector<Saved>& saved) {
  Error first;
  for (const auto& s : saved) {
    // A failed write does not stop the loop: the other settings are still put back, and the first
    // error is returned.
    if (Error err = WriteValue(paths_.sysctl_root + "/" + s.setting, s.value); err && !first) {
      first = err;
    }
  }
  return first;
}

Error HostSettings::Write() {
  const std::string dir = paths_.record.substr(0, paths_.record.rfind('/'));
  if (!dir.empty()) ::mkdir(dir.c_str(), 0700);
  // The record is written beside the old one and renamed over it, so a process that dies midway
  // leaves the old record whole.
  const std::string tmp = paths_.record + ".new";
  {
    std::ofstream f(tmp, std::ios::trunc);
    if (!f) {
      return errors::New(
          fmt::format("failed to record the host settings in {}: {}", tmp, std::strerror(errno)));
    }
    f << "owner " << Owner() << "\n";
    for (const auto& s : saved_) f << "set " << s.setting << " " << s.value << "\n";
    // Acquire splits lines on spaces, so an empty field needs a placeholder: table 7 with only the
    // interface wg0 is written as "rule 7 - wg0".
    for (const auto& r : rules_) {
      f << "rule " << r.table << " " << (r.source.empty() ? "-" : r.source) << " "
        << (r.oif.empty() ? "-" : r.oif) << "\n";
    }
    f.flush();
    if (!f) return errors::New(fmt::format("failed to record the host settings in {}", tmp));
  }
  if (::rename(tmp.c_str(), paths_.record.c_str()) != 0) {
    return errors::New(fmt::format("failed to record the host settings in {}: {}", paths_.record,
                                   std::strerror(errno)));
  }
  return {};
}

}  // namespace quarl::wireguard
