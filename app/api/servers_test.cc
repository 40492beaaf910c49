/*
 * Checks how stored server settings become dial settings. A table of cases goes through
 * ServerConfigToDialConfig, and each result is compared field by field. The cases share one key
 * file, which has to exist until the loop ends and be gone for the final, failing call.
 */
#include "app/api/servers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quarl::api {
namespace {

TEST(ServerDialConfig, FromTheStoredServer) {
  const auto key_file =
      std::filesystem::path(testing::TempDir()) / ("servers_key_" + std::to_string(::getpid()));
  // The temporary stream is destroyed at the end of this statement, which flushes the text before
  // any conversion reads the file.
  std::ofstream(key_file) << "KEY FROM FILE\n";
  struct Case {
    const char* name;
    kivo::api::ServerSshConfig in;
    std::string addr, key;
    std::optional<std::string> host_key;
  };
  auto server = [](const char* address, uint32_t port) {
    kivo::api::ServerSshConfig c;
    c.set_address(address);
    c.set_port(port);
    c.set_username("admin");
    c.set_sudo_password("pw");
    c.set_ssh_key_passphrase("phrase");
    return c;
  };
  std::vector<Case> cases = {
      {"IPv4", server("192.0.2.7", 22), "192.0.2.7:22", "", std::nullopt},
      {"IPv6 in brackets", server("2001:db8::1", 2222), "[2001:db8::1]:2222", "", std::nullopt},
      {"port's low 16 bits", server("host.example", 65536 + 22), "host.example:22", "",
       std::nullopt},
  };
  // Key and path are both set here, and the inline key is expected to win.
  Case with_key{"key given", server("h", 22), "h:22", "INLINE KEY", std::nullopt};
  with_key.in.set_ssh_key("INLINE KEY");
  with_key.in.set_ssh_key_path(key_file.string());
  cases.push_back(with_key);
  Case from_file{"key file", server("h", 22), "h:22", "KEY FROM FILE\n", std::nullopt};
  from_file.in.set_ssh_key_path(key_file.string());
  cases.push_back(from_file);
  // The explicit length 2 keeps the leading zero byte, where a plain C string would end.
  Case pinned{"pinned host key", server("h", 22), "h:22", "", std::string("\x00\x01", 2)};
  pinned.in.set_server_pub_key(std::string("\x00\x01", 2));
  cases.push_back(pinned);
  for (const auto& c : cases) {
    auto d = ServerConfigToDialConfig(c.in);
    ASSERT_TRUE(d) << c.name << ": " << d.error().Message();
    EXPECT_EQ(d->addr, c.addr) << c.name;
    EXPECT_EQ(d->user, "admin") << c.name;
    EXPECT_EQ(d->password, "pw") << c.name;
    EXPECT_EQ(d->private_key, c.key) << c.name;
    EXPECT_EQ(d->private_key_passphrase, "phrase") << c.name;
    EXPECT_EQ(d->host_key, c.host_key) << c.name;
  }
  std::filesystem::remove(key_file);

  auto missing = server("h", 22);
  missing.set_ssh_key_path(key_file.string());
  auto d = ServerConfigToDialConfig(missing);
  ASSERT_FALSE(d);
  // Searching backwards from position 0 can match only at the start, so the text after the prefix
  // may vary.
  EXPECT_EQ(d.error().Message().rfind("failed to read private key: ", 0), 0u);
}

}  // namespace
}  // namespace quarl::api
