#include "common/appid/appid.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

namespace quarl::appid {

namespace {

struct SocketEntry {
  uint64_t inode = 0;
  uint32_t uid = 0;
  int score = 0;
};

// One address and port of a socket table line: "0100007F:1F90" (IPv4) or 32 hex digits (IPv6),
// each 32-bit word in host byte order.
struct TableAddr {
  std::array<uint8_t, 16> ip{};
  size_t len = 0;
  uint16_t port = 0;
};

bool ParseHex(std::string_view s, uint32_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

bool ParseTableAddr(std::string_view s, TableAddr& out) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view ip = s.substr(0, colon);
  uint32_t port;
  if (!ParseHex(s.substr(colon + 1), port) || port > 0xffff) return false;
  if (ip.size() != 8 && ip.size() != 32) return false;
  out.len = ip.size() / 2;
  for (size_t w = 0; w < out.len / 4; ++w) {
    uint32_t word;
    if (!ParseHex(ip.substr(w * 8, 8), word)) return false;
    std::memcpy(out.ip.data() + w * 4, &word, 4);  // the kernel printed it in host order
  }
  out.port = static_cast<uint16_t>(port);
  return true;
}

bool IsZero(const TableAddr& a) {
  for (size_t i = 0; i < a.len; ++i) {
    if (a.ip[i]) return false;
  }
  return true;
}

bool SameIP(const TableAddr& a, std::span<const uint8_t> ip) {
  return a.len == ip.size() && std::memcmp(a.ip.data(), ip.data(), a.len) == 0;
}

// The bytes `ip` has in a table of `len`-byte addresses (IPv4 in IPv6 tables in mapped form).
std::optional<std::array<uint8_t, 16>> InTableForm(const net::Address& a, size_t len,
                                                   size_t& out_len) {
  auto ip = a.IP();
  std::array<uint8_t, 16> b{};
  if (ip.size() == len) {
    std::memcpy(b.data(), ip.data(), len);
  } else if (ip.size() == 4 && len == 16) {
    b[10] = b[11] = 0xff;
    std::memcpy(b.data() + 12, ip.data(), 4);
  } else {
    return std::nullopt;
  }
  out_len = len;
  return b;
}

// Scores of a table line for the lookup: exact local address and the target as remote beats exact
// local address, which beats a wildcard local address (UDP only).
std::optional<SocketEntry> FindSocket(const char* path, size_t addr_len, bool udp,
                                      const net::Destination& source,
                                      const net::Destination& target) {
  size_t len = 0;
  auto src = InTableForm(source.address, addr_len, len);
  if (!src) return std::nullopt;
  std::optional<std::array<uint8_t, 16>> dst;
  if (target.address.IP().size()) dst = InTableForm(target.address, addr_len, len);

  FILE* f = std::fopen(path, "re");
  if (!f) return std::nullopt;
  std::optional<SocketEntry> best;
  int best_score = 0;
  char line[512];
  bool header = true;
  while (std::fgets(line, sizeof(line), f)) {
    if (header) {
      header = false;
      continue;
    }
    // Fields: sl local remote st queues timer retrnsmt uid timeout inode ...
    std::string_view fields[10];
    size_t n = 0;
    std::string_view rest(line);
    while (n < 10) {
      size_t b = rest.find_first_not_of(" \t\n");
      if (b == std::string_view::npos) break;
      rest.remove_prefix(b);
      size_t e = rest.find_first_of(" \t\n");
      fields[n++] = rest.substr(0, e);
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e);
    }
    if (n < 10) continue;
    TableAddr local, remote;
    if (!ParseTableAddr(fields[1], local) || !ParseTableAddr(fields[2], remote)) continue;
    if (local.port != source.port.Value()) continue;
    uint64_t inode = 0;
    uint32_t uid = 0;
    if (std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode).ec !=
            std::errc() ||
        std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid).ec !=
            std::errc() ||
        inode == 0) {
      continue;
    }
    int score = 0;
    if (SameIP(local, std::span(src->data(), addr_len))) {
      score = 2;
    } else if (udp && IsZero(local)) {
      score = 1;
    } else {
      continue;
    }
    if (dst && remote.port == target.port.Value() &&
        SameIP(remote, std::span(dst->data(), addr_len))) {
      score += 2;
    }
    if (score > best_score) {
      best_score = score;
      best = SocketEntry{inode, uid, score};
    }
  }
  std::fclose(f);
  return best;
}

