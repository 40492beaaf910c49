#pragma once

// The stand-in database service for tests of the remote handler store: testdata/fake_db_service.py
// (Python's gRPC over TLS on 127.0.0.1, built from db.proto alone), started as a child process,
// and the trusted roots that make its certificate verify. The target
// app_quarlsqlite_remote_testing gives the paths it needs.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil/ports.h"
#include "common/testutil/process.h"
#include "common/testutil/testutil.h"

namespace quarl::quarlsqlite::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Peers start slowly on a loaded machine.
inline constexpr auto kPeerWait = std::chrono::seconds(60);

inline void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether the programs the fake needs are installed.
inline bool FakeDbServiceAvailable() {
  return access("/usr/bin/python3", X_OK) == 0 && !testutil::FindProgram("protoc").empty();
}

// A folder of its own, removed at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kivo-remote-db-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& Path() const { return path_; }
  fs::path Sub(const std::string& name) const {
    fs::create_directories(path_ / name);
    return path_ / name;
  }

 private:
  fs::path path_;
};

// Makes `ca_pem` the process's only trusted root (SSL_CERT_FILE) while it lives.
class TrustedRoots {
 public:
  TrustedRoots(const fs::path& dir, const std::string& ca_pem) {
    WriteFile(dir / "roots.pem", ca_pem);
    const char* old = getenv("SSL_CERT_FILE");
    had_ = old != nullptr;
    if (old) saved_ = old;
    setenv("SSL_CERT_FILE", (dir / "roots.pem").c_str(), 1);
  }
  ~TrustedRoots() {
    if (had_) {
      setenv("SSL_CERT_FILE", saved_.c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;

 private:
  bool had_ = false;
  std::string saved_;
};

// The service, serving `rows` ({"rows": [DbOutboundHandler as JSON], "groups": {name: [ids]}})
// with the certificate and key given in PEM, and refusing calls without `secret`. `extra` are
// more arguments ("--hang", "GetAllHandlers").
class FakeDbService {
 public:
  FakeDbService(const fs::path& dir, const std::string& cert_pem, const std::string& key_pem,
                const json& rows, const std::string& secret, std::vector<std::string> extra = {})
      : dir_(dir) {
    WriteFile(dir_ / "cert.pem", cert_pem);
    WriteFile(dir_ / "key.pem", key_pem);
    WriteFile(dir_ / "rows.json", rows.dump());
    std::vector<std::string> args = {"/usr/bin/python3",
                                     KIVO_FAKE_DB_SERVICE,
                                     "--proto-dir",
                                     KIVO_PROTO_DIR,
                                     "--cert",
                                     (dir_ / "cert.pem").string(),
                                     "--key",
                                     (dir_ / "key.pem").string(),
                                     "--rows",
                                     (dir_ / "rows.json").string(),
                                     "--log",
                                     (dir_ / "calls.log").string(),
                                     "--port-file",
                                     (dir_ / "port").string(),
                                     "--secret",
                                     secret};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<testutil::Process>(args, dir_ / "service.out");
  }

  // Waits until it listens; false (with its output in a failure) when it does not.
  bool WaitReady() {
    const fs::path port_file = dir_ / "port";
    bool ok = testutil::Eventually(
        [&] { return fs::exists(port_file) && !ReadFile(port_file).empty(); }, kPeerWait);
    if (!ok) {
      ADD_FAILURE() << "fake service did not start: " << Output();
      return false;
    }
    port_ = static_cast<uint16_t>(std::stoi(ReadFile(port_file)));
    return testutil::Eventually([&] { return testutil::TcpListening(port_); }, kPeerWait);
  }
  uint16_t Port() const { return port_; }

  // The calls received so far, in order: {"method", "secret" (null when absent), "request" (the
  // fields present, as protobuf's JSON mapping writes them)}.
  std::vector<json> Calls() const {
    std::vector<json> out;
    std::istringstream in(ReadFile(dir_ / "calls.log"));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }
  bool WaitCalls(size_t n) const {
    return testutil::Eventually([&] { return Calls().size() >= n; }, kPeerWait);
  }
  std::string Output() const { return ReadFile(dir_ / "service.out"); }

 private:
  fs::path dir_;
  std::unique_ptr<testutil::Process> proc_;
  uint16_t port_ = 0;
};

}  // namespace quarl::quarlsqlite::testing
