#pragma once

// Runs a child program and waits for it. Blocking: callers run it on a blocking thread (the I/O
// thread of the user interface), never on the loop thread.
//
// The program is named by an argument vector and started without a shell, so no argument is ever
// parsed as shell syntax. The first argument is looked up on PATH. Standard input, output and error
// are pipes: `input` is written to the child's standard input, which is then closed; both outputs
// are read to their end while the input is written, so a child that fills one pipe before reading
// the other never blocks the run.

#include "common/errors/errors.h"

#include <string>
#include <string_view>
#include <vector>

namespace corvane::runtime {

struct CommandResult {
  // The exit status when the child exited; -1 when a signal ended it.
  int exit_code = -1;
  // The signal that ended the child, or 0 when it exited.
  int signal = 0;
  std::string out;
  std::string err;

  bool Exited() const { return signal == 0; }
  bool Succeeded() const { return signal == 0 && exit_code == 0; }
  // The status as a process API reports it: the exit code, or the negated signal number.
  int Status() const { return signal == 0 ? exit_code : -signal; }
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Starts `argv` and waits for it to end. Fails when the argument vector is empty, when the pipes
  // cannot be made ("stdio is not connected") or when the program cannot be started (not found,
  // not executable); a program that runs and fails is a result, not an error.
  virtual quarl::Result<CommandResult> Run(const std::vector<std::string>& argv,
                                           std::string_view input = {}) = 0;
};

// The runner of real child processes.
class ProcessRunner final : public CommandRunner {
 public:
  quarl::Result<CommandResult> Run(const std::vector<std::string>& argv,
                                   std::string_view input = {}) override;
};

}  // namespace corvane::runtime
