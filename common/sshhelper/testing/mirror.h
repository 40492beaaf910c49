#pragma once

// An HTTPS mirror of the server programs' install scripts for the SSH lab (lab.h): nginx in the
// lab server's network namespace on 127.0.0.1:8443 with a certificate of a test CA that the
// server's curl trusts (appended to the bundle of the server's /etc, which is an overlay the host
// never sees). The stand-in scripts record each call, one line with their arguments in brackets,
// in /usr/local/fake/calls, and leave what the real ones would: the programs, their folders and
// unit files.
//
//   Mirror& m = Mirror::Shared();          // after the lab started
//   sshhelper::InstallScripts s = m.Scripts();

#include "common/sshhelper/install.h"
#include "common/sshhelper/testing/lab.h"
#include "common/testutil/process.h"
#include "common/testutil/testutil.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace quarl::sshhelper::lab {

class Mirror {
 public:
  static constexpr int kPort = 8443;

  static Mirror& Shared() {
    static const std::unique_ptr<Mirror> m = [] {
      std::unique_ptr<Mirror> p(new Mirror());
      p->started_ = p->Start();
      return p;
    }();
    return *m;
  }
  ::testing::AssertionResult Started() const { return started_; }

  ~Mirror() { nginx_.reset(); }

  static std::string Sha256Hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned int i = 0; i < n; ++i) {
      std::snprintf(hex, sizeof hex, "%02x", md[i]);
      out += hex;
    }
    return out;
  }

  std::string Url(const std::string& name) const {
    return "https://127.0.0.1:" + std::to_string(kPort) + "/" + name;
  }
  std::string Script(const std::string& name) const { return ReadFile(www_ / name); }
  // The three scripts with their true hashes.
  InstallScripts Scripts() const {
    InstallScripts s;
    s.reru = {Url("install-release.sh"), Sha256Hex(Script("install-release.sh"))};
    s.hysteria = {Url("install-hysteria.sh"), Sha256Hex(Script("install-hysteria.sh"))};
    s.kivo = {Url("install-kivo.sh"), Sha256Hex(Script("install-kivo.sh"))};
    return s;
  }

 private:
  Mirror() = default;

  // Each stand-in writes one line "NAME [arg]..." to the calls file (hysteria: its HYSTERIA_USER);
  // hysteria also notes when it started and ended, and takes a moment, so that two runs at once
  // would show overlapping times.
  static std::string Record(const std::string& name) {
    return "{ printf '%s' '" + name +
           "'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> /usr/local/fake/calls\n";
  }

  ::testing::AssertionResult Start() {
    namespace fs = std::filesystem;
    Lab& lab = Lab::Shared();
    if (!lab.Started()) return ::testing::AssertionFailure() << "the lab did not start";
    for (const char* p : {"/usr/sbin/nginx", "/usr/bin/openssl"}) {
      if (access(p, X_OK) != 0) return ::testing::AssertionFailure() << p << " is not installed";
    }
    dir_ = lab.Dir() / "mirror";
    www_ = dir_ / "www";
    fs::create_directories(www_);
    fs::create_directories(dir_ / "tmp");
    Write(www_ / "install-kivo.sh",
          "#!/bin/bash\n" + Record("install-kivo.sh") +
              "case \"${1:-}\" in\n"
              "install) printf '#!/bin/sh\\necho kivo version 9.9.9\\n' > /usr/local/bin/kivo\n"
              "  chmod 0755 /usr/local/bin/kivo; mkdir -p /usr/local/etc/kivo\n"
              "  : > /etc/systemd/system/kivo.service ;;\n"
              "remove) rm -f /usr/local/bin/kivo /etc/systemd/system/kivo.service ;;\n"
              "esac\n");
    Write(
        www_ / "install-release.sh",
        "#!/bin/bash\n" + Record("install-release.sh") +
            "case \"${1:-}\" in\n"
            "install) printf '#!/bin/sh\\n' > /usr/local/bin/reru; chmod 0755 /usr/local/bin/reru\n"
            "  mkdir -p /usr/local/etc/reru ;;\n"
            "remove) rm -f /usr/local/bin/reru ;;\n"
            "esac\n");
    Write(www_ / "install-hysteria.sh",
          "#!/bin/bash\n"
          "echo \"install-hysteria HYSTERIA_USER=[$HYSTERIA_USER]\" >> /usr/local/fake/calls\n"
          "echo \"start $(date +%s%N)\" >> /usr/local/fake/hysteria-times\n"
          "mkdir -p /etc/hysteria\n"
          "sleep 0.3\n"
          "echo \"end $(date +%s%N)\" >> /usr/local/fake/hysteria-times\n");

    const std::string d = dir_.string();
    Write(dir_ / "san.ext", "subjectAltName=IP:127.0.0.1\n");
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj",
         "/CN=kivo lab mirror CA"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         d + "/srv.key", "-out", d + "/srv.csr", "-subj", "/CN=127.0.0.1"},
        {"x509", "-req", "-in", d + "/srv.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
         "-CAcreateserial", "-out", d + "/srv.pem", "-days", "2", "-extfile", d + "/san.ext"},
    };
    for (const auto& args : steps) {
      auto r = testutil::RunProgram("/usr/bin/openssl", args);
      if (r.exit_code != 0) return ::testing::AssertionFailure() << "openssl: " << r.output;
    }
    Write(dir_ / "nginx.conf", "daemon off;\nuser root;\nworker_processes 1;\npid " + d +
                                   "/nginx.pid;\n"
                                   "error_log " +
                                   d +
                                   "/error.log;\nevents { worker_connections 64; }\n"
                                   "http {\n  access_log off;\n  client_body_temp_path " +
                                   d +
                                   "/tmp;\n"
                                   "  proxy_temp_path " +
                                   d + "/tmp;\n  fastcgi_temp_path " + d +
                                   "/tmp;\n"
                                   "  uwsgi_temp_path " +
                                   d + "/tmp;\n  scgi_temp_path " + d +
                                   "/tmp;\n"
                                   "  server {\n    listen 127.0.0.1:" +
                                   std::to_string(kPort) +
                                   " ssl;\n"
                                   "    ssl_certificate " +
                                   d + "/srv.pem;\n    ssl_certificate_key " + d +
                                   "/srv.key;\n"
                                   "    root " +
                                   www_.string() + ";\n  }\n}\n");
    // The server's curl trusts the test CA; the host's bundle is untouched (the server's /etc is
    // an overlay).
    auto trust = lab.Server("cat >> /etc/ssl/certs/ca-certificates.crt <<'EOF'\n" +
                            ReadFile(dir_ / "ca.pem") + "EOF\n");
    if (trust.exit_code != 0) return ::testing::AssertionFailure() << "trust: " << trust.output;
    nginx_.emplace(std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", lab.ServerNs().Name(),
                                            "/usr/sbin/nginx", "-c", d + "/nginx.conf"},
                   dir_ / "nginx.out");
    if (!nginx_->Ok()) return ::testing::AssertionFailure() << "nginx did not start";
    // Listening once the namespace shows 127.0.0.1:8443 (0100007F:20FB) in state 0A.
    const fs::path tcp = "/proc/" + std::to_string(nginx_->Pid()) + "/net/tcp";
    const bool up = testutil::Eventually(
        [&] { return ReadFile(tcp).find("0100007F:20FB 00000000:0000 0A") != std::string::npos; },
        std::chrono::seconds(20));
    if (!up) {
      return ::testing::AssertionFailure()
             << "nginx: " << ReadFile(dir_ / "nginx.out") << ReadFile(dir_ / "error.log");
    }
    return ::testing::AssertionSuccess();
  }

  static void Write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }

  std::filesystem::path dir_, www_;
  std::optional<testutil::Process> nginx_;
  ::testing::AssertionResult started_ = ::testing::AssertionFailure() << "not started";
};

}  // namespace quarl::sshhelper::lab
