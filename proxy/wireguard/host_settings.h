#pragma once

// The host-wide kernel settings a kernel tunnel turns off (reverse-path filtering, IPv6 disabled)
// and the policy rules it adds, which outlive the process: the values found before the first
// change, and the rules, are written to a record first, put back when the last tunnel of the
// process closes (or its build fails), and put back by the next start after a crash, which finds
// the record of a process that no longer runs.
//
// The record is one per network namespace (the settings are the namespace's). A record of a live
// process other than this one is left alone: that process puts its values back itself.
//
// Threads: every call takes the process-wide lock.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/errors.h"

namespace quarl::wireguard {

// An IPv6 policy rule of a kernel tunnel: lookup `table` for the source `source` (an address with
// its length, "fd66::2/128") or for the output interface `oif`.
struct TunnelRule {
  int table = 0;
  std::string source;
  std::string oif;
  bool operator==(const TunnelRule&) const = default;
};

struct HostPaths {
  // Where the kernel's settings live ("/proc/sys").
  std::string sysctl_root = "/proc/sys";
  // The record's file; empty: under /run, named by the network namespace.
  std::string record;
  // Deletes a rule left by a process that crashed; none: rules are not touched.
  std::function<Error(const TunnelRule&)> delete_rule;
};

class HostSettings {
 public:
  explicit HostSettings(HostPaths paths);

  // Before a tunnel changes anything: puts back what a crashed process's record holds, then
  // counts the tunnel in.
  Error Acquire();
  // Writes "0" to the setting (a path under the root: "net/ipv4/conf/all/rp_filter"), recording
  // the old value first when this process has not yet. A missing file is skipped; any other
  // failure is returned.
  Error Disable(const std::string& setting);
  // Records a rule before it is added, and forgets it once deleted.
  Error AddRule(const TunnelRule& rule);
  void RuleDeleted(const TunnelRule& rule);
  // The tunnel is gone: the last one puts back every value and removes the record.
  Error Release();

  // The record's path on this host.
  const std::string& RecordPath() const { return paths_.record; }

 private:
  struct Saved {
    std::string setting, value;
  };
  Error Restore(const std::vector<Saved>& saved);
  Error Write();

  HostPaths paths_;
  int users_ = 0;
  std::vector<Saved> saved_;
  std::vector<TunnelRule> rules_;
};

}  // namespace quarl::wireguard
