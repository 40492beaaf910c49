// The server programs' install scripts and configuration files.

#include "common/sshhelper/install.h"

#include "common/log/log.h"
#include "common/sshhelper/answers.h"
#include "common/sshhelper/commands.h"
#include "common/sshhelper/quote.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace quarl::sshhelper {
namespace {

std::string ScriptSetting(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::move(fallback);
}

std::string ScriptSha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string NormalizedHash(std::string_view hash) {
  std::string out;
  for (char ch : hash) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') continue;
    out.push_back(ch >= 'A' && ch <= 'F' ? static_cast<char>(ch - 'A' + 'a') : ch);
  }
  return out;
}

void DebugOutput(std::string_view what, std::string_view output) {
  if (log::Enabled(log::Level::kDebug)) log::Debug(fmt::format("{}{}", what, output));
}

// A folder of `mktemp -d` (0700, the login's own), removed however the work in it ends.
class ScratchDir {
 public:
  explicit ScratchDir(Client& c) : c_(c) {}
  ~ScratchDir() {
    if (path_.empty()) return;
    CommandOutput r = c_.CombinedOutput(RemoveTreeCommand(path_), false);
    if (r.err) DebugOutput(fmt::format("failed to remove tmp folder {}: ", path_), r.output);
  }
  Error Make() {
    CommandOutput r = c_.Output(kMktempCommand, false);
    if (r.err) return r.err;
    const std::string_view dir = TrimSpace(r.output);
    if (dir.empty() || dir.front() != '/' || dir.find('\n') != std::string_view::npos) {
      return errors::New(fmt::format("mktemp printed {:?}", r.output));
    }
    path_ = std::string(dir);
    return {};
  }
  const std::string& Path() const { return path_; }

 private:
  Client& c_;
  std::string path_;
};

// The user the unit of `service` runs as and its group; empty for root or when unknown.
std::string ServiceGroup(Client& c, std::string_view service) {
  auto show = [&](std::string_view property) {
    CommandOutput r = c.Output(
        fmt::format("systemctl show {} --property={} --value", Quote(service), property), false);
    return r.err ? std::string() : std::string(TrimSpace(r.output));
  };
  const std::string user = show("User");
  if (user.empty() || user == "root" || user == "0") return {};
  if (std::string group = show("Group"); !group.empty()) return group;
  CommandOutput id = c.Output("id -gn " + Quote(user), false);
  return id.err ? std::string() : std::string(TrimSpace(id.output));
}

struct ConfigTexts {
  // Names the file in the scratch folder and in the move's messages.
  std::string_view name;
  // "{}": the upload's error.
  const char* upload_failure;
};

Error PlaceConfig(Client& c, std::string_view content, std::string_view path,
                  std::string_view service, const ConfigTexts& texts) {
  ScratchDir dir(c);
  if (Error e = dir.Make()) return errors::Wrap(fmt::runtime(texts.upload_failure), e);
  const std::string tmp = dir.Path() + "/" + std::string(texts.name);
  std::istringstream in{std::string(content)};
  if (Error e = c.CopyContentToRemote(in, tmp, 0600)) {
    return errors::Wrap(fmt::runtime(texts.upload_failure), e);
  }
  CommandOutput mv = c.CombinedOutput(MoveCommand(tmp, path), true);
  if (mv.err) {
    return errors::Wrap("failed to move {}: {}. Output: {}", texts.name, mv.err, mv.output);
  }
  DebugOutput(fmt::format("[mv {}] output: ", texts.name), mv.output);
  if (service.empty()) return {};
  const std::string group = ServiceGroup(c, service);
  if (group.empty()) return {};
  CommandOutput share = c.CombinedOutput(
      fmt::format("chgrp {} {} && chmod 0640 {}", Quote(group), Quote(path), Quote(path)), true);
  if (share.err) {
    return errors::Wrap("failed to share {} with group {}: {}. Output: {}", texts.name, group,
                        share.err, share.output);
  }
  return {};
}

Error Restart(Client& c, std::string_view service) {
  CommandOutput r = c.CombinedOutput(fmt::format("systemctl restart {}", Quote(service)), true);
  if (r.err) {
    return errors::Wrap("failed to restart {}: {}. Output: {}", service, r.err, r.output);
  }
  DebugOutput(fmt::format("[systemctl restart {}] succ output: ", service), r.output);
  return {};
}

Error Enable(Client& c, std::string_view service, std::string_view what) {
  CommandOutput r = c.CombinedOutput(fmt::format("systemctl enable {}", Quote(service)), true);
  if (r.err) return errors::Wrap("failed to run enable {}: {}. Output: {}", what, r.err, r.output);
  DebugOutput(fmt::format("[systemctl enable {}] output: ", service), r.output);
  return {};
}

Error CheckUser(std::string_view user) {
  if (!ValidUserName(user)) return errors::New(fmt::format("invalid user name {:?}", user));
  return {};
}

}  // namespace

InstallScripts DefaultInstallScripts() {
  InstallScripts s;
  s.reru.url = ScriptSetting("KIVO_RERU_SCRIPT_URL", "");
  s.reru.sha256 = ScriptSetting("KIVO_RERU_SCRIPT_SHA256", "");
  s.hysteria.url = ScriptSetting("KIVO_HYSTERIA_SCRIPT_URL", "https://get.hy2.sh/");
  s.hysteria.sha256 = ScriptSetting("KIVO_HYSTERIA_SCRIPT_SHA256", "");
  s.kivo.url = ScriptSetting("KIVO_KIVO_SCRIPT_URL", "");
  s.kivo.sha256 = ScriptSetting("KIVO_KIVO_SCRIPT_SHA256", "");
  return s;
}

