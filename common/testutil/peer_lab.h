#pragma once

// A client namespace and a peer namespace that a test makes for itself, joined by a veth pair:
// "up0" in the client (10.98.0.1/24, fd98::1/64) and "pa0" in the peer (10.98.0.2/24,
// fd98::2/64), with a scratch folder whose "www" folder nginx in the peer namespace serves. The
// host's links, routes and files are never touched; everything goes with the object.
//
//   testutil::PeerLab lab;
//   ASSERT_TRUE(lab.Create("tunsys"));
//   lab.StartNginx({"10.98.0.2:8080", "[fd98::2]:8080"}, "http://10.98.0.2:8080/");

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/testutil/netns.h"
#include "common/testutil/process.h"
#include "common/testutil/testutil.h"

namespace quarl::testutil {

class PeerLab {
 public:
  PeerLab() = default;
  PeerLab(const PeerLab&) = delete;
  PeerLab& operator=(const PeerLab&) = delete;
  ~PeerLab() {
    nginx_.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // Makes both namespaces, the link and the scratch folder. With `no_link_local` the link's ends
  // get no automatic IPv6 address, only the ones given here.
  ::testing::AssertionResult Create(const std::string& prefix, bool no_link_local = false) {
    auto c = Netns::Create(prefix);
    if (!c) return ::testing::AssertionFailure() << c.error().Message();
    client = std::move(*c);
    auto p = Netns::Create(prefix);
    if (!p) return ::testing::AssertionFailure() << p.error().Message();
    peer = std::move(*p);
    if (auto r = AddVeth(client.get(), "up0", peer.get(), "pa0"); !r) {
      return ::testing::AssertionFailure() << r.error().Message();
    }
    if (no_link_local) {
      for (auto [ns, dev] : {std::pair{client.get(), "up0"}, std::pair{peer.get(), "pa0"}}) {
        if (auto r = ns->Ip({"link", "set", "dev", dev, "addrgenmode", "none"}); !r) {
          return ::testing::AssertionFailure() << r.error().Message();
        }
      }
    }
    for (auto [ns, dev, addr] : {std::tuple{client.get(), "up0", "10.98.0.1/24"},
                                 std::tuple{client.get(), "up0", "fd98::1/64"},
                                 std::tuple{peer.get(), "pa0", "10.98.0.2/24"},
                                 std::tuple{peer.get(), "pa0", "fd98::2/64"}}) {
      if (auto r = ns->AddAddress(dev, addr); !r) {
        return ::testing::AssertionFailure() << r.error().Message();
      }
    }
    namespace fs = std::filesystem;
    dir = fs::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "www");
    // nginx's workers run as another user when the test runs as root.
    fs::permissions(dir, fs::perms::all);
    fs::permissions(dir / "www", fs::perms::all);
    return ::testing::AssertionSuccess();
  }

  // Starts nginx in the peer namespace on the addresses given ("10.98.0.2:8080", "[fd98::2]:8080"),
  // serving dir/www, with `top` put before its events block, and waits until `probe` answers.
  void StartNginx(const std::vector<std::string>& listen, const std::string& probe,
                  const std::string& top = "") {
    nginx_program_ = FindProgram("nginx");
    curl_program_ = FindProgram("curl");
    ASSERT_FALSE(nginx_program_.empty() || curl_program_.empty()) << "nginx or curl missing";
    std::string listens;
    for (const auto& l : listen) listens += " listen " + l + ";";
    const std::string d = dir.string();
    std::ofstream(dir / "nginx.conf")
        << "daemon off; pid " << (dir / "nginx.pid").string() << "; error_log "
        << (dir / "nginx.err").string() << ";\n"
        << top << "events { worker_connections 4096; }\n"
        << "http { access_log off; client_body_temp_path " << d << "; proxy_temp_path " << d
        << "; fastcgi_temp_path " << d << "; uwsgi_temp_path " << d << "; scgi_temp_path " << d
        << ";\n server {" << listens << " root " << (dir / "www").string() << "; } }\n";
    nginx_.emplace(std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", peer->Name(),
                                            nginx_program_, "-c", (dir / "nginx.conf").string(),
                                            "-e", (dir / "nginx.err").string()},
                   dir / "nginx.out");
    ASSERT_TRUE(Eventually([&] {
      return peer->Exec({curl_program_, "-s", "-o", "/dev/null", probe}).exit_code == 0;
    }));
  }
  void StopNginx() { nginx_.reset(); }

  // Writes `mib` MiB of patterned bytes to www/NAME and returns their SHA-256 in hex.
  std::string ServePatterned(const std::string& name, int mib) {
    {
      std::ofstream out(dir / "www" / name, std::ios::binary);
      std::string block(1 << 20, '\0');
      for (int i = 0; i < mib; ++i) {
        for (size_t j = 0; j < block.size(); ++j) block[j] = char((i * 131 + j * 7) & 0xff);
        out.write(block.data(), std::streamsize(block.size()));
      }
    }
    return Sha256((dir / "www" / name).string());
  }

  // Downloads each URL with curl in the client namespace; each must arrive as `sha`.
  void ExpectDownloads(const std::vector<std::string>& urls, const std::string& sha) {
    const std::string curl = FindProgram("curl");
    for (const std::string& url : urls) {
      const std::filesystem::path out = dir / "got";
      std::filesystem::remove(out);
      auto r = client->Exec({curl, "-s", "-g", "--max-time", "120", "-o", out.string(), url});
      ASSERT_EQ(r.exit_code, 0) << url << ": " << r.output;
      EXPECT_EQ(Sha256(out.string()), sha) << url;
    }
  }

  std::unique_ptr<Netns> client, peer;
  std::filesystem::path dir;

 private:
  static std::string Sha256(const std::string& path) {
    return RunProgram("/usr/bin/sha256sum", {path}).output.substr(0, 64);
  }

  std::string nginx_program_, curl_program_;
  std::optional<Process> nginx_;
};

}  // namespace quarl::testutil
