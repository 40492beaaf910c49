#include "ui/utils/linux_system_proxy.h"

#include "ui/utils/atomic_write.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace corvane::utils {

using quarl::Error;

namespace {

bool HasHttp(const kivo::sysproxy::SysProxyConfig& c) {
  return !c.http_proxy_address().empty() && c.http_proxy_port() != 0;
}
bool HasHttps(const kivo::sysproxy::SysProxyConfig& c) {
  return !c.https_proxy_address().empty() && c.https_proxy_port() != 0;
}
bool HasSocks(const kivo::sysproxy::SysProxyConfig& c) {
  return !c.socks_proxy_address().empty() && c.socks_proxy_port() != 0;
}

const std::vector<std::string> kKdeCommon = {"kwriteconfig5", "--file",         "kioslaverc",
                                             "--group",       "Proxy Settings", "--key"};

}  // namespace

std::string ProxyEnvScriptDir(const std::string& config_dir) {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir != nullptr && runtime_dir[0] == '/') return runtime_dir;
  return config_dir;
}

std::string ProxyEnvScript(const kivo::sysproxy::SysProxyConfig& c) {
  std::vector<std::pair<std::string, std::string>> vars;
  if (HasHttp(c)) {
    const std::string v = c.http_proxy_address() + ":" + std::to_string(c.http_proxy_port());
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) {
      vars.emplace_back(name, v);
    }
  }
  if (HasSocks(c)) {
    const std::string v =
        "socks5://" + c.socks_proxy_address() + ":" + std::to_string(c.socks_proxy_port());
    vars.emplace_back("all_proxy", v);
    vars.emplace_back("ALL_PROXY", v);
  }
  vars.emplace_back("no_proxy", std::string(kEnvBypass));
  vars.emplace_back("NO_PROXY", std::string(kEnvBypass));
  std::string text = "#!/bin/bash\n";
  for (const auto& [name, value] : vars) text += "export " + name + "=\"" + value + "\"\n";
  return text;
}

std::string ProxyEnvUnsetScript() {
  return "#!/bin/bash\n"
         "unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY\n"
         "unset all_proxy ALL_PROXY no_proxy NO_PROXY\n";
}

LinuxSystemProxy::LinuxSystemProxy(runtime::CommandRunner& runner, std::string script_dir,
                                   Print print)
    : runner_(runner), script_dir_(std::move(script_dir)), print_(std::move(print)) {
  if (!print_) {
    print_ = [](const std::string& line) {
      std::fputs((line + "\n").c_str(), stdout);
      std::fflush(stdout);
    };
  }
}

Error LinuxSystemProxy::Run(std::vector<std::string> argv) {
  quarl::Result<runtime::CommandResult> r = runner_.Run(argv);
  return r ? Error() : r.error();
}

Error LinuxSystemProxy::Gnome(const kivo::sysproxy::SysProxyConfig& c) {
  const std::string gs = "gsettings";
  if (Error e = Run({gs, "set", "org.gnome.system.proxy", "mode", "manual"})) return e;
  struct Kind {
    bool given;
    const char* schema;
    std::string host;
    uint32_t port;
  };
  const Kind kinds[] = {
      {HasHttp(c), "org.gnome.system.proxy.http", c.http_proxy_address(), c.http_proxy_port()},
      {HasHttps(c), "org.gnome.system.proxy.https", c.https_proxy_address(), c.https_proxy_port()},
      {HasSocks(c), "org.gnome.system.proxy.socks", c.socks_proxy_address(), c.socks_proxy_port()},
  };
  for (const Kind& k : kinds) {
    if (!k.given) continue;
    if (Error e = Run({gs, "set", k.schema, "host", k.host})) return e;
    if (Error e = Run({gs, "set", k.schema, "port", std::to_string(k.port)})) return e;
    if (Error e = Run({gs, "set", k.schema, "enabled", "true"})) return e;
  }
  return Run({gs, "set", "org.gnome.system.proxy", "ignore-hosts", std::string(kGnomeBypass)});
}

Error LinuxSystemProxy::Kde(const kivo::sysproxy::SysProxyConfig* c) {
  quarl::Result<runtime::CommandResult> which = runner_.Run({"which", "kwriteconfig5"});
  if (!which) return which.error();
  if (!which->Succeeded()) return Error();
  auto write = [this](const std::string& key, const std::string& value) {
    std::vector<std::string> argv = kKdeCommon;
    argv.push_back(key);
    argv.push_back(value);
    return Run(std::move(argv));
  };
  if (c == nullptr) return write("ProxyType", "0");
  if (HasHttp(*c)) {
    if (Error e = write("ProxyType", "1")) return e;
    if (Error e = write("httpProxy",
                        c->http_proxy_address() + " " + std::to_string(c->http_proxy_port()))) {
      return e;
    }
  }
  if (HasHttps(*c)) {
    if (Error e = write("httpsProxy",
                        c->https_proxy_address() + " " + std::to_string(c->https_proxy_port()))) {
      return e;
    }
  }
  if (HasSocks(*c)) {
    if (Error e = write("socksProxy",
                        c->socks_proxy_address() + " " + std::to_string(c->socks_proxy_port()))) {
      return e;
    }
  }
  return write("NoProxyFor", std::string(kEnvBypass));
}

Error LinuxSystemProxy::setSystemProxy(const kivo::sysproxy::SysProxyConfig& config) {
  if (Error e = Gnome(config)) print_("Failed to set gsettings proxy: " + e.Message());
  if (Error e = AtomicWriteFile(script_dir_, kProxyEnvScript, ProxyEnvScript(config))) {
    print_("Failed to set environment proxy: " + e.Message());
  }
  if (Error e = Kde(&config)) print_("Failed to set KDE proxy: " + e.Message());
  print_("Linux system proxy configured successfully");
  return Error();
}

Error LinuxSystemProxy::unsetSystemProxy() {
  if (Error e = Run({"gsettings", "set", "org.gnome.system.proxy", "mode", "none"})) {
    print_("Failed to unset gsettings proxy: " + e.Message());
  }
  if (Error e = AtomicWriteFile(script_dir_, kProxyEnvScript, ProxyEnvUnsetScript())) {
    print_("Failed to unset environment proxy: " + e.Message());
  }
  if (Error e = Kde(nullptr)) print_("Failed to unset KDE proxy: " + e.Message());
  print_("Linux system proxy removed successfully");
  return Error();
}

}  // namespace corvane::utils
