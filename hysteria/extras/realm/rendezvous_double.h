#pragma once

// The rendezvous double of tests/peers/realm_rendezvous.py as a C++ test starts it: a child
// process on loopback, its port read from the "listening PORT" line it prints once it serves.
// Tests only.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil/process.h"
#include "common/testutil/testutil.h"

namespace quarl::realm::testing {

class RendezvousDouble {
 public:
  RendezvousDouble() {
    char tmpl[] = "/tmp/kivo-rendezvous-XXXXXX";
    if (const char* d = ::mkdtemp(tmpl)) dir_ = d;
  }
  ~RendezvousDouble() {
    Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  RendezvousDouble(const RendezvousDouble&) = delete;
  RendezvousDouble& operator=(const RendezvousDouble&) = delete;

  // Empty on success, else why the double did not start. `script` is empty in builds that start
  // no Python peers (cross builds under an emulator).
  std::string Start(const std::string& script, const std::string& token) {
    if (script.empty()) return "no rendezvous double in this build";
    const std::string py = testutil::FindProgram("python3");
    if (py.empty()) return "python3 missing";
    if (dir_.empty()) return "no temporary folder";
    proc_ = std::make_unique<testutil::Process>(
        std::vector<std::string>{py, script, "--listen", "127.0.0.1:0", "--token", token},
        Output());
    if (!proc_->Ok()) return "realm_rendezvous.py did not start";
    const std::string mark = "listening ";
    std::string out;
    const bool up = testutil::Eventually(
        [&] {
          out = ReadOutput();
          return out.find('\n', out.find(mark)) != std::string::npos &&
                 out.find(mark) != std::string::npos;
        },
        std::chrono::seconds(20));
    if (!up) return "realm_rendezvous.py printed no port: " + out;
    port_ = std::stoi(out.substr(out.find(mark) + mark.size()));
    return {};
  }
  void Stop() {
    if (proc_) proc_->Stop();
  }
  int Port() const { return port_; }
  // What the double wrote, for a failure's message.
  std::string ReadOutput() const {
    std::ifstream in(Output(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string Output() const { return dir_ + "/out.txt"; }

  std::string dir_;
  std::unique_ptr<testutil::Process> proc_;
  int port_ = 0;
};

}  // namespace quarl::realm::testing
