#pragma once

// Pointing the host's DNS at the TUN's servers, and putting it back.
//
// Three ways, tried in turn: systemd-resolved (`resolvectl dns`), NetworkManager (`nmcli con mod`
// on the connection named like the interface), and the resolver file. Before each change the
// setter records what it is about to change in a record file (the old nmcli values; the old
// resolver file, plain or a symbolic link, or that there was none), so that `Restore` can undo
// it: after a normal close, after a failed start, and at the next start when a crash left the
// record behind. The tools run by absolute path with argument vectors, never through a shell.

#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "common/net/address.h"
#include "nic/dns.h"

namespace quarl::tunmanage {

struct DnsSettings {
  nic::CommandRunner run = [](const std::string& p, const std::vector<std::string>& a) {
    return nic::RunCommand(p, a);
  };
  std::string resolvectl = "/usr/bin/resolvectl";
  std::string nmcli = "/usr/bin/nmcli";
  std::string resolv_conf = "/etc/resolv.conf";
  // Where the undo record is kept while the host's DNS points at the TUN.
  std::string record = "/var/lib/quarl/tun-dns-restore.json";
};

// The fields of the nmcli connection that SetDNSForInterface changes, in order.
extern const std::vector<std::string> kNmcliFields;

// "nameserver %s\n" per server.
std::string ResolverText(const std::vector<net::Address>& servers);

class DnsSetter {
 public:
  explicit DnsSetter(DnsSettings s) : s_(std::move(s)) {}

  // Records, then tries resolvectl, nmcli and the resolver file in turn.
  Error SetDNSForInterface(const std::string& name, const std::vector<net::Address>& servers);
  // Undoes what the record names, newest change first, then removes the record. Nothing to do
  // without a record. Every step is tried; their errors are joined. A record that cannot be read
  // is renamed to the record's path with ".unreadable" added, and nothing is changed; a record
  // change never writes over an unreadable record.
  Error Restore();
  bool HasRecord() const;

  Error SetDNSWithSystemdResolved(const std::string& name,
                                  const std::vector<net::Address>& servers);
  Error SetDNSWithNetworkManager(const std::string& name, const std::vector<net::Address>& servers);
  Error SetDNS(const std::vector<net::Address>& servers);

  const DnsSettings& Settings() const { return s_; }

 private:
  DnsSettings s_;
};

// Writes `content` to `path` through a temporary file in the same folder renamed over it (a
// symbolic link at `path` is replaced, not followed), mode 0644.
Error WriteFileAtomic(const std::string& path, const std::string& content);

}  // namespace quarl::tunmanage
