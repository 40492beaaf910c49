#pragma once

// Facts about the host and the commands that need root. Every call blocks on a child process or
// the file system: callers run them on a blocking thread.

#include "common/errors/errors.h"
#include "ui/runtime/command_runner.h"

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::utils {

// `uname -m`, trimmed ("aarch64"); "unknown" when it exits with a non-zero status.
quarl::Result<std::string> arch(runtime::CommandRunner& runner);
// `id -u` and `id -g` as numbers.
quarl::Result<int64_t> userId(runtime::CommandRunner& runner);
quarl::Result<int64_t> groupId(runtime::CommandRunner& runner);
// Whether `id -u` exits 0 and prints exactly "0"; any failure counts as not root.
bool checkLinuxRootPrivileges(runtime::CommandRunner& runner);

// Whether one of the release files of RPM-based distributions exists under `root` ("" for the
// host). Fails with "Cannot check existence of file" when a file's existence cannot be told.
quarl::Result<bool> isRpmBasedSystem(std::string_view root = "");
// True in builds made for RPM packages (KIVO_RPM), else `isRpmBasedSystem` under `root`.
quarl::Result<bool> isRpm(std::string_view root = "");

// How a command runs through sudo with a password. "-k" ignores a timestamp cached by an earlier
// run, so sudo always reads the password line and never hands it on to the command's input; "-p"
// "" keeps sudo's prompt out of the command's output. A rule that needs no password is found first
// by a probe that runs nothing (`sudo -n -k -l COMMAND`); then the command runs with "-n -k" and
// nothing is written to it.
inline const std::vector<std::string> kSudoWithPassword = {"-k", "-S", "-p", ""};
inline const std::vector<std::string> kSudoWithoutPassword = {"-n", "-k"};
// Whether `sudo` (the program) would run `args` for this user without a password.
bool SudoNeedsNoPassword(runtime::CommandRunner& runner, const std::string& sudo,
                         const std::vector<std::string>& args);
// Whether sudo's error output says `sudo -n` refused for want of a password.
bool SudoAskedForPassword(std::string_view err);
// The command line that runs `args` through `sudo`, with or without the password on its input.
std::vector<std::string> SudoCommand(const std::string& sudo, const std::vector<std::string>& args,
                                     bool with_password);

// Runs `args` through sudo with the password (see `kSudoWithPassword`), or without it when a rule
// needs none; the password and a line feed go to sudo's standard input only, never to its
// arguments, its environment or a log. Prints "stdout <out>. stderr <err>" to standard output and
// gives the command's status (the negated signal when a signal ended it).
quarl::Result<int> runCmds(runtime::CommandRunner& runner, const std::vector<std::string>& args,
                           std::string_view password);

// Switches the statistics into their demonstration mode; false at start.
inline std::atomic<bool> demo{false};

}  // namespace corvane::utils
