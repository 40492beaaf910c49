#pragma once

// The three quick-deployment kinds and the `Deployer` that runs them. A kind generates every
// secret, port, path and certificate of a deployment, fills its server configuration, sends it all
// in one deploy call over SSH, and builds from the same values the client handlers that reach the
// new server.

#include "common/errors/errors.h"
#include "kivo/outbound/outbound.pb.h"
#include "ui/app/server/server_api/server_gateway.h"
#include "ui/data/database/records.h"
#include "ui/data/ssh_server/secure_storage.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/holders.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::deploy {

using quarl::Error;
using quarl::Result;

struct DeployResult {
  std::vector<kivo::outbound::HandlerConfig> handlers;
  std::string bbrError;
  std::string firewallError;
};

// A random version-4 UUID, 36 characters.
std::string NewUuid();
// "api." + the root domain for a site starting with "www", "www." + it otherwise.
std::string AlternativeServerName(std::string_view target_site);
// The target site of Reality/XHTTP: a domain name ("Invalid Address" otherwise), checked before
// anything is generated or sent.
Error CheckTargetSite(std::string_view site);

// What the kinds draw, replaceable in tests.
struct DeployRandom {
  std::function<std::vector<int>()> ports;  // ten distinct, 10000..49152
  std::function<std::string()> uuid;
  std::function<std::string()> domain;
  static DeployRandom Default();
};

class QuickDeployOption {
 public:
  QuickDeployOption(server_api::ServerGateway& gateway, DeployRandom random)
      : gateway_(gateway), random_(std::move(random)) {}
  virtual ~QuickDeployOption() = default;
  virtual std::string title() const = 0;
  virtual runtime::Task<Result<DeployResult>> deploy(database::SshServer row) = 0;
  // Whether a successful deployment should make the detail read the new configuration.
  virtual bool installsKivo() const { return false; }
  void setDisableOSFirewall(bool v) { disable_firewall_ = v; }
  bool disableOSFirewall() const { return disable_firewall_; }

 protected:
  runtime::Task<Result<kivo::api::DeployResponse>> Send(database::SshServer row,
                                                        kivo::api::DeployRequest request);
  server_api::ServerGateway& gateway_;
  DeployRandom random_;
  bool disable_firewall_ = true;
};

class AllInOneQuickDeploy final : public QuickDeployOption {
 public:
  using QuickDeployOption::QuickDeployOption;
  std::string title() const override { return "All in One"; }
  runtime::Task<Result<DeployResult>> deploy(database::SshServer row) override;
  bool installsKivo() const override { return true; }
  int port = 443;
  std::string cdnDomain, realityDomain;
};

class BasicQuickDeploy final : public QuickDeployOption {
 public:
  BasicQuickDeploy(server_api::ServerGateway& gateway, DeployRandom random,
                   ssh_server::SecureStorage& storage)
      : QuickDeployOption(gateway, std::move(random)), storage_(storage) {}
  std::string title() const override { return "Two cores, four protocols"; }
  runtime::Task<Result<DeployResult>> deploy(database::SshServer row) override;
  int tlsPort = 443;

 private:
  ssh_server::SecureStorage& storage_;
};

class MasqueradeQuickDeploy final : public QuickDeployOption {
 public:
  using QuickDeployOption::QuickDeployOption;
  std::string title() const override { return "Reality/XHTTP"; }
  runtime::Task<Result<DeployResult>> deploy(database::SshServer row) override;
  std::string targetSite;
  int cdnXhttpPort = 80;
  std::string cdnDomain;
};

inline constexpr std::string_view kUnderDeployment = "Server is under deployment";

// The servers being deployed, for the whole application: a server is never deployed twice at
// once, and every panel of it can show a progress mark.
class Deployer final : public runtime::Notifier {
 public:
  explicit Deployer(runtime::Loop& loop) : Notifier(loop) {}
  runtime::Task<Result<DeployResult>> deploy(database::SshServer row, QuickDeployOption& kind);
  bool Deploying(int64_t id) const { return ids_.count(id) != 0; }

 private:
  std::set<int64_t> ids_;
};

// The failed side tasks of a deployment, in order, in the root's language when there is one.
std::vector<std::string> SideTaskFailures(const DeployResult& r,
                                          const l10n::AppLocalizations* l10n);

}  // namespace corvane::deploy
