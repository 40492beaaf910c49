#include "common/sshhelper/commands.h"

#include "common/sshhelper/quote.h"

#include <fmt/format.h>

namespace quarl::sshhelper {

Wrapped SudoWrap(const Login& login, std::string_view command) {
  if (login.root) return {std::string(command), false};
  if (!login.passwordless_sudo && login.has_password) {
    return {fmt::format("sudo -S {}", command), true};
  }
  return {fmt::format("sudo {}", command), false};
}

std::string ShCommand(std::string_view command) { return "sh -c " + Quote(command); }

std::string WhichCommand(std::string_view name) { return "which " + Quote(name); }
std::string CommandVCommand(std::string_view name) { return "command -v " + Quote(name); }
std::string TypeCommand(std::string_view name) { return "type " + Quote(name); }

std::string FileTestCommand(std::string_view path) {
  return fmt::format("test -f {} && echo 'yes' || echo 'no'", Quote(path));
}
std::string DirTestCommand(std::string_view path) {
  return fmt::format("test -d {} && echo 'yes' || echo 'no'", Quote(path));
}
std::string TypePCommand(std::string_view name) { return "type -P " + Quote(name); }
std::string MkdirCommand(std::string_view path) { return "mkdir -p " + Quote(path); }
std::string AppendCommand(std::string_view path, std::string_view line) {
  return fmt::format("printf '%s\\n' {} >> {}", Quote(line), Quote(path));
}
std::string MoveCommand(std::string_view from, std::string_view to) {
  return fmt::format("mv {} {}", Quote(from), Quote(to));
}
std::string RemoveTreeCommand(std::string_view path) { return "rm -rf " + Quote(path); }
std::string CatCommand(std::string_view path) { return "cat " + Quote(path); }
std::string CurlCommand(std::string_view path, std::string_view url) {
  return fmt::format("curl -fsSL -o {} {}", Quote(path), Quote(url));
}

std::string IptablesCheckCommand(std::string_view program, uint32_t port, std::string_view proto) {
  return fmt::format("{} -C INPUT -p {} --dport {} -j ACCEPT", Quote(program), Quote(proto), port);
}

std::string IptablesPermissiveCommand(bool v6) {
  std::string cmd = fmt::format(
      "iptables -P INPUT ACCEPT && iptables -F INPUT && iptables-save > {}", Quote(kRulesV4));
  if (v6) {
    cmd += fmt::format(" && ip6tables -P INPUT ACCEPT && ip6tables -F INPUT && ip6tables-save > {}",
                       Quote(kRulesV6));
  }
  return cmd;
}

std::string IptablesOpenCommand(uint32_t port, std::string_view proto, bool v4, bool v6) {
  std::string cmd;
  if (v4) {
    cmd = fmt::format("iptables -I INPUT 1 -p {} --dport {} -j ACCEPT && iptables-save > {}",
                      Quote(proto), port, Quote(kRulesV4));
  }
  if (v6) {
    if (!cmd.empty()) cmd += " && ";
    cmd += fmt::format("ip6tables -I INPUT 1 -p {} --dport {} -j ACCEPT && ip6tables-save > {}",
                       Quote(proto), port, Quote(kRulesV6));
  }
  return cmd;
}

std::string IptablesCloseCommand(uint32_t port, std::string_view proto, bool v6) {
  std::string cmd = fmt::format(
      "(iptables -D INPUT -p {0} --dport {1} -j ACCEPT 2>/dev/null || true) && "
      "iptables -I INPUT 1 -p {0} --dport {1} -j DROP && iptables-save > {2}",
      Quote(proto), port, Quote(kRulesV4));
  if (v6) {
    cmd += fmt::format(
        " && (ip6tables -D INPUT -p {0} --dport {1} -j ACCEPT 2>/dev/null || true) && "
        "ip6tables -I INPUT 1 -p {0} --dport {1} -j DROP && ip6tables-save > {2}",
        Quote(proto), port, Quote(kRulesV6));
  }
  return cmd;
}

std::string IptablesDeleteAcceptCommand(std::string_view program, uint32_t port,
                                        std::string_view proto) {
  return fmt::format("{} -D INPUT -p {} --dport {} -j ACCEPT 2>/dev/null || true", Quote(program),
                     Quote(proto), port);
}
std::string IptablesDeleteDropCommand(std::string_view program, uint32_t port,
                                      std::string_view proto) {
  return fmt::format("{} -D INPUT -p {} --dport {} -j DROP 2>/dev/null || true", Quote(program),
                     Quote(proto), port);
}
std::string IptablesSaveCommand(bool v6) {
  return v6 ? fmt::format("ip6tables-save > {}", Quote(kRulesV6))
            : fmt::format("iptables-save > {}", Quote(kRulesV4));
}

std::string NftOpenCommand(std::string_view chain, uint32_t port, std::string_view proto) {
  return fmt::format(
      "nft add rule inet filter {} {} dport {} ct state new,established counter accept",
      Quote(chain), Quote(proto), port);
}
std::string NftCloseCommand(std::string_view chain, uint32_t port, std::string_view proto) {
  return fmt::format("nft insert rule inet filter {} {} dport {} counter drop", Quote(chain),
                     Quote(proto), port);
}

std::string NftAllowAllCommand(std::string_view chain) {
  std::string change;
  if (chain.empty()) {
    change =
        "nft add table inet filter && nft add chain inet filter input { type filter hook input "
        "priority 0 \\; policy accept \\; }";
  } else {
    change = fmt::format(
        "nft add chain inet filter {0} {{ policy accept \\; }} && nft flush chain inet filter {0}",
        Quote(chain));
  }
  return fmt::format(
      "{} && nft list ruleset > {} && (test -d /etc/sysconfig && nft list ruleset > {} 2>/dev/null "
      "|| true) && (test -d /etc/sysconfig && nft list ruleset > {} 2>/dev/null || true) && "
      "(systemctl enable nftables 2>/dev/null || true)",
      change, "/etc/nftables.conf", "/etc/sysconfig/nftables", "/etc/sysconfig/nftables.conf");
}

std::string PortToken(uint32_t port, std::string_view proto) {
  return fmt::format("{}/{}", port, proto);
}
std::string FirewalldOpenCommand(uint32_t port, std::string_view proto) {
  return fmt::format("firewall-cmd --add-port={} --permanent && firewall-cmd --reload",
                     Quote(PortToken(port, proto)));
}
std::string FirewalldCloseCommand(uint32_t port, std::string_view proto) {
  return fmt::format("firewall-cmd --remove-port={} --permanent && firewall-cmd --reload",
                     Quote(PortToken(port, proto)));
}
std::string UfwAllowCommand(uint32_t port, std::string_view proto) {
  return "ufw allow " + Quote(PortToken(port, proto));
}
std::string UfwDenyCommand(uint32_t port, std::string_view proto) {
  return "ufw deny " + Quote(PortToken(port, proto));
}
std::string UfwDeleteAllowCommand(uint32_t port, std::string_view proto) {
  return "ufw delete allow " + Quote(PortToken(port, proto));
}
std::string UfwDeleteDenyCommand(uint32_t port, std::string_view proto) {
  return "ufw delete deny " + Quote(PortToken(port, proto));
}

std::string GrepSettingCommand(std::string_view line, std::string_view file) {
  // The setting stands between single quotes as the settings files have always been probed; a
  // plain word reads the same either way, and any other value is quoted as usual.
  std::string pattern = Quote(line);
  if (pattern.empty() || pattern.front() != '\'') pattern = "'" + pattern + "'";
  return fmt::format("grep -q {} {} && echo found", pattern, Quote(file));
}
std::string SysctlReloadCommand(std::string_view file) {
  if (file == kSysctlConf) return "sysctl -p";
  return "sysctl -p " + Quote(file);
}

std::string ServiceActiveCommand(std::string_view service) {
  return "systemctl is-active " + Quote(service);
}
std::string ServiceMonotonicCommand(std::string_view service) {
  return fmt::format("systemctl show {} --property=ActiveEnterTimestampMonotonic --value",
                     Quote(service));
}
std::string ServiceStartCommand(std::string_view service) {
  return fmt::format(
      "systemctl show {} --property=ActiveEnterTimestamp --value | xargs -I{{}} date '+%s' -d "
      "'{{}}'",
      Quote(service));
}
std::string ServiceMemoryCommand(std::string_view service) {
  return fmt::format("systemctl show {} --property=MemoryCurrent --value", Quote(service));
}

}  // namespace quarl::sshhelper
