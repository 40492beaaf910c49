#pragma once

// Finding the DNS servers the host uses for one interface: systemd-resolved first, then
// NetworkManager, then /etc/resolv.conf. The parsers take plain text so that every one of them can
// be fed the tools' output in tests; the tools run without a shell, by absolute path.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "common/net/address.h"

namespace quarl::nic {

// Whether `name` can be an interface name and is safe to hand to a tool as an argument: 1 to 15
// bytes of [A-Za-z0-9_.:@-], not starting with "-" (which a tool would read as an option).
bool ValidInterfaceName(std::string_view name);

// The servers of the first "DNS Servers:" line of `resolvectl status <name>` that names any.
// Continuation lines are not read.
std::vector<net::Address> ParseResolvectlStatus(std::string_view output);

// The servers of the "IP4.DNS[n]:" and "IP6.DNS[n]:" lines of `nmcli device show <name>`, in
// output order.
std::vector<net::Address> ParseNmcliDeviceShow(std::string_view output);

// The "nameserver" addresses of resolv.conf text. A line over 64 KiB fails the read, the way the
// file reader would.
Result<std::vector<net::Address>> ParseResolvConf(std::string_view contents);

struct CommandOptions {
  // The output beyond this fails the run: a tool that floods us is not one we understand.
  size_t max_output = 1 << 20;
  // How long the tool may take before it is killed, on the core's clock.
  std::chrono::milliseconds timeout{5000};
};

// Runs the program at the absolute `path` with `args` (argv[1..]), and gives its standard output.
// No shell takes part. Fails when the program cannot be started, exits non-zero, dies from a
// signal, writes more than `max_output` bytes or outlives `timeout`.
Result<std::string> RunCommand(const std::string& path, const std::vector<std::string>& args,
                               const CommandOptions& opts = {});

using CommandRunner = std::function<Result<std::string>(const std::string& path,
                                                        const std::vector<std::string>& args)>;

struct DnsSources {
  CommandRunner run = [](const std::string& p, const std::vector<std::string>& a) {
    return RunCommand(p, a);
  };
  std::string resolvectl = "/usr/bin/resolvectl";
  std::string nmcli = "/usr/bin/nmcli";
  std::string resolv_conf = "/etc/resolv.conf";
};

// The servers of each source, each failing with its own error.
Result<std::vector<net::Address>> ResolvectlServers(const std::string& name, const DnsSources& src);
Result<std::vector<net::Address>> NmcliServers(const std::string& name, const DnsSources& src);
Result<std::vector<net::Address>> ResolvConfServers(const std::string& path);

// The first source that names at least one server for the interface `name`.
Result<std::vector<net::Address>> DnsServersForName(const std::string& name,
                                                    const DnsSources& src = {});
// The same for an interface index.
Result<std::vector<net::Address>> DnsServers(uint32_t index, const DnsSources& src = {});

}  // namespace quarl::nic