bool AllDigits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// Whether process `pid` has the socket `inode` open.
bool HasSocket(const char* pid, std::string_view want) {
  char dir_path[288];
  std::snprintf(dir_path, sizeof(dir_path), "/proc/%s/fd", pid);
  DIR* dir = opendir(dir_path);
  if (!dir) return false;
  bool found = false;
  char link_path[576];
  char target[64];
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::snprintf(link_path, sizeof(link_path), "%s/%s", dir_path, e->d_name);
    ssize_t n = readlink(link_path, target, sizeof(target));
    if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == want) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

Result<std::string> ExeOf(const char* pid) {
  char path[288];
  std::snprintf(path, sizeof(path), "/proc/%s/exe", pid);
  std::string exe(4096, '\0');
  ssize_t n = readlink(path, exe.data(), exe.size());
  if (n <= 0 || static_cast<size_t>(n) >= exe.size()) return Err(ErrNotFound());
  exe.resize(static_cast<size_t>(n));
  // A program replaced on disk while running (a package upgrade) is still that program.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

}  // namespace

const Error& ErrInvalidSource() {
  static const Error e = errors::New("invalid source destination");
  return e;
}
const Error& ErrUnsupportedNetwork() {
  static const Error e = errors::New("unsupported network");
  return e;
}
const Error& ErrNotFound() {
  static const Error e = errors::New("not found");
  return e;
}

Result<std::string> GetAppId(const Context& ctx, const net::Destination& source,
                             const net::Destination& target) {
  if (!source.address.IsIP() || source.network == net::Network::Unknown) {
    return Err(ErrInvalidSource());
  }
  bool udp;
  if (source.network == net::Network::TCP) {
    udp = false;
  } else if (source.network == net::Network::UDP) {
    udp = true;
  } else {
    return Err(ErrUnsupportedNetwork());
  }

  // An IPv4 connection of a dual-stack socket is listed in the IPv6 table, while an unrelated
  // IPv4 socket may share its local port: both tables are read and the better match wins.
  std::optional<SocketEntry> sock;
  if (source.address.IsIPv4()) {
    sock = FindSocket(udp ? "/proc/net/udp" : "/proc/net/tcp", 4, udp, source, target);
  }
  if (auto v6 = FindSocket(udp ? "/proc/net/udp6" : "/proc/net/tcp6", 16, udp, source, target);
      v6 && (!sock || v6->score > sock->score)) {
    sock = v6;
  }
  if (!sock) return Err(ErrNotFound());
  if (ctx.Done()) return Err(ctx.Err());

  char want_buf[48];
  int want_len = std::snprintf(want_buf, sizeof(want_buf), "socket:[%llu]",
                               static_cast<unsigned long long>(sock->inode));
  std::string_view want(want_buf, static_cast<size_t>(want_len));

  // Only the socket's owner (by user) normally holds it; its processes are looked at first, which
  // keeps the scan short on a busy machine. A descriptor passed on, or kept across a change of
  // user, is found by the second pass over the others.
  Result<std::string> result = Err(ErrNotFound());
  for (int pass = 0; pass < 2; ++pass) {
    DIR* proc = opendir("/proc");
    if (!proc) return Err(ErrNotFound());
    bool done = false;
    while (dirent* e = readdir(proc)) {
      if (!AllDigits(e->d_name)) continue;
      if (ctx.Done()) {
        result = Err(ctx.Err());
        done = true;
        break;
      }
      char path[288];
      std::snprintf(path, sizeof(path), "/proc/%s", e->d_name);
      struct stat st;
      if (stat(path, &st) != 0 || (st.st_uid == sock->uid) != (pass == 0)) continue;
      if (HasSocket(e->d_name, want)) {
        result = ExeOf(e->d_name);
        done = true;
        break;
      }
    }
    closedir(proc);
    if (done) break;
  }
  return result;
}

}  // namespace quarl::appid