bool ValidUserName(std::string_view user) {
  if (user.empty() || user.size() > 32) return false;
  const char first = user.front();
  if (!((first >= 'a' && first <= 'z') || first == '_')) return false;
  for (char ch : user.substr(1)) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

CommandOutput RunInstallScript(Client& c, const InstallScript& script, std::string_view env,
                               const std::vector<std::string>& args) {
  if (script.url.empty()) return {{}, errors::New("install script address not configured")};
  const std::string want = NormalizedHash(script.sha256);
  if (want.empty()) return {{}, errors::New("install script hash not configured")};
  ScratchDir dir(c);
  if (Error e = dir.Make()) {
    return {{}, errors::Wrap("failed to download install script: {}. Output: {}", e, "")};
  }
  const std::string path = dir.Path() + "/script";
  CommandOutput fetched = c.CombinedOutput(CurlCommand(path, script.url), false);
  if (fetched.err) {
    return {fetched.output, errors::Wrap("failed to download install script: {}. Output: {}",
                                         fetched.err, fetched.output)};
  }
  auto body = c.DownloadRemoteFileToMemory(path);
  if (!body) {
    return {{},
            errors::Wrap("failed to download install script: {}. Output: {}", body.error(), "")};
  }
  if (const std::string got = ScriptSha256(*body); got != want) {
    return {{},
            errors::New(fmt::format("install script hash mismatch: got {}, want {}", got, want))};
  }
  std::string command;
  if (!env.empty()) command = "env " + Quote(env) + " ";
  command += "bash " + Quote(path);
  for (const std::string& a : args) command += " " + Quote(a);
  return c.CombinedOutput(command, true);
}

Error WriteConfig(Client& c, std::string_view content, std::string_view path,
                  std::string_view service) {
  return PlaceConfig(c, content, path, service, {"config.json", "{}"});
}

Error InstallHysteria(Client& c, const InstallScripts& scripts, std::string_view user) {
  if (Error e = CheckUser(user)) return e;
  CommandOutput run =
      RunInstallScript(c, scripts.hysteria, "HYSTERIA_USER=" + std::string(user), {});
  if (run.err) {
    return errors::Wrap("failed to run hysteria install script: {}. Output: {}", run.err,
                        run.output);
  }
  if (Error e = c.Run(fmt::format("systemctl enable {}", kHysteriaService), true)) {
    return errors::Wrap("failed to run enable hysteria-server: {}. Output: {}", e, run.output);
  }
  DebugOutput("[systemctl enable hysteria-server.service] succ output: ", run.output);
  return {};
}

Error UpdateHysteriaConfig(Client& c, std::string_view yaml) {
  if (Error e = PlaceConfig(c, yaml, kHysteriaConfigPath, kHysteriaService,
                            {"hysteria.yaml", "failed to update hysteria config: {}"})) {
    return e;
  }
  return Restart(c, kHysteriaService);
}

Error InstallReru(Client& c, const InstallScripts& scripts, std::string_view user) {
  if (Error e = CheckUser(user)) return e;
  if (c.CommandExists("reru", true)) {
    CommandOutput removed = RunInstallScript(c, scripts.reru, {}, {"remove"});
    if (removed.err) {
      return errors::Wrap("failed to uninstall reru: {}. Output: {}", removed.err, removed.output);
    }
    DebugOutput("[reru uninstall] output: ", removed.output);
  }
  std::puts("downloading install-release.sh");
  CommandOutput run = RunInstallScript(c, scripts.reru, {}, {"install", "-u", std::string(user)});
  if (run.err) {
    return errors::Wrap("failed to run download install-release.sh: {}. Output: {}", run.err,
                        run.output);
  }
  DebugOutput("wget script output: \n", run.output);
  return Enable(c, kReruService, "reru");
}

Error UpdateReruConfig(Client& c, std::string_view json) {
  if (Error e = PlaceConfig(c, json, kReruConfigPath, kReruService,
                            {"config.json", "failed to update reru config: {}"})) {
    return e;
  }
  return Restart(c, kReruService);
}

Error InstallKivo(Client& c, const InstallScripts& scripts, std::string_view user) {
  if (Error e = CheckUser(user)) return e;
  if (c.CommandExists("kivo", true)) return {};
  std::puts("downloading install-kivo.sh");
  CommandOutput run = RunInstallScript(c, scripts.kivo, {}, {"install", "-u", std::string(user)});
  if (run.err) {
    return errors::Wrap("failed to run download install-kivo.sh: {}. Output: {}", run.err,
                        run.output);
  }
  DebugOutput("wget script output: \n", run.output);
  return Enable(c, kKivoService, "kivo");
}

Error UninstallKivo(Client& c, const InstallScripts& scripts) {
  CommandOutput run = RunInstallScript(c, scripts.kivo, {}, {"remove"});
  if (run.err) return errors::Wrap("failed to uninstall kivo: {}. Output: {}", run.err, run.output);
  return {};
}

Error UpdateKivo(Client& c, const InstallScripts& scripts, std::string_view user) {
  if (Error e = CheckUser(user)) return e;
  CommandOutput run = RunInstallScript(c, scripts.kivo, {}, {"install", "-u", std::string(user)});
  if (run.err) {
    return errors::Wrap("failed to run download install-kivo.sh: {}. Output: {}", run.err,
                        run.output);
  }
  return {};
}

}  // namespace quarl::sshhelper
