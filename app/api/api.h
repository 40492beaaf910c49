#pragma once

// The application API server: the gRPC service kivo.api.Api that quarl.so serves to the desktop
// over a Unix socket (or loopback TCP) with mutual TLS, whether or not a proxy client runs.
//
// Trust. Each start makes a fresh self-signed server certificate and writes its PEM beside the
// socket (path + ".crt", mode 0600, through a temporary file renamed over the old one) before the
// socket listens, so the desktop pins exactly that certificate. A client must present one of the
// certificates given in `client_cert`, compared by their DER bytes: no chain, purpose or time is
// checked, since the desktop's certificate is self-signed and marked for server authentication.
//
// Threads. gRPC runs the calls on its callback threads; every call body is a coroutine on one of
// the core's worker loops, started at once and ended with the call. The record's state lives in a
// shared `Kit` that each running call holds, so a body that outlives `Stop` touches nothing freed.
//
// Stop cancels every running call (their contexts end), then waits up to 5 s for the bodies to
// return before it lets the server go, removes the socket and the certificate file and closes the
// DNS client, the database handle, the geo matcher and the logger.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "common/sshhelper/install.h"
#include "kivo/api/api.pb.h"

namespace quarl::task {
class CoreContext;
}  // namespace quarl::task

namespace quarl::i {
class DefaultInterfaceInfo;
class Outbound;
}  // namespace quarl::i

namespace quarl::quarlsqlite {
class Database;
}  // namespace quarl::quarlsqlite

namespace quarl::api {

// The public endpoints and resolvers the RPCs reach; the tests point them at local peers. Each
// field starts as the process default (`DefaultSettings`).
struct Settings {
  // The usable test's GET.
  std::string usable_url;
  // Scheme and host of the speed test; "/__down?bytes=N" is appended.
  std::string speedtest_endpoint;
  // Trace pages ("key=value" lines); the country test asks the first.
  std::vector<std::string> trace_urls;
  // The two resolvers of the "api-dns-server" client, as "ip:port".
  std::vector<std::string> dns_servers;
  // How long Stop waits for running calls after cancelling them.
  std::chrono::milliseconds stop_wait{5000};
  // The install scripts of the server programs that Deploy and Kivo install.
  sshhelper::InstallScripts install_scripts;
};

// The built-in values, each overridable from the environment of the process that loads the
// library: KIVO_API_USABLE_URL, KIVO_API_SPEEDTEST_ENDPOINT, KIVO_API_TRACE_URLS and
// KIVO_API_DNS_SERVERS (the lists comma-separated); the install scripts as
// sshhelper::DefaultInstallScripts gives them.
Settings DefaultSettings();

struct Kit;
class Api;

// Applied to the new record, in order, right after it is made.
using Option = std::function<void(Api&)>;
// A monitor used instead of the one binding mode would create.
Option WithMonitor(std::shared_ptr<i::DefaultInterfaceInfo> mon);
Option WithSettings(Settings s);
// The core whose worker loops run the call bodies; default: the process's core.
Option WithCore(task::CoreContext* core);
// Builds the handlers of requests instead of the network kit (tests).
using HandlerBuilder =
    std::function<Result<std::shared_ptr<i::Outbound>>(const kivo::outbound::HandlerConfig&)>;
Option WithHandlerBuilder(HandlerBuilder build);

class Api {
 public:
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // Stops serving (see above). A second call does nothing.
  void Stop();

  std::shared_ptr<quarlsqlite::Database> GetDb() const;
  void SetSecret(uint32_t id, std::string secret);

  // Where the server's certificate PEM was written; empty for a TCP listener.
  const std::string& CertificatePath() const { return cert_path_; }
  // The port of a TCP listener (one chosen by the system for port 0); 0 for a Unix socket.
  int Port() const { return port_; }
  // The server's certificate as PEM.
  const std::string& CertificatePem() const;
  const kivo::api::ApiServerConfig& Config() const;

  struct Server;

 private:
  friend Result<std::unique_ptr<Api>> StartApiServer(const kivo::api::ApiServerConfig& config,
                                                     const std::vector<Option>& options);
  friend Option WithMonitor(std::shared_ptr<i::DefaultInterfaceInfo> mon);
  friend Option WithSettings(Settings s);
  friend Option WithCore(task::CoreContext* core);
  friend Option WithHandlerBuilder(HandlerBuilder build);
  Api();

  std::shared_ptr<Kit> kit_;
  std::unique_ptr<Server> server_;
  std::string socket_path_;
  std::string cert_path_;
  int port_ = 0;
  int64_t tasks_before_ = 0;
  bool stopped_ = false;
};

Result<std::unique_ptr<Api>> StartApiServer(const kivo::api::ApiServerConfig& config,
                                            const std::vector<Option>& options = {});

// The answer of an RPC that this platform does not serve.
std::string NotImplementedText(std::string_view method);

}  // namespace quarl::api
