// The server's firewall, BBR and system facts, by fixed command texts.

#include "common/sshhelper/answers.h"
#include "common/sshhelper/commands.h"
#include "common/sshhelper/internal.h"
#include "common/sshhelper/sshhelper.h"

#include "common/log/log.h"

#include <libssh/libssh.h>

#include <fmt/format.h>

namespace quarl::sshhelper {

bool Client::IptablesInputHasPortRule(std::string_view program, uint32_t port,
                                      std::string_view proto) {
  return !Run(IptablesCheckCommand(program, port, proto), true);
}

Error Client::FlushIptablesInputPermissive() {
  return ShRun(IptablesPermissiveCommand(CommandExists("ip6tables", true)));
}

std::string Client::NftInputChainName() {
  CommandOutput r = Output(kNftListInetChainsCommand, true);
  if (r.err) return {};
  return NftInputChain(r.output).value_or(std::string());
}

Result<FirewallType> Client::DetectFirewall() {
  if (CommandExists("ufw", true)) {
    CommandOutput r = Output(kUfwStatusCommand, true);
    if (!r.err && (r.output.find("Status: active") != std::string::npos ||
                   r.output.find("Status: inactive") != std::string::npos)) {
      return FirewallType("ufw");
    }
  }
  {
    CommandOutput r = Output(kFirewalldActiveCommand, false);
    if (!r.err && TrimSpace(r.output) == "active") return FirewallType("firewalld");
  }
  if (CommandExists("firewall-cmd", true)) return FirewallType("firewalld");
  const bool iptables = CommandExists("iptables", true);
  CommandOutput ruleset = Output(kNftListRulesetCommand, true);
  if (!ruleset.err && !TrimSpace(ruleset.output).empty()) {
    if (iptables && NftRulesetLooksManagedByIptablesNft(ruleset.output)) {
      return FirewallType("iptables");
    }
    return FirewallType("nftables");
  }
  if (iptables) return FirewallType("iptables");
  return Err(errors::New("no firewall detected"));
}

namespace {

Error Unsupported(const FirewallType& type) {
  return errors::New(fmt::format("unsupported firewall type: {}", type));
}

}  // namespace

Error Client::OpenPort(uint32_t port, std::string_view proto) {
  auto type = DetectFirewall();
  if (!type) return errors::Wrap("failed to detect firewall: {}", type.error());
  if (*type == "iptables") {
    const bool v4 = IptablesInputHasPortRule("iptables", port, proto);
    const bool has6 = CommandExists("ip6tables", true);
    const bool v6 = has6 ? IptablesInputHasPortRule("ip6tables", port, proto) : true;
    if (v4 && v6) return {};
    if (Error e = ShRun(IptablesOpenCommand(port, proto, !v4, has6 && !v6))) {
      return errors::Wrap("failed to open port {}/{} with iptables: {}", port, proto, e);
    }
    return {};
  }
  if (*type == "nftables") {
    std::string chain = NftInputChainName();
    if (chain.empty()) {
      return errors::Wrap("failed to open port {}/{} with nftables: {}", port, proto,
                          errors::New("no chain of table inet filter is hooked to input"));
    }
    if (Error e = Run(NftOpenCommand(chain, port, proto), true)) {
      return errors::Wrap("failed to open port {}/{} with nftables: {}", port, proto, e);
    }
    return {};
  }
  if (*type == "firewalld") {
    CommandOutput list = Output(kFirewalldListPortsCommand, true);
    if (!ListingHasPort(list.output, port, proto)) {
      if (Error e = ShRun(FirewalldOpenCommand(port, proto))) {
        return errors::Wrap("failed to open port {}/{} with firewalld: {}", port, proto, e);
      }
    }
    return {};
  }
  if (*type == "ufw") {
    CommandOutput list = Output(kUfwStatusNumberedCommand, true);
    if (!ListingHasPort(list.output, port, proto)) {
      if (Error e = Run(UfwAllowCommand(port, proto), true)) {
        return errors::Wrap("failed to open port {}/{} with ufw: {}", port, proto, e);
      }
    }
    return {};
  }
  return Unsupported(*type);
}

Error Client::ClosePort(uint32_t port, std::string_view proto) {
  auto type = DetectFirewall();
  if (!type) return errors::Wrap("failed to detect firewall: {}", type.error());
  Error e;
  if (*type == "iptables") {
    e = ShRun(IptablesCloseCommand(port, proto, CommandExists("ip6tables", true)));
  } else if (*type == "nftables") {
    std::string chain = NftInputChainName();
    e = chain.empty() ? errors::New("no chain of table inet filter is hooked to input")
                      : Run(NftCloseCommand(chain, port, proto), true);
  } else if (*type == "firewalld") {
    e = ShRun(FirewalldCloseCommand(port, proto));
  } else if (*type == "ufw") {
    e = Run(UfwDenyCommand(port, proto), true);
  } else {
    return Unsupported(*type);
  }
  if (e) return errors::Wrap("failed to close port {}/{} with {}: {}", port, proto, *type, e);
  return {};
}

Error Client::DeletePortRule(uint32_t port, std::string_view proto) {
  auto type = DetectFirewall();
  if (!type) return errors::Wrap("failed to detect firewall: {}", type.error());
  if (*type == "iptables") {
    // The saves run by shell, so that the rules file is written with root rights too.
    Run(IptablesDeleteAcceptCommand("iptables", port, proto), true);
    Run(IptablesDeleteDropCommand("iptables", port, proto), true);
    ShRun(IptablesSaveCommand(false));
    if (CommandExists("ip6tables", true)) {
      Run(IptablesDeleteAcceptCommand("ip6tables", port, proto), true);
      Run(IptablesDeleteDropCommand("ip6tables", port, proto), true);
      ShRun(IptablesSaveCommand(true));
    }
    return {};
  }
  if (*type == "nftables") {
    return errors::New("nftables rule deletion requires manual handle-based deletion");
  }
  if (*type == "firewalld") {
    CommandOutput list = Output(kFirewalldListPortsCommand, true);
    if (ListingHasPort(list.output, port, proto)) {
      if (Error e = ShRun(FirewalldCloseCommand(port, proto))) {
        return errors::Wrap("failed to delete port rule {}/{} with firewalld: {}", port, proto, e);
      }
    }
    return {};
  }
  if (*type == "ufw") {
    CommandOutput list = Output(kUfwStatusNumberedCommand, true);
    if (ListingHasPort(list.output, port, proto)) {
      Run(UfwDeleteAllowCommand(port, proto), true);
      Run(UfwDeleteDenyCommand(port, proto), true);
    }
    return {};
  }
  return Unsupported(*type);
}

Error Client::EachPort(const std::vector<uint32_t>& ports, std::string_view proto, const char* what,
                       Error (Client::*op)(uint32_t, std::string_view)) {
  std::vector<std::string> failed;
  for (uint32_t port : ports) {
    if (Error e = (this->*op)(port, proto)) failed.push_back(fmt::format("port {}: {}", port, e));
  }
  if (failed.empty()) return {};
  return errors::New(fmt::format("failed to {}: {}", what, fmt::join(failed, "; ")));
}

Error Client::OpenPorts(const std::vector<uint32_t>& ports, std::string_view proto) {
  return EachPort(ports, proto, "open some ports", &Client::OpenPort);
}
Error Client::ClosePorts(const std::vector<uint32_t>& ports, std::string_view proto) {
  return EachPort(ports, proto, "close some ports", &Client::ClosePort);
}
Error Client::DeletePortRules(const std::vector<uint32_t>& ports, std::string_view proto) {
  return EachPort(ports, proto, "delete some port rules", &Client::DeletePortRule);
}

Error Client::AllowAllInbound() {
  auto type = DetectFirewall();
  if (!type) return errors::Wrap("failed to detect firewall: {}", type.error());
  if (*type == "iptables") {
    if (Error e = FlushIptablesInputPermissive()) {
      return errors::Wrap("failed to set iptables allow all: {}", e);
    }
    return {};
  }
  if (*type == "nftables") {
    if (Error e = ShRun(NftAllowAllCommand(NftInputChainName()))) {
      return errors::Wrap("failed to set nftables allow all: {}", e);
    }
    return {};
  }
  if (*type == "firewalld") {
    if (Error e = ShRun(kFirewalldTrustedCommand)) {
      return errors::Wrap("failed to set firewalld to trusted: {}", e);
    }
    return {};
  }
  if (*type == "ufw") {
    if (Error e = Run(kUfwAllowIncomingCommand, true)) {
      return errors::Wrap("failed to set ufw default allow: {}", e);
    }
    return {};
  }
  return Unsupported(*type);
}

Error Client::DisableFirewall() {
  auto type = DetectFirewall();
  if (!type) return errors::Wrap("failed to detect firewall: {}", type.error());
  if (*type == "iptables" || *type == "nftables") return AllowAllInbound();
  if (*type == "firewalld") {
    if (Error e = Run(kFirewalldDisableCommand, true)) {
      return errors::Wrap("failed to disable firewalld: {}", e);
    }
    return {};
  }
  if (*type == "ufw") {
    if (Error e = Run(kUfwDisableCommand, true))
      return errors::Wrap("failed to disable ufw: {}", e);
    return {};
  }
  return Unsupported(*type);
}

Result<std::string> Client::GetFirewallStatus() {
  auto type = DetectFirewall();
  if (!type) return Err(errors::Wrap("failed to detect firewall: {}", type.error()));
  auto one = [&](std::string_view cmd, const char* what) -> Result<std::string> {
    CommandOutput r = Output(cmd, true);
    if (r.err) return Err(errors::Wrap("failed to get {} status: {}", what, r.err));
    return std::move(r.output);
  };
  if (*type == "iptables") {
    auto v4 = one(kIptablesListCommand, "iptables");
    if (!v4) return v4;
    if (CommandExists("ip6tables", true)) {
      auto v6 = one(kIp6tablesListCommand, "ip6tables");
      if (!v6) return v6;
      return *v4 + "\n--- ip6tables ---\n" + *v6;
    }
    return v4;
  }
  if (*type == "nftables") return one(kNftListRulesetCommand, "nftables");
  if (*type == "firewalld") return one(kFirewalldListAllCommand, "firewalld");
  if (*type == "ufw") return one(kUfwStatusVerboseCommand, "ufw");
  return Err(Unsupported(*type));
}

Error Client::EnableBbr() {
  auto exists = FileExisted(kSysctlConf);
  const std::string_view file = exists && *exists ? kSysctlConf : kSysctlDConf;
  const bool qdisc = FoundAnswer(Output(GrepSettingCommand(kQdiscLine, file), true).output);
  const bool bbr = FoundAnswer(Output(GrepSettingCommand(kBbrLine, file), true).output);
  if (!qdisc) {
    if (Error e = AppendToFile(file, kQdiscLine, true)) {
      return errors::Wrap("failed to append to {}: {}", file, e);
    }
  }
  if (!bbr) {
    if (Error e = AppendToFile(file, kBbrLine, true)) {
      return errors::Wrap("failed to append to {}: {}", file, e);
    }
  }
  if (!qdisc || !bbr) {
    if (Error e = Run(SysctlReloadCommand(file), true)) {
      return errors::Wrap("failed to reload sysctl: {}", e);
    }
  }
  CommandOutput check = Output(kBbrCheckCommand, true);
  if (check.err) return errors::Wrap("failed to check bbr: {}", check.err);
  if (!BbrAnswer(check.output))
    return errors::New(fmt::format("bbr check returned {}", check.output));
  return {};
}

CommandOutput Client::GetServerOS() {
  CommandOutput r = CombinedOutput(kOsReleaseCommand, false);
  if (!r.err && !r.output.empty()) return r;
  return CombinedOutput(kUnameCommand, false);
}

Result<OsArch> Client::GetOSArch() {
  // One shell answers both questions in order on its standard input.
  Outcome r = Execute(kBashCommand, false, "uname\nuname -m\n");
  if (r.open_error) return Err(errors::Wrap("failed to create session: {}", r.open_error));
  if (r.run_error) return Err(errors::Wrap("failed to start bin/bash: {}", r.run_error));
  OsArch out;
  const size_t first = r.out.find('\n');
  out.kernel = r.out.substr(0, first);
  if (first != std::string::npos) {
    const size_t second = r.out.find('\n', first + 1);
    out.machine = r.out.substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  }
  return out;
}

CommandOutput Client::PackageManager() {
  CommandOutput apt = Output(kAptGetProbeCommand, false);
  if (!apt.err && !apt.output.empty()) return {"apt-get", {}};
  CommandOutput yum = Output(kYumProbeCommand, false);
  if (!yum.err && !yum.output.empty()) return {"yum", {}};
  return {{}, yum.err};
}

Result<ServiceStatus> Client::GetServiceStatus(std::string_view service) {
  ServiceStatus st;
  CommandOutput active = Output(ServiceActiveCommand(service), true);
  st.running = !active.err && TrimSpace(active.output) == "active";
  if (!st.running) return st;
  CommandOutput mono = Output(ServiceMonotonicCommand(service), true);
  const std::string_view m = TrimSpace(mono.output);
  if (!mono.err && !m.empty() && m != "0") {
    CommandOutput start = Output(ServiceStartCommand(service), true);
    if (!start.err) st.start_at = std::move(start.output);
  }
  CommandOutput mem = Output(ServiceMemoryCommand(service), true);
  if (!mem.err) st.memory = MemoryMiB(mem.output);
  return st;
}

namespace {

Error Power(Client& c, std::string_view cmd, const char* what) {
  CommandOutput r = c.CombinedOutput(cmd, true);
  if (r.err) return errors::Wrap("failed to {}: {}, output: {}", what, r.err, r.output);
  return {};
}

}  // namespace

Error Client::Shutdown() { return Power(*this, kShutdownCommand, "shutdown"); }
Error Client::Suspend() { return Power(*this, kSuspendCommand, "suspend"); }
Error Client::Reboot() { return Power(*this, kRebootCommand, "reboot"); }

}  // namespace quarl::sshhelper
