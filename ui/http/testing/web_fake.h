#pragma once

// The test web server of tests/peers/web_fake.py as a C++ test sees it: a test authority made for
// the test, and a server (plain or HTTPS with a certificate of that authority) on loopback, its
// port read from the file the server writes once it listens. Tests only.

#include "common/testutil/testutil.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace corvane::http::testing {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class WebFake {
 public:
  WebFake() {
    char tmpl[] = "/tmp/kivo-web-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(Root());
  }
  ~WebFake() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Empty on success, else why the server did not start. `leaf` names the server's certificate:
  // "leaf" (localhost, 127.0.0.1) or "other" (elsewhere.example only).
  std::string Start(bool tls, const std::string& leaf = "leaf",
                    std::vector<std::string> extra = {}) {
    // Cross builds run under an emulator and start no Python peers.
    if (std::string(KIVO_WEB_FAKE).empty()) return "no test web server in this build";
    if (tls) {
      if (int rc = Run({"/usr/bin/python3", KIVO_WEB_FAKE, "--make-ca", dir_}); rc != 0) {
        return "web_fake.py --make-ca failed";
      }
    }
    std::vector<std::string> args = {
        "/usr/bin/python3", KIVO_WEB_FAKE, "--port-file", dir_ + "/port",
        "--root",           Root(),        "--log",       LogPath()};
    if (tls) {
      for (const std::string& a : {std::string("--cert"), dir_ + "/" + leaf + ".pem",
                                   std::string("--key"), dir_ + "/" + leaf + ".key"}) {
        args.push_back(a);
      }
    }
    for (auto& e : extra) args.push_back(std::move(e));
    pid_ = Spawn(args);
    if (pid_ <= 0) return "web_fake.py did not start";
    if (!quarl::testutil::Eventually([this] { return std::filesystem::exists(dir_ + "/port"); },
                                     std::chrono::seconds(20))) {
      return "web_fake.py wrote no port";
    }
    port_ = std::stoi(ReadText(dir_ + "/port"));
    tls_ = tls;
    return {};
  }
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }

  std::string Url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://localhost:" + std::to_string(port_) + path;
  }
  // By address: what the core reaches without a name lookup (its resolver would ask a public
  // server).
  std::string IpUrl(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Port() const { return port_; }
  std::string CaFile() const { return dir_ + "/ca.pem"; }
  // The folder served under /files/.
  std::string Root() const { return dir_ + "/www"; }
  void Serve(const std::string& name, const std::string& body) const {
    std::ofstream(Root() + "/" + name, std::ios::binary) << body;
  }
  // One JSON line per request received.
  std::string LogPath() const { return dir_ + "/requests.jsonl"; }
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    std::istringstream in(ReadText(LogPath()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  static pid_t Spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
  }
  static int Run(std::vector<std::string> args) {
    pid_t pid = Spawn(std::move(args));
    if (pid <= 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_;
  pid_t pid_ = 0;
  int port_ = 0;
  bool tls_ = false;
};

// Points OpenSSL's default verify paths at `ca_file` for the life of the object.
class TrustOnly {
 public:
  explicit TrustOnly(const std::string& ca_file) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) saved_ = old;
    ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  }
  ~TrustOnly() {
    if (saved_.empty()) {
      ::unsetenv("SSL_CERT_FILE");
    } else {
      ::setenv("SSL_CERT_FILE", saved_.c_str(), 1);
    }
  }

 private:
  std::string saved_;
};

}  // namespace corvane::http::testing
