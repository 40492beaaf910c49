#pragma once

// unbound as a test peer: answers from local data only, runs in the foreground with every file in
// a temporary folder of its own, and is ended by its owner.

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

extern char** environ;

namespace quarl::testutil {

class UnboundPeer {
 public:
  static constexpr const char* kBinary = "/usr/sbin/unbound";

  UnboundPeer() = default;
  UnboundPeer(const UnboundPeer&) = delete;
  UnboundPeer& operator=(const UnboundPeer&) = delete;
  ~UnboundPeer() { Stop(); }

  static bool Installed() { return access(kBinary, X_OK) == 0; }

  // Listens on `ip` and `port`; `server_lines` adds to the server section (which families and
  // transports, who may ask, the local zones and their data). False when unbound could not be
  // started; whether it answers yet is for the caller to find out.
  bool Start(std::string_view ip, uint16_t port, std::string_view server_lines) {
    Stop();
    std::string tmpl = (std::filesystem::temp_directory_path() / "kivo-unbound-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return false;
    dir_ = tmpl;
    const std::string conf_path = dir_ + "/unbound.conf";
    std::ofstream conf(conf_path);
    conf << "server:\n  interface: " << ip << "@" << port << "\n  port: " << port << "\n"
         << "  do-daemonize: no\n  use-syslog: no\n  chroot: \"\"\n  username: \"\"\n"
         << "  directory: \"" << dir_ << "\"\n  pidfile: \"" << dir_ << "/unbound.pid\"\n"
         << "  logfile: \"" << dir_ << "/unbound.log\"\n"
         << "  verbosity: 0\n  num-threads: 1\n  module-config: \"iterator\"\n"
         << server_lines << "remote-control:\n  control-enable: no\n";
    conf.close();
    const char* argv[] = {kBinary, "-c", conf_path.c_str(), nullptr};
    if (posix_spawn(&pid_, kBinary, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = 0;
      return false;
    }
    return true;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  bool Running() const { return pid_ > 0; }

 private:
  std::string dir_;
  pid_t pid_ = 0;
};

}  // namespace quarl::testutil
