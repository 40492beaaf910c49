#pragma once

// Independent servers that the tests of this package start on loopback: nginx (HTTP and HTTPS),
// socat as a UDP echo, unbound over TCP on [::1]. Each peer lives in a temporary folder of its own
// and is ended by its owner.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/buf/io.h"
#include "common/testutil/buffers.h"
#include "common/testutil/ports.h"
#include "common/testutil/process.h"
#include "common/testutil/testutil.h"
#include "common/testutil/unbound.h"
#include "i/handler.h"

extern char** environ;

namespace quarl::util::testing {

inline uint16_t FreePort(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// Whether a datagram to the port comes back within 200 ms.
inline bool UdpEchoes(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char b[16] = "ping";
  sendto(fd, b, 4, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  bool ok = recv(fd, b, sizeof b, 0) > 0;
  close(fd);
  return ok;
}

class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { Stop(); }

  bool Start(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    return pid_ > 0;
  }
  void Stop() {
    testutil::StopChild(pid_);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kivo-probes-XXXXXX";
    path_ = mkdtemp(tmpl);
    // nginx's workers run as another user when the test runs as root.
    chmod(path_.c_str(), 0755);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// nginx on 127.0.0.1 serving `root`, with "/" answering 204 and,
// with `tls` a certificate for 127.0.0.1 (its PEM in Cert()).
class Nginx {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";

  explicit Nginx(bool tls = false) : tls_(tls) {}

  // Empty on success, else why it could not start.
  std::string Start() {
    if (access(kBinary, X_OK) != 0) return "nginx is not installed";
    const std::string& d = dir_.Path();
    std::filesystem::create_directories(d + "/www");
    std::filesystem::create_directories(d + "/tmp");
    chmod((d + "/www").c_str(), 0755);
    port_ = FreePort(SOCK_STREAM);
    std::string listen = "127.0.0.1:" + std::to_string(port_);
    std::string tls_lines;
    if (tls_) {
      std::string cmd =
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
          "-nodes -days 2 -subj /CN=kivo-test -addext subjectAltName=IP:127.0.0.1 "
          "-keyout " +
          d + "/key.pem -out " + d + "/cert.pem >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) return "openssl could not make a certificate";
      std::ifstream in(d + "/cert.pem");
      cert_.assign(std::istreambuf_iterator<char>(in), {});
      listen += " ssl";
      tls_lines = "ssl_certificate " + d + "/cert.pem; ssl_certificate_key " + d + "/key.pem;";
    }
    std::ofstream conf(d + "/nginx.conf");
    conf << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log " << d
         << "/error.log;\nevents {}\nhttp {\n  access_log off;\n"
         << "  client_body_temp_path " << d << "/tmp;\n  proxy_temp_path " << d << "/tmp;\n"
         << "  fastcgi_temp_path " << d << "/tmp;\n  uwsgi_temp_path " << d << "/tmp;\n"
         << "  scgi_temp_path " << d << "/tmp;\n"
         << "  server {\n    listen " << listen << ";\n    " << tls_lines << "\n    root " << d
         << "/www;\n    location = / { return 204; }\n  }\n}\n";
    conf.close();
    if (!process_.Start({kBinary, "-c", d + "/nginx.conf", "-p", d})) return "nginx did not start";
    if (!testutil::Eventually([this] { return testutil::TcpAccepts(port_); })) {
      return "nginx does not listen on " + listen;
    }
    return {};
  }

  // Writes a file under the served root.
  void Put(const std::string& name, const std::string& content) {
    std::ofstream out(dir_.Path() + "/www/" + name, std::ios::binary);
    out << content;
    out.close();
    chmod((dir_.Path() + "/www/" + name).c_str(), 0644);
  }

  uint16_t Port() const { return port_; }
  std::string Url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::string& Cert() const { return cert_; }

 private:
  bool tls_;
  TempDir dir_;
  Process process_;
  uint16_t port_ = 0;
  std::string cert_;
};

// socat echoing every datagram back to its sender, on 127.0.0.1.
class UdpEcho {
 public:
  std::string Start() {
    const char* socat = "/usr/bin/socat";
    if (access(socat, X_OK) != 0) return "socat is not installed";
    port_ = FreePort(SOCK_DGRAM);
    if (!process_.Start(
            {socat, "UDP4-RECVFROM:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork",
             "PIPE"})) {
      return "socat did not start";
    }
    if (!testutil::Eventually([this] { return UdpEchoes(port_); })) {
      return "socat does not echo";
    }
    return {};
  }
  uint16_t Port() const { return port_; }

 private:
  Process process_;
  uint16_t port_ = 0;
};

// unbound answering over TCP on [::1] from local data only: "www.kivo.test." has an IPv6 address,
// every other name under "kivo.test." is unknown.
class Unbound6 {
 public:
  std::string Start() {
    if (!testutil::UnboundPeer::Installed()) return "unbound is not installed";
    port_ = FreePort(SOCK_STREAM);
    if (!unbound_.Start("::1", port_,
                        "  do-ip4: no\n  do-ip6: yes\n  do-udp: no\n  do-tcp: yes\n"
                        "  access-control: ::1/128 allow\n"
                        "  local-zone: \"kivo.test.\" static\n"
                        "  local-data: \"www.kivo.test. 60 IN AAAA 2001:db8::1\"\n")) {
      return "unbound did not start";
    }
    if (!testutil::Eventually([this] { return Tcp6Accepts(port_); })) {
      return "unbound does not listen on [::1]:" + std::to_string(port_);
    }
    return {};
  }
  uint16_t Port() const { return port_; }

 private:
  static bool Tcp6Accepts(uint16_t port) {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_loopback;
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
  }
  testutil::UnboundPeer unbound_;
  uint16_t port_ = 0;
};

// An outbound that plays an HTTP server on every flow: it reads the request head, writes
// `response`, and then ends the flow, with `end_error` when set; with `hold` it keeps the flow
// open until its context ends.
class CannedHttpHandler final : public i::Outbound {
 public:
  explicit CannedHttpHandler(std::string response) : response(std::move(response)) {}

  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination,
                                           i::StreamPtr rw) override {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto mb = co_await rw->ReadMultiBuffer();
      if (!mb) co_return mb.error();
      head += testutil::Text(*mb);
    }
    if (Error err = co_await rw->WriteMultiBuffer(testutil::FromText(response))) co_return err;
    if (hold) {
      co_await ctx.Wait();
      co_return ctx.Err();
    }
    co_return end_error;
  }
  boost::asio::awaitable<Error> HandlePacketConn(Context, net::Destination,
                                                 i::PacketStreamPtr) override {
    co_return errors::New("no packets here");
  }
  const std::string& Tag() const override { return tag; }

  std::string response;
  Error end_error;
  bool hold = false;
  std::string tag = "canned";
};

}  // namespace quarl::util::testing
