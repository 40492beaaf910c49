#include "app/tunmanage/dns.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log/log.h"

namespace quarl::tunmanage {

using nlohmann::json;

const std::vector<std::string> kNmcliFields = {
    "ipv4.dns", "ipv4.ignore-auto-dns", "ipv4.dns-priority", "ipv6.method",
    "ipv6.dns", "ipv6.ignore-auto-dns", "ipv6.dns-priority",
};

namespace {

std::string SysText(int err) { return std::system_category().message(err); }

std::string Hex(const std::string& s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string Addr(const net::Address& a) {
  std::string s = a.String();
  if (a.IsIPv6() && s.size() >= 2 && s.front() == '[') s = s.substr(1, s.size() - 2);
  return s;
}

std::string Join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// nmcli's terse output escapes ':' and '\' with a backslash.
std::string NmcliUnescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      out.push_back(v[++i]);
    } else if (v[i] != '\n') {
      out.push_back(v[i]);
    }
  }
  return out;
}

Result<json> ReadRecord(const std::string& path) {
  std::ifstream in(path);
  if (!in) return json::array();
  std::stringstream ss;
  ss << in.rdbuf();
  json j = json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_array()) {
    return tl::unexpected(errors::New("unreadable DNS restore record " + path));
  }
  return j;
}

Error AppendRecord(const std::string& path, json entry) {
  auto j = ReadRecord(path);
  // Written over, what it held could never be undone.
  if (!j) return j.error();
  json list = *j;
  list.push_back(std::move(entry));
  // The record's folder may not exist yet on a fresh machine.
  std::string dir = path.substr(0, path.rfind('/'));
  if (!dir.empty()) ::mkdir(dir.c_str(), 0755);
  return WriteFileAtomic(path, list.dump());
}

// What the resolver file is now.
json FileState(const std::string& path) {
  json e = {{"method", "file"}, {"path", path}};
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    e["kind"] = "missing";
  } else if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    target.resize(n > 0 ? size_t(n) : 0);
    e["kind"] = "symlink";
    e["target"] = target;
  } else {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    e["kind"] = "plain";
    e["content"] = Hex(ss.str());
    e["mode"] = int(st.st_mode & 07777);
  }
  return e;
}

Error RestoreFile(const json& e) {
  const std::string path = e.value("path", "");
  const std::string kind = e.value("kind", "");
  if (path.empty()) return errors::New("DNS restore record names no resolver file");
  if (kind == "missing") {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return errors::New(fmt::format("failed to remove {}: {}", path, SysText(errno)));
    }
    return {};
  }
  if (kind == "symlink") {
    const std::string tmp = path + ".quarl-tmp";
    ::unlink(tmp.c_str());
    if (::symlink(e.value("target", "").c_str(), tmp.c_str()) != 0 ||
        ::rename(tmp.c_str(), path.c_str()) != 0) {
      Error err = errors::New(fmt::format("failed to restore link {}: {}", path, SysText(errno)));
      ::unlink(tmp.c_str());
      return err;
    }
    return {};
  }
  if (Error err = WriteFileAtomic(path, Unhex(e.value("content", "")))) return err;
  if (e.contains("mode")) ::chmod(path.c_str(), mode_t(e["mode"].get<int>()));
  return {};
}

// Writes all of `content` to `fd`; `path` names the file in the error.
Error WriteAll(int fd, const std::string& content, const std::string& path) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errors::New(fmt::format("failed to write {}: {}", path, SysText(errno)));
    done += size_t(n);
  }
  return {};
}

Error WriteInPlace(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errors::New(fmt::format("failed to open {}: {}", path, SysText(errno)));
  Error err = WriteAll(fd, content, path);
  ::close(fd);
  return err;
}

}  // namespace

std::string ResolverText(const std::vector<net::Address>& servers) {
  std::string out;
  for (const auto& a : servers) out += fmt::format("nameserver {}\n", Addr(a));
  return out;
}

