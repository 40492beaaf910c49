#include "ui/utils/system.h"

#include <errno.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <cstdio>
#include <cstring>

namespace corvane::utils {
namespace {

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

quarl::Result<int64_t> IdNumber(runtime::CommandRunner& runner, const char* flag) {
  auto r = runner.Run({"id", flag});
  if (!r) return quarl::Err(r.error());
  const std::string_view text = Trim(r->out);
  int64_t v = 0;
  bool digits = !text.empty() && text.size() <= 18;
  for (char c : text) {
    if (c < '0' || c > '9') digits = false;
    if (digits) v = v * 10 + (c - '0');
  }
  if (!digits) {
    return quarl::Err(
        quarl::errors::New(fmt::format("invalid number from id {}: \"{}\"", flag, text)));
  }
  return v;
}

}  // namespace

quarl::Result<std::string> arch(runtime::CommandRunner& runner) {
  auto r = runner.Run({"uname", "-m"});
  if (!r) return quarl::Err(r.error());
  if (!r->Succeeded()) return std::string("unknown");
  return std::string(Trim(r->out));
}

quarl::Result<int64_t> userId(runtime::CommandRunner& runner) { return IdNumber(runner, "-u"); }
quarl::Result<int64_t> groupId(runtime::CommandRunner& runner) { return IdNumber(runner, "-g"); }

bool checkLinuxRootPrivileges(runtime::CommandRunner& runner) {
  auto r = runner.Run({"id", "-u"});
  return r && r->Succeeded() && Trim(r->out) == "0";
}

quarl::Result<bool> isRpmBasedSystem(std::string_view root) {
  static constexpr const char* kFiles[] = {"/etc/redhat-release",    "/etc/fedora-release",
                                           "/etc/centos-release",    "/etc/rocky-release",
                                           "/etc/slackware-release", "/etc/oracle-release"};
  for (const char* f : kFiles) {
    const std::string path = std::string(root) + f;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno != ENOENT && errno != ENOTDIR) {
      return quarl::Err(quarl::errors::New("Cannot check existence of file"));
    }
  }
  return false;
}

quarl::Result<bool> isRpm(std::string_view root) {
#ifdef KIVO_RPM
  (void)root;
  return true;
#else
  return isRpmBasedSystem(root);
#endif
}

bool SudoAskedForPassword(std::string_view err) {
  return err.find("a password is required") != std::string_view::npos;
}

bool SudoNeedsNoPassword(runtime::CommandRunner& runner, const std::string& sudo,
                         const std::vector<std::string>& args) {
  std::vector<std::string> argv = {sudo, "-n", "-k", "-l"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runner.Run(argv, "");
  return r && r->Succeeded();
}

std::vector<std::string> SudoCommand(const std::string& sudo, const std::vector<std::string>& args,
                                     bool with_password) {
  std::vector<std::string> argv = {sudo};
  const auto& flags = with_password ? kSudoWithPassword : kSudoWithoutPassword;
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

quarl::Result<int> runCmds(runtime::CommandRunner& runner, const std::vector<std::string>& args,
                           std::string_view password) {
  std::string input;
  auto r = quarl::Result<runtime::CommandResult>(quarl::Err(quarl::Error()));
  bool with_password = !SudoNeedsNoPassword(runner, "sudo", args);
  if (!with_password) {
    r = runner.Run(SudoCommand("sudo", args, false), "");
    // The probe answers for the listing, which a rule without password for another command allows
    // too: when sudo asks after all, the password follows.
    with_password = r && r->exit_code == 1 && SudoAskedForPassword(r->err);
  }
  if (with_password) {
    input = password;
    input += '\n';
    r = runner.Run(SudoCommand("sudo", args, true), input);
  }
  // The password's copy is wiped before the memory goes back.
  std::fill(input.begin(), input.end(), '\0');
  if (!r) return quarl::Err(r.error());
  const std::string line = "stdout " + r->out + ". stderr " + r->err + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return r->Status();
}

}  // namespace corvane::utils
