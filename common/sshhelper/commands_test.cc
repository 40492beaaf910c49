#include "common/sshhelper/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarl::sshhelper {
namespace {

struct Golden {
  const char* name;
  std::string got;
  std::string want;
};

void ExpectAll(const std::vector<Golden>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(CommandTexts, ConnectionAndSudo) {
  ExpectAll({
      {"id", std::string(kIdCommand), "id -u"},
      {"sudo probe", std::string(kSudoProbeCommand), "sudo -n true"},
      {"which", WhichCommand("ufw"), "which ufw"},
      {"command -v", CommandVCommand("ip6tables"), "command -v ip6tables"},
      {"type", TypeCommand("firewall-cmd"), "type firewall-cmd"},
      {"sh -c", ShCommand("iptables -F INPUT && iptables-save > /etc/iptables/rules.v4"),
       "sh -c 'iptables -F INPUT && iptables-save > /etc/iptables/rules.v4'"},
      {"sh -c with a quote", ShCommand("grep -q 'x' /f"), "sh -c 'grep -q '\\''x'\\'' /f'"},
  });
}

TEST(CommandTexts, SudoWrapper) {
  struct Case {
    const char* name;
    Login login;
    std::string text;
    bool stdin_password;
  };
  for (const auto& c : std::vector<Case>{
           {"root", {true, false, true}, "mv a b", false},
           {"passwordless", {false, true, true}, "sudo mv a b", false},
           {"password on stdin", {false, false, true}, "sudo -S mv a b", true},
           {"no password", {false, false, false}, "sudo mv a b", false},
       }) {
    SCOPED_TRACE(c.name);
    const Wrapped w = SudoWrap(c.login, "mv a b");
    EXPECT_EQ(w.text, c.text);
    EXPECT_EQ(w.password_on_stdin, c.stdin_password);
  }
}

TEST(CommandTexts, RemoteFiles) {
  ExpectAll({
      {"file test", FileTestCommand("/usr/local/bin/kivo"),
       "test -f /usr/local/bin/kivo && echo 'yes' || echo 'no'"},
      {"dir test", DirTestCommand("/usr/local/etc/kivo"),
       "test -d /usr/local/etc/kivo && echo 'yes' || echo 'no'"},
      {"type -P", TypePCommand("kivo"), "type -P kivo"},
      {"mkdir", MkdirCommand("/usr/local/etc/reru"), "mkdir -p /usr/local/etc/reru"},
      {"append", AppendCommand("/etc/sysctl.conf", "net.core.default_qdisc=fq"),
       "printf '%s\\n' net.core.default_qdisc=fq >> /etc/sysctl.conf"},
      {"mktemp", std::string(kMktempCommand), "mktemp -d"},
      {"mv", MoveCommand("/tmp/tmp.Ab12/file", "/usr/local/etc/kivo/config.json"),
       "mv /tmp/tmp.Ab12/file /usr/local/etc/kivo/config.json"},
      {"rm", RemoveTreeCommand("/tmp/tmp.Ab12"), "rm -rf /tmp/tmp.Ab12"},
      {"cat", CatCommand("/etc/hysteria/config.yaml"), "cat /etc/hysteria/config.yaml"},
      {"curl", CurlCommand("/root/install.sh", "https://get.example/install.sh"),
       "curl -fsSL -o /root/install.sh https://get.example/install.sh"},
  });
}

TEST(CommandTexts, QuotedValues) {
  ExpectAll({
      {"space", FileTestCommand("/srv/my file"),
       "test -f '/srv/my file' && echo 'yes' || echo 'no'"},
      {"quote and dollar", CatCommand("/tmp/it's $HOME"), "cat '/tmp/it'\\''s $HOME'"},
      {"substitution", MkdirCommand("/srv/$(touch /tmp/x)"), "mkdir -p '/srv/$(touch /tmp/x)'"},
      {"backticks", TypePCommand("`reboot`"), "type -P '`reboot`'"},
      {"append with quotes", AppendCommand("/etc/a b", "say \"hi\" it's $x"),
       "printf '%s\\n' 'say \"hi\" it'\\''s $x' >> '/etc/a b'"},
      {"url with &", CurlCommand("/opt/k", "https://h/d?a=1&b=$(id)"),
       "curl -fsSL -o /opt/k 'https://h/d?a=1&b=$(id)'"},
      {"protocol", IptablesCheckCommand("iptables", 80, "tcp;reboot"),
       "iptables -C INPUT -p 'tcp;reboot' --dport 80 -j ACCEPT"},
      {"service", ServiceActiveCommand("a b"), "systemctl is-active 'a b'"},
      {"chain", NftOpenCommand("my chain", 80, "tcp"),
       "nft add rule inet filter 'my chain' tcp dport 80 ct state new,established counter accept"},
      {"which", WhichCommand("x; rm -rf /"), "which 'x; rm -rf /'"},
  });
}

TEST(CommandTexts, Iptables) {
  ExpectAll({
      {"check", IptablesCheckCommand("ip6tables", 443, "udp"),
       "ip6tables -C INPUT -p udp --dport 443 -j ACCEPT"},
      {"permissive v4", IptablesPermissiveCommand(false),
       "iptables -P INPUT ACCEPT && iptables -F INPUT && iptables-save > /etc/iptables/rules.v4"},
      {"permissive v4 v6", IptablesPermissiveCommand(true),
       "iptables -P INPUT ACCEPT && iptables -F INPUT && iptables-save > /etc/iptables/rules.v4 && "
       "ip6tables -P INPUT ACCEPT && ip6tables -F INPUT && ip6tables-save > "
       "/etc/iptables/rules.v6"},
      {"open both", IptablesOpenCommand(443, "tcp", true, true),
       "iptables -I INPUT 1 -p tcp --dport 443 -j ACCEPT && iptables-save > /etc/iptables/rules.v4 "
       "&& ip6tables -I INPUT 1 -p tcp --dport 443 -j ACCEPT && ip6tables-save > "
       "/etc/iptables/rules.v6"},
      {"open v6 only", IptablesOpenCommand(443, "tcp", false, true),
       "ip6tables -I INPUT 1 -p tcp --dport 443 -j ACCEPT && ip6tables-save > "
       "/etc/iptables/rules.v6"},
      {"close v4", IptablesCloseCommand(80, "udp", false),
       "(iptables -D INPUT -p udp --dport 80 -j ACCEPT 2>/dev/null || true) && iptables -I INPUT 1 "
       "-p udp --dport 80 -j DROP && iptables-save > /etc/iptables/rules.v4"},
      {"close v4 v6", IptablesCloseCommand(80, "tcp", true),
       "(iptables -D INPUT -p tcp --dport 80 -j ACCEPT 2>/dev/null || true) && iptables -I INPUT 1 "
       "-p tcp --dport 80 -j DROP && iptables-save > /etc/iptables/rules.v4 && (ip6tables -D INPUT "
       "-p tcp --dport 80 -j ACCEPT 2>/dev/null || true) && ip6tables -I INPUT 1 -p tcp --dport 80 "
       "-j DROP && ip6tables-save > /etc/iptables/rules.v6"},
      {"delete accept", IptablesDeleteAcceptCommand("iptables", 80, "tcp"),
       "iptables -D INPUT -p tcp --dport 80 -j ACCEPT 2>/dev/null || true"},
      {"delete drop", IptablesDeleteDropCommand("ip6tables", 80, "tcp"),
       "ip6tables -D INPUT -p tcp --dport 80 -j DROP 2>/dev/null || true"},
      {"save v4", IptablesSaveCommand(false), "iptables-save > /etc/iptables/rules.v4"},
      {"save v6", IptablesSaveCommand(true), "ip6tables-save > /etc/iptables/rules.v6"},
      {"list", std::string(kIptablesListCommand), "iptables -L -n -v"},
      {"list v6", std::string(kIp6tablesListCommand), "ip6tables -L -n -v"},
  });
}

TEST(CommandTexts, Nftables) {
  const std::string saves =
      " && nft list ruleset > /etc/nftables.conf && (test -d /etc/sysconfig && nft list ruleset > "
      "/etc/sysconfig/nftables 2>/dev/null || true) && (test -d /etc/sysconfig && nft list ruleset "
      "> /etc/sysconfig/nftables.conf 2>/dev/null || true) && (systemctl enable nftables "
      "2>/dev/null || true)";
  ExpectAll({
      {"ruleset", std::string(kNftListRulesetCommand), "nft list ruleset"},
      {"chains", std::string(kNftListInetChainsCommand), "nft -j list chains inet"},
      {"open", NftOpenCommand("input", 80, "tcp"),
       "nft add rule inet filter input tcp dport 80 ct state new,established counter accept"},
      {"close", NftCloseCommand("inbound", 53, "udp"),
       "nft insert rule inet filter inbound udp dport 53 counter drop"},
      {"allow all, no chain", NftAllowAllCommand(""),
       "nft add table inet filter && nft add chain inet filter input { type filter hook input "
       "priority 0 \\; policy accept \\; }" +
           saves},
      {"allow all, chain", NftAllowAllCommand("inbound"),
       "nft add chain inet filter inbound { policy accept \\; } && nft flush chain inet filter "
       "inbound" +
           saves},
  });
}

TEST(CommandTexts, FirewalldAndUfw) {
  ExpectAll({
      {"ufw status", std::string(kUfwStatusCommand), "ufw status"},
      {"ufw numbered", std::string(kUfwStatusNumberedCommand), "ufw status numbered"},
      {"ufw verbose", std::string(kUfwStatusVerboseCommand), "ufw status verbose"},
      {"ufw allow", UfwAllowCommand(80, "tcp"), "ufw allow 80/tcp"},
      {"ufw deny", UfwDenyCommand(80, "udp"), "ufw deny 80/udp"},
      {"ufw delete allow", UfwDeleteAllowCommand(443, "tcp"), "ufw delete allow 443/tcp"},
      {"ufw delete deny", UfwDeleteDenyCommand(443, "tcp"), "ufw delete deny 443/tcp"},
      {"ufw default", std::string(kUfwAllowIncomingCommand), "ufw default allow incoming"},
      {"ufw disable", std::string(kUfwDisableCommand), "ufw disable"},
      {"firewalld active", std::string(kFirewalldActiveCommand), "systemctl is-active firewalld"},
      {"firewalld list", std::string(kFirewalldListPortsCommand), "firewall-cmd --list-ports"},
      {"firewalld all", std::string(kFirewalldListAllCommand), "firewall-cmd --list-all"},
      {"firewalld open", FirewalldOpenCommand(8080, "tcp"),
       "firewall-cmd --add-port=8080/tcp --permanent && firewall-cmd --reload"},
      {"firewalld close", FirewalldCloseCommand(8080, "udp"),
       "firewall-cmd --remove-port=8080/udp --permanent && firewall-cmd --reload"},
      {"firewalld trusted", std::string(kFirewalldTrustedCommand),
       "firewall-cmd --set-default-zone=trusted && firewall-cmd --reload"},
      {"firewalld disable", std::string(kFirewalldDisableCommand),
       "systemctl disable --now firewalld"},
  });
}

TEST(CommandTexts, BbrAndSystemFacts) {
  ExpectAll({
      {"grep qdisc", GrepSettingCommand(kQdiscLine, kSysctlConf),
       "grep -q 'net.core.default_qdisc=fq' /etc/sysctl.conf && echo found"},
      {"grep bbr", GrepSettingCommand(kBbrLine, kSysctlConf),
       "grep -q 'net.ipv4.tcp_congestion_control=bbr' /etc/sysctl.conf && echo found"},
      {"grep bbr d", GrepSettingCommand(kBbrLine, kSysctlDConf),
       "grep -q 'net.ipv4.tcp_congestion_control=bbr' /etc/sysctl.d/99-sysctl.conf && echo found"},
      {"reload", SysctlReloadCommand(kSysctlConf), "sysctl -p"},
      {"reload d", SysctlReloadCommand(kSysctlDConf), "sysctl -p /etc/sysctl.d/99-sysctl.conf"},
      {"check", std::string(kBbrCheckCommand), "sysctl net.ipv4.tcp_congestion_control"},
      {"os", std::string(kOsReleaseCommand),
       "grep '^PRETTY_NAME=' /etc/os-release | cut -d'=' -f2 | tr -d '\"'"},
      {"uname", std::string(kUnameCommand), "uname -s"},
      {"bash", std::string(kBashCommand), "/bin/bash"},
      {"apt", std::string(kAptGetProbeCommand), "type -P apt-get"},
      {"yum", std::string(kYumProbeCommand), "type -P yum"},
      {"active", ServiceActiveCommand("kivo"), "systemctl is-active kivo"},
      {"monotonic", ServiceMonotonicCommand("kivo"),
       "systemctl show kivo --property=ActiveEnterTimestampMonotonic --value"},
      {"start", ServiceStartCommand("hysteria-server.service"),
       "systemctl show hysteria-server.service --property=ActiveEnterTimestamp --value | xargs "
       "-I{} date '+%s' -d '{}'"},
      {"memory", ServiceMemoryCommand("kivo"),
       "systemctl show kivo --property=MemoryCurrent --value"},
      {"shutdown", std::string(kShutdownCommand), "shutdown -h now"},
      {"suspend", std::string(kSuspendCommand), "systemctl suspend"},
      {"reboot", std::string(kRebootCommand), "reboot"},
  });
}

}  // namespace
}  // namespace quarl::sshhelper