Error WriteFileAtomic(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".quarl-tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errors::New(fmt::format("failed to create {}: {}", tmp, SysText(errno)));
  if (Error err = WriteAll(fd, content, tmp)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  }
  ::fchmod(fd, 0644);
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    // A file that is a mount point (a container's bind-mounted resolver file) cannot be replaced;
    // it is rewritten in place instead, still without following a link.
    if (err == EBUSY || err == EXDEV) return WriteInPlace(path, content);
    return errors::New(fmt::format("failed to replace {}: {}", path, SysText(err)));
  }
  return {};
}

bool DnsSetter::HasRecord() const { return ::access(s_.record.c_str(), F_OK) == 0; }

Error DnsSetter::SetDNSForInterface(const std::string& name,
                                    const std::vector<net::Address>& servers) {
  Error err = SetDNSWithSystemdResolved(name, servers);
  if (!err) return {};
  log::Debug("setDNSWithSystemdResolved", log::Err(err));
  err = SetDNSWithNetworkManager(name, servers);
  if (!err) return {};
  log::Debug("setDNSWithNetworkManager", log::Err(err));
  return SetDNS(servers);
}

Error DnsSetter::SetDNSWithSystemdResolved(const std::string& name,
                                           const std::vector<net::Address>& servers) {
  if (!nic::ValidInterfaceName(name)) {
    return errors::New("resolvectl failed: invalid interface name " + name);
  }
  // resolvectl's link settings go with `resolvectl revert`; nothing else needs keeping.
  if (Error err = AppendRecord(s_.record, {{"method", "resolvectl"}, {"interface", name}})) {
    return errors::Wrap("resolvectl failed: {}", err);
  }
  std::vector<std::string> args = {"dns", name};
  for (const auto& a : servers) args.push_back(Addr(a));
  auto r = s_.run(s_.resolvectl, args);
  if (!r) return errors::Wrap("resolvectl failed: {}", r.error());
  std::vector<std::string> texts;
  for (const auto& a : servers) texts.push_back(Addr(a));
  log::Info("DNS servers set via systemd-resolved", log::F("interface", name),
            log::F("dns_servers", Join(texts, " ")));
  return {};
}

Error DnsSetter::SetDNSWithNetworkManager(const std::string& name,
                                          const std::vector<net::Address>& servers) {
  if (!nic::ValidInterfaceName(name)) {
    return errors::New("nmcli connection modify failed: invalid interface name " + name);
  }
  // The old values first: without them there is nothing to put back, so no change is made.
  json old = json::object();
  for (const auto& f : kNmcliFields) {
    auto v = s_.run(s_.nmcli, {"-g", f, "con", "show", name});
    if (!v) return errors::Wrap("nmcli connection modify failed: {}", v.error());
    old[f] = NmcliUnescape(*v);
  }
  if (Error err =
          AppendRecord(s_.record, {{"method", "nmcli"}, {"connection", name}, {"values", old}})) {
    return errors::Wrap("nmcli connection modify failed: {}", err);
  }
  std::vector<std::string> v4, v6;
  for (const auto& a : servers) (a.IsIPv4() ? v4 : v6).push_back(Addr(a));
  struct Step {
    std::vector<std::string> args;
    const char* fatal;  // the error's prefix when the step must succeed, else the debug line's
    bool must;
  };
  const std::vector<Step> steps = {
      {{"con", "mod", name, "ipv4.dns", Join(v4, " ")}, "nmcli connection modify failed: {}", true},
      {{"con", "mod", name, "ipv4.ignore-auto-dns", "yes"},
       "nmcli connection modify ipv4.ignore-auto-dns failed: {}",
       false},
      {{"con", "mod", name, "ipv4.dns-priority", "-1"},
       "nmcli connection modify ipv4.dns-priority failed: {}",
       false},
      {{"con", "mod", name, "ipv6.method", "auto"},
       "nmcli connection modify ipv6.method failed: {}",
       false},
      {{"con", "mod", name, "ipv6.dns", Join(v6, " ")},
       "nmcli connection modify ipv6.dns failed: {}",
       true},
      {{"con", "mod", name, "ipv6.ignore-auto-dns", "yes"},
       "nmcli connection modify ipv6.ignore-auto-dns failed: {}",
       false},
      {{"con", "mod", name, "ipv6.dns-priority", "-1"},
       "nmcli connection modify ipv6.dns-priority failed: {}",
       false},
      {{"con", "up", name}, "nmcli connection up failed: {}", true},
  };
  for (const auto& st : steps) {
    auto r = s_.run(s_.nmcli, st.args);
    if (r) continue;
    std::string text = fmt::format(fmt::runtime(st.fatal), r.error().Message());
    if (st.must) return errors::New(text);
    log::Debug(text);
  }
  log::Info("DNS servers set via NetworkManager", log::F("interface", name),
            log::F("dns_servers", Join(v4, " ") + (v6.empty() ? "" : " " + Join(v6, " "))));
  return {};
}

