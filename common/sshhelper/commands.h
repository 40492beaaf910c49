#pragma once

// The command texts run on managed servers. Fixed texts are given exactly; every value that goes
// into one (a path, a program or service name, a URL, a protocol, a line of text) goes through
// `Quote`, so that no value can change what the server's shell runs.

#include <cstdint>
#include <string>
#include <string_view>

namespace quarl::sshhelper {

// What a login is, as learnt once at connect time; it decides the sudo wrapper.
struct Login {
  bool root = false;
  bool passwordless_sudo = false;
  bool has_password = false;
};

// A command text as the sudo wrapper leaves it, and whether the password, followed by a line end,
// is to be written to its standard input (so that it never stands in the command text).
struct Wrapped {
  std::string text;
  bool password_on_stdin = false;
};
// Root: unchanged. Not root, no passwordless sudo and a password: "sudo -S " before it, with the
// password on standard input. Otherwise "sudo " before it.
Wrapped SudoWrap(const Login& login, std::string_view command);
// "sh -c " with the whole command text as one word, for a list or redirection that needs root
// throughout.
std::string ShCommand(std::string_view command);

inline constexpr std::string_view kIdCommand = "id -u";
inline constexpr std::string_view kSudoProbeCommand = "sudo -n true";
std::string WhichCommand(std::string_view name);
std::string CommandVCommand(std::string_view name);
std::string TypeCommand(std::string_view name);

// Remote files.
std::string FileTestCommand(std::string_view path);
std::string DirTestCommand(std::string_view path);
std::string TypePCommand(std::string_view name);
std::string MkdirCommand(std::string_view path);
// Appends `line` and a line end to the file: printf '%s\n' 'line' >> 'path'.
std::string AppendCommand(std::string_view path, std::string_view line);
// A private folder (0700, made exclusively) for one copy through sudo.
inline constexpr std::string_view kMktempCommand = "mktemp -d";
std::string MoveCommand(std::string_view from, std::string_view to);
std::string RemoveTreeCommand(std::string_view path);
std::string CatCommand(std::string_view path);
std::string CurlCommand(std::string_view path, std::string_view url);

// Firewalls.
inline constexpr std::string_view kRulesV4 = "/etc/iptables/rules.v4";
inline constexpr std::string_view kRulesV6 = "/etc/iptables/rules.v6";
inline constexpr std::string_view kUfwStatusCommand = "ufw status";
inline constexpr std::string_view kUfwStatusNumberedCommand = "ufw status numbered";
inline constexpr std::string_view kUfwStatusVerboseCommand = "ufw status verbose";
inline constexpr std::string_view kFirewalldActiveCommand = "systemctl is-active firewalld";
inline constexpr std::string_view kNftListRulesetCommand = "nft list ruleset";
// The chains of the inet family in JSON, to find the one hooked to input.
inline constexpr std::string_view kNftListInetChainsCommand = "nft -j list chains inet";
inline constexpr std::string_view kFirewalldListPortsCommand = "firewall-cmd --list-ports";
inline constexpr std::string_view kFirewalldListAllCommand = "firewall-cmd --list-all";
inline constexpr std::string_view kFirewalldTrustedCommand =
    "firewall-cmd --set-default-zone=trusted && firewall-cmd --reload";
inline constexpr std::string_view kFirewalldDisableCommand = "systemctl disable --now firewalld";
inline constexpr std::string_view kUfwAllowIncomingCommand = "ufw default allow incoming";
inline constexpr std::string_view kUfwDisableCommand = "ufw disable";
inline constexpr std::string_view kIptablesListCommand = "iptables -L -n -v";
inline constexpr std::string_view kIp6tablesListCommand = "ip6tables -L -n -v";

// "%s -C INPUT -p %s --dport %d -j ACCEPT"
std::string IptablesCheckCommand(std::string_view program, uint32_t port, std::string_view proto);
// "iptables -P INPUT ACCEPT && iptables -F INPUT && iptables-save > /etc/iptables/rules.v4", with
// the ip6tables part when `v6`.
std::string IptablesPermissiveCommand(bool v6);
// The IPv4 and IPv6 insertions of OpenPort, joined by " && " (each only when `v4`/`v6`).
std::string IptablesOpenCommand(uint32_t port, std::string_view proto, bool v4, bool v6);
// ClosePort: our ACCEPT rule goes first, then a DROP rule at the head of INPUT, so that a port
// opened earlier is really closed.
std::string IptablesCloseCommand(uint32_t port, std::string_view proto, bool v6);
// The deletions of DeletePortRule, one command each, for "iptables" or "ip6tables".
std::string IptablesDeleteAcceptCommand(std::string_view program, uint32_t port,
                                        std::string_view proto);
std::string IptablesDeleteDropCommand(std::string_view program, uint32_t port,
                                      std::string_view proto);
std::string IptablesSaveCommand(bool v6);

// nftables, in the table inet filter and the chain of it that is hooked to input.
std::string NftOpenCommand(std::string_view chain, uint32_t port, std::string_view proto);
// The drop rule goes to the head of the chain, before any accepting rule.
std::string NftCloseCommand(std::string_view chain, uint32_t port, std::string_view proto);
// Lets everything in through the input chain (made with policy accept when there is none) and
// saves the ruleset; no other table or chain is touched.
std::string NftAllowAllCommand(std::string_view chain);

std::string FirewalldOpenCommand(uint32_t port, std::string_view proto);
std::string FirewalldCloseCommand(uint32_t port, std::string_view proto);
std::string UfwAllowCommand(uint32_t port, std::string_view proto);
std::string UfwDenyCommand(uint32_t port, std::string_view proto);
std::string UfwDeleteAllowCommand(uint32_t port, std::string_view proto);
std::string UfwDeleteDenyCommand(uint32_t port, std::string_view proto);
// "%d/%s": how firewalld and ufw name a port rule.
std::string PortToken(uint32_t port, std::string_view proto);

// BBR.
inline constexpr std::string_view kSysctlConf = "/etc/sysctl.conf";
inline constexpr std::string_view kSysctlDConf = "/etc/sysctl.d/99-sysctl.conf";
inline constexpr std::string_view kQdiscLine = "net.core.default_qdisc=fq";
inline constexpr std::string_view kBbrLine = "net.ipv4.tcp_congestion_control=bbr";
std::string GrepSettingCommand(std::string_view line, std::string_view file);
std::string SysctlReloadCommand(std::string_view file);
inline constexpr std::string_view kBbrCheckCommand = "sysctl net.ipv4.tcp_congestion_control";

// System facts.
inline constexpr std::string_view kOsReleaseCommand =
    "grep '^PRETTY_NAME=' /etc/os-release | cut -d'=' -f2 | tr -d '\"'";
inline constexpr std::string_view kUnameCommand = "uname -s";
inline constexpr std::string_view kBashCommand = "/bin/bash";
inline constexpr std::string_view kAptGetProbeCommand = "type -P apt-get";
inline constexpr std::string_view kYumProbeCommand = "type -P yum";
std::string ServiceActiveCommand(std::string_view service);
std::string ServiceMonotonicCommand(std::string_view service);
std::string ServiceStartCommand(std::string_view service);
std::string ServiceMemoryCommand(std::string_view service);
inline constexpr std::string_view kShutdownCommand = "shutdown -h now";
inline constexpr std::string_view kSuspendCommand = "systemctl suspend";
inline constexpr std::string_view kRebootCommand = "reboot";

}  // namespace quarl::sshhelper
