#pragma once

// The test backend (tests/peers/fake_backend.py) as C++ tests start it: HTTPS on loopback with a
// test authority of its own, one account "a@example.com" with the password "correct horse", and
// the mailed one-time codes in a file. Tests only.

#include "common/testutil/testutil.h"
#include "ui/http/testing/web_fake.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::backend::testing {

inline pid_t SpawnArgs(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// The test backend with one account, on loopback, trusted through its own authority.
class FakeBackendProcess {
 public:
  std::string Start() {
    char tmpl[] = "/tmp/kivo-backend-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    pid_t ca = SpawnArgs({"/usr/bin/python3", KIVO_WEB_FAKE, "--make-ca", dir_});
    int status = 0;
    if (ca <= 0 || ::waitpid(ca, &status, 0) != ca || status != 0) return "no test authority";
    pid_ = SpawnArgs({"/usr/bin/python3", KIVO_FAKE_BACKEND, "--port-file", dir_ + "/port",
                      "--cert", dir_ + "/leaf.pem", "--key", dir_ + "/leaf.key", "--account",
                      "a@example.com:correct horse", "--otp-file", OtpFile()});
    if (pid_ <= 0) return "fake_backend.py did not start";
    if (!quarl::testutil::Eventually([this] { return std::filesystem::exists(dir_ + "/port"); },
                                     std::chrono::seconds(20))) {
      return "fake_backend.py wrote no port";
    }
    port_ = std::stoi(http::testing::ReadText(dir_ + "/port"));
    return {};
  }
  ~FakeBackendProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string CaFile() const { return dir_ + "/ca.pem"; }
  // One line "EMAIL CODE" per mailed code.
  std::string OtpFile() const { return dir_ + "/otp"; }

 private:
  std::string dir_;
  pid_t pid_ = 0;
  int port_ = 0;
};

}  // namespace corvane::backend::testing