Error DnsSetter::SetDNS(const std::vector<net::Address>& servers) {
  auto fail = [&](const Error& e) {
    return errors::Wrap("failed to write DNS configuration to {}: {}", s_.resolv_conf, e);
  };
  if (Error err = AppendRecord(s_.record, FileState(s_.resolv_conf))) return fail(err);
  if (Error err = WriteFileAtomic(s_.resolv_conf, ResolverText(servers))) return fail(err);
  std::vector<std::string> texts;
  for (const auto& a : servers) texts.push_back(Addr(a));
  log::Info("DNS servers configured successfully", log::F("dns_servers", Join(texts, " ")));
  return {};
}

Error DnsSetter::Restore() {
  if (!HasRecord()) return {};
  auto rec = ReadRecord(s_.record);
  if (!rec) {
    // A record nobody can read cannot be acted on; it is kept aside for a person to look at, and
    // the next change starts a record of its own instead of writing over it.
    const std::string aside = s_.record + ".unreadable";
    if (::rename(s_.record.c_str(), aside.c_str()) != 0) {
      return errors::Wrap("{}; failed to set it aside: {}", rec.error(), SysText(errno));
    }
    return errors::Wrap("{}; set aside as {}", rec.error(), aside);
  }
  std::vector<Error> errs;
  for (auto it = rec->rbegin(); it != rec->rend(); ++it) {
    const json& e = *it;
    const std::string method = e.value("method", "");
    if (method == "resolvectl") {
      const std::string name = e.value("interface", "");
      if (!nic::ValidInterfaceName(name)) continue;
      auto r = s_.run(s_.resolvectl, {"revert", name});
      // The link may be gone already (the device closed), and resolved with it: nothing to undo.
      if (!r) log::Debug("resolvectl revert failed", log::Err(r.error()));
    } else if (method == "nmcli") {
      const std::string name = e.value("connection", "");
      if (!nic::ValidInterfaceName(name)) continue;
      const json values = e.value("values", json::object());
      for (const auto& f : kNmcliFields) {
        if (!values.contains(f)) continue;
        auto r = s_.run(s_.nmcli, {"con", "mod", name, f, values[f].get<std::string>()});
        if (!r) errs.push_back(errors::Wrap("nmcli restore of {} failed: {}", f, r.error()));
      }
      auto up = s_.run(s_.nmcli, {"con", "up", name});
      if (!up) log::Debug("nmcli connection up failed", log::Err(up.error()));
    } else if (method == "file") {
      if (Error err = RestoreFile(e)) errs.push_back(err);
    }
  }
  if (errs.empty()) {
    ::unlink(s_.record.c_str());
    log::Info("DNS settings restored");
  }
  return errors::Join(std::move(errs));
}

}  // namespace quarl::tunmanage
