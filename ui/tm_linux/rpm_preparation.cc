#include "ui/tm_linux/rpm_preparation.h"

#include "kivo/tun/tun.pb.h"
#include "ui/tm_linux/tm_linux_process.h"
#include "ui/utils/system.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include <vector>

namespace corvane::tm_linux {
namespace {

std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

// Runs one privileged step: through `sudo -S` with the password, else directly. True when it ran
// and exited 0.
bool RunStep(runtime::CommandRunner& runner, const std::vector<std::string>& args,
             const std::optional<std::string>& password) {
  if (password) {
    auto code = utils::runCmds(runner, args, *password);
    if (!code) fmt::print("{}: {}\n", args.front(), code.error());
    return code && *code == 0;
  }
  auto r = runner.Run(args);
  if (!r) {
    fmt::print("{}: {}\n", args.front(), r.error());
    return false;
  }
  return r->Succeeded();
}

std::string Rule(const char* family, const std::string& address) {
  return fmt::format("rule family={} source address={} accept", family, address);
}

}  // namespace

quarl::Error ChooseNatAddresses(const kivo::tun::TunConfig& tun, RpmPreparation& state) {
  state.nat4 = kDefaultNat4;
  state.nat6 = kDefaultNat6;
  const auto& device = tun.device();
  unsigned char buf[16];
  if (!device.dns4().empty()) {
    const std::string& a = device.dns4(0);
    if (::inet_pton(AF_INET, a.c_str(), buf) != 1) {
      return quarl::errors::New(fmt::format("invalid IPv4 address of the TUN device: \"{}\"", a));
    }
    state.nat4 = a;
  }
  if (!device.dns6().empty()) {
    const std::string& a = device.dns6(0);
    if (::inet_pton(AF_INET6, a.c_str(), buf) != 1) {
      return quarl::errors::New(fmt::format("invalid IPv6 address of the TUN device: \"{}\"", a));
    }
    state.nat6 = a;
  }
  return {};
}

quarl::Error PrepareInRpm(runtime::CommandRunner& runner, RpmPreparation& state) {
  auto fail = [&](std::string text) {
    CleanUp(runner, state);
    return quarl::errors::New(std::move(text));
  };
  // Reading needs no privilege, so it never goes through sudo.
  auto read = runner.Run({"cat", kRpFilterPath});
  if (!read || !read->Succeeded()) {
    return fail(fmt::format("failed to read {}", kRpFilterPath));
  }
  state.saved_rp_filter = Trim(read->out);

  if (!RunStep(runner, {"sysctl", "-w", "net.ipv4.conf.all.rp_filter=2"}, state.password)) {
    return fail("failed to set rp_filter to 2");
  }
  state.rp_filter_changed = true;

  if (!RunStep(runner, {"firewall-cmd", "--add-rich-rule", Rule("ipv4", state.nat4)},
               state.password)) {
    return fail(fmt::format("failed to add allow nat ip {} in firewall", state.nat4));
  }
  state.ipv4_rule_added = true;

  if (!RunStep(runner, {"firewall-cmd", "--add-rich-rule", Rule("ipv6", state.nat6)},
               state.password)) {
    return fail(fmt::format("failed to add allow nat ip {} in firewall", state.nat6));
  }
  state.ipv6_rule_added = true;
  return {};
}

void CleanUp(runtime::CommandRunner& runner, RpmPreparation& state) {
  if (state.rp_filter_changed) {
    // The value read before the change goes back, whoever runs the command; "0" only when
    // nothing could be read.
    const std::string value = state.saved_rp_filter.empty() ? "0" : state.saved_rp_filter;
    if (!RunStep(runner, {"sysctl", "-w", "net.ipv4.conf.all.rp_filter=" + value},
                 state.password)) {
      fmt::print("failed to set rp_filter to {}\n", value);
    }
    state.rp_filter_changed = false;
  }
  if (state.ipv4_rule_added) {
    if (!RunStep(runner, {"firewall-cmd", "--remove-rich-rule", Rule("ipv4", state.nat4)},
                 state.password)) {
      fmt::print("failed to remove allow nat ip {} in firewall\n", state.nat4);
    }
    state.ipv4_rule_added = false;
  }
  if (state.ipv6_rule_added) {
    if (!RunStep(runner, {"firewall-cmd", "--remove-rich-rule", Rule("ipv6", state.nat6)},
                 state.password)) {
      fmt::print("failed to remove allow nat ip {} in firewall\n", state.nat6);
    }
    state.ipv6_rule_added = false;
  }
  if (state.password) Wipe(*state.password);
  state.password.reset();
}

}  // namespace corvane::tm_linux
