#include "app/api/api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_callback.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "app/api/kit.h"
#include "app/api/servers.h"
#include "app/buildclient/quarl.h"
#include "app/dispatcher/packet/packet_dispatcher.h"
#include "app/dns/concurrent.h"
#include "app/dns/resolver.h"
#include "app/dns/system_resolver.h"
#include "app/logger/logger.h"
#include "app/policy/policy.h"
#include "app/quarlsqlite/database.h"
#include "common/log/log.h"
#include "common/protocol/tls/cert/cert.h"
#include "common/signal/activity_checker.h"
#include "common/sshhelper/cache/cache.h"
#include "kivo/api/api.grpc.pb.h"
#include "nic/default_interface_info.h"
#include "proxy/freedom/freedom.h"
#include "transport/dialer_factory.h"

namespace quarl::api {
namespace {

namespace pb = kivo::api;

constexpr auto kValidity = std::chrono::hours(8760);
// The one name in the server's certificate. The desktop pins the certificate itself; the name is
// there for gRPC clients that also match a name against the certificate they were given.
constexpr const char* kServerName = "quarlapi";
constexpr auto kResolverStagger = std::chrono::seconds(4);
constexpr std::chrono::milliseconds kTasksEndBound{250};

std::vector<std::string> SplitList(const char* text) {
  std::vector<std::string> out;
  std::string_view s(text);
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// Whether the text reads as "host:port" (a bracketed IPv6 host, or a host without a colon).
bool SplitsHostPort(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  std::string_view port = std::string_view(addr).substr(colon + 1);
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  std::string_view host = std::string_view(addr).substr(0, colon);
  if (!host.empty() && host.front() == '[') return host.back() == ']';
  return host.find(':') == std::string_view::npos && host.find('/') == std::string_view::npos;
}

// "ip:port", the IP bare or in brackets.
Result<net::AddressPort> ParseResolver(const std::string& text) {
  size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    net::Address ip = net::ParseIPFromString(std::string_view(text).substr(0, colon));
    auto port = net::PortFromString(std::string_view(text).substr(colon + 1));
    if (ip && port) return net::AddressPort{ip, *port};
  }
  return Err(errors::New(fmt::format("invalid dns server address {}", text)));
}

// The DER bytes of every certificate in the PEM text.
std::vector<std::string> ParseCertificates(const std::string& pem) {
  std::vector<std::string> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return out;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    if (len > 0) out.emplace_back(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    X509_free(x);
  }
  return out;
}

// Accepts a client exactly when its certificate is one of the pinned ones.
class PinnedClientVerifier final : public grpc::experimental::ExternalCertificateVerifier {
 public:
  explicit PinnedClientVerifier(std::vector<std::string> pins) : pins_(std::move(pins)) {}

  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
              std::function<void(grpc::Status)> /*callback*/, grpc::Status* sync_status) override {
    const grpc::string_ref pem = request->peer_cert();
    auto block = cert::DecodePEM(std::string_view(pem.data(), pem.size()));
    bool known = false;
    if (block && block->type == "CERTIFICATE") {
      for (const auto& pin : pins_) {
        if (pin.size() == block->bytes.size() &&
            CRYPTO_memcmp(pin.data(), block->bytes.data(), pin.size()) == 0) {
          known = true;
        }
      }
    }
    *sync_status = known ? grpc::Status::OK
                         : grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                                        "the client certificate is not a known one");
    return true;
  }
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest* /*request*/) override {}

 private:
  const std::vector<std::string> pins_;
};

// Writes `text` to `path` with mode 0600 so that it appears whole: a temporary file beside it,
// renamed over whatever was there.
Error WriteFileAtomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return errors::New(fmt::format("open {}: {}", tmp, std::strerror(errno)));
  }
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return errors::New(fmt::format("write {}: {}", tmp, std::strerror(e)));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errors::New(fmt::format("write {}: {}", tmp, std::strerror(e)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errors::New(fmt::format("rename {}: {}", path, std::strerror(e)));
  }
  return {};
}

// The socket is its owner's alone (the calls carry the user's nodes and keys); gRPC binds it with
// the process's umask, which a host shares with every thread and cannot narrow for one bind.
Error RestrictToOwner(const std::string& path) {
  while (::chmod(path.c_str(), 0600) != 0) {
    if (errno == EINTR) continue;
    return errors::New(fmt::format("chmod {}: {}", path, std::strerror(errno)));
  }
  return {};
}

Error ChownToRealUser(const std::string& path) {
  while (::chown(path.c_str(), ::getuid(), ::getgid()) != 0) {
    if (errno == EINTR) continue;
    return errors::New(fmt::format("chown {}: {}", path, std::strerror(errno)));
  }
  return {};
}

// Counts the calls whose bodies still run, so that Stop can wait for them.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  int64_t running = 0;
  bool closed = false;

  bool Begin() {
    std::lock_guard l(mu);
    if (closed) return false;
    ++running;
    return true;
  }
  void End() {
    std::lock_guard l(mu);
    if (--running == 0) cv.notify_all();
  }
  bool WaitIdle(std::chrono::milliseconds bound) {
    std::unique_lock l(mu);
    return cv.wait_for(l, bound, [this] { return running == 0; });
  }
};

grpc::Status StatusOf(const Error& err) {
  if (errors::As<UnimplementedError>(err) != nullptr) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, err.Message());
  }
  if (errors::As<InvalidArgumentError>(err) != nullptr) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, err.Message());
  }
  if (errors::As<InternalError>(err) != nullptr) {
    return grpc::Status(grpc::StatusCode::INTERNAL, err.Message());
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, err ? err.Message() : std::string("error"));
}

grpc::Status StatusOfException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return grpc::Status(grpc::StatusCode::INTERNAL, std::string("internal error: ") + ex.what());
  } catch (...) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "internal error");
  }
}

// One unary call: its context ends when gRPC cancels the call (the client went, or Stop).
class UnaryCall final : public grpc::ServerUnaryReactor {
 public:
  explicit UnaryCall(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {
    std::tie(ctx_, cancel_) = context::WithCancel(context::Background());
  }
  void OnCancel() override { cancel_(context::Canceled()); }
  void OnDone() override {
    cancel_();
    calls_->End();
    delete this;
  }
  const Context& Ctx() const { return ctx_; }

 private:
  std::shared_ptr<Calls> calls_;
  Context ctx_;
  context::CancelFunc cancel_;
};

// A server stream whose responses are queued by the body and written one at a time.
template <class Resp>
class StreamCall final : public grpc::ServerWriteReactor<Resp> {
 public:
  explicit StreamCall(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {
    std::tie(ctx_, cancel_) = context::WithCancel(context::Background());
  }
  const Context& Ctx() const { return ctx_; }

  Error Send(Resp r) {
    std::lock_guard l(mu_);
    if (broken_ || ctx_.Done()) return errors::New("stream closed");
    queue_.push_back(std::move(r));
    if (!writing_) {
      writing_ = true;
      this->StartWrite(&queue_.front());
    }
    return {};
  }
  // Finishes once the queued responses are written (or the stream broke).
  void End(grpc::Status status) {
    bool finish = false;
    {
      std::lock_guard l(mu_);
      ending_ = true;
      status_ = std::move(status);
      finish = !writing_ && TakeFinish();
    }
    // Outside the lock: once finished, gRPC may delete the reactor on another thread at once.
    if (finish) this->Finish(status_);
  }

  void OnWriteDone(bool ok) override {
    bool finish = false;
    {
      std::lock_guard l(mu_);
      queue_.pop_front();
      if (!ok) {
        broken_ = true;
        queue_.clear();
      }
      if (!queue_.empty()) {
        this->StartWrite(&queue_.front());
        return;
      }
      writing_ = false;
      finish = ending_ && TakeFinish();
    }
    if (finish) this->Finish(status_);
  }
  void OnCancel() override { cancel_(context::Canceled()); }
  void OnDone() override {
    cancel_();
    calls_->End();
    delete this;
  }

 private:
  // Whether this caller is the one to finish the call (at most one is).
  bool TakeFinish() {
    if (finished_) return false;
    finished_ = true;
    return true;
  }

  std::shared_ptr<Calls> calls_;
  Context ctx_;
  context::CancelFunc cancel_;
  std::recursive_mutex mu_;  // gRPC may run a reaction inside the call that started it
  std::deque<Resp> queue_;
  bool writing_ = false;
  bool broken_ = false;
  bool ending_ = false;
  bool finished_ = false;
  grpc::Status status_;
};
using SpeedTestCall = StreamCall<pb::SpeedTestResponse>;

template <class Resp>
class FinishedStream final : public grpc::ServerWriteReactor<Resp> {
 public:
  explicit FinishedStream(grpc::Status s) { this->Finish(std::move(s)); }
  void OnDone() override { delete this; }
};

grpc::Status NotImplemented(std::string_view method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, NotImplementedText(method));
}

#define KIVO_API_UNARY(X)                                                                        \
  X(UpdateTmStatus, UpdateTmStatusRequest, Receipt)                                              \
  X(Download, DownloadRequest, DownloadResponse)                                                 \
  X(HandlerUsable, HandlerUsableRequest, HandlerUsableResponse)                                  \
  X(RttTest, RttTestRequest, RttTestResponse)                                                    \
  X(GeoIP, GeoIPRequest, GeoIPResponse)                                                          \
  X(UpdateSubscription, UpdateSubscriptionRequest, UpdateSubscriptionResponse)                   \
  X(FetchSubscriptionContent, FetchSubscriptionContentRequest, FetchSubscriptionContentResponse) \
  X(ProcessGeoFiles, ProcessGeoFilesRequest, ProcessGeoFilesResponse)                            \
  X(Decode, DecodeRequest, DecodeResponse)                                                       \
  X(GenerateCert, GenerateCertRequest, GenerateCertResponse)                                     \
  X(GenerateECH, GenerateECHRequest, GenerateECHResponse)                                        \
  X(GetCertDomain, GetCertDomainRequest, GetCertDomainResponse)                                  \
  X(UploadLog, UploadLogRequest, UploadLogResponse)                                              \
  X(DefaultNICHasGlobalV6, DefaultNICHasGlobalV6Request, DefaultNICHasGlobalV6Response)          \
  X(ParseClashRuleFile, ParseClashRuleFileRequest, ParseClashRuleFileResponse)                   \
  X(ParseGeositeConfig, ParseGeositeConfigRequest, ParseGeositeConfigResponse)                   \
  X(ParseGeoIPConfig, ParseGeoIPConfigRequest, ParseGeoIPConfigResponse)                         \
  X(GenerateX25519KeyPair, GenerateX25519KeyPairRequest, GenerateX25519KeyPairResponse)          \
  X(CloseDb, CloseDbRequest, Receipt)                                                            \
  X(OpenDb, OpenDbRequest, Receipt)                                                              \
  X(ToUrl, ToUrlRequest, ToUrlResponse)                                                          \
  X(HandlerCountryTest, HandlerCountryTestRequest, HandlerCountryTestResponse)                   \
  X(GetServerPublicKey, GetServerPublicKeyRequest, GetServerPublicKeyResponse)                   \
  X(ServerAction, ServerActionRequest, ServerActionResponse)                                     \
  X(PelmorStatus, PelmorStatusRequest, PelmorStatusResponse)                                     \
  X(Kivo, KivoRequest, Receipt)                                                                  \
  X(ServerConfigJson, ServerConfigRequest, ServerConfigJsonResponse)                             \
  X(ServerConfig, ServerConfigRequest, ServerConfigResponse)                                     \
  X(UpdateServerConfig, UpdateServerConfigRequest, UpdateServerConfigResponse)                   \
  X(UpdateServerConfigJson, UpdateServerConfigJsonRequest, UpdateServerConfigResponse)           \
  X(Deploy, DeployRequest, DeployResponse)                                                       \
  X(InboundConfigToOutboundConfig, InboundConfigToOutboundConfigRequest,                         \
    InboundConfigToOutboundConfigResponse)

// Served by later parts of the application; until then, and always for the macOS ones, they
// answer UNIMPLEMENTED with their name.
#define KIVO_API_LATER_UNARY(X)                               \
  X(AddInbound, AddInboundRequest, AddInboundResponse)        \
  X(StartMacSystemProxy, StartMacSystemProxyRequest, Receipt) \
  X(StopMacSystemProxy, StopMacSystemProxyRequest, Receipt)

class Service final : public pb::Api::CallbackService {
 public:
  Service(KitPtr kit, std::shared_ptr<Calls> calls)
      : kit_(std::move(kit)), calls_(std::move(calls)) {}

#define KIVO_API_SERVE(Name, Req, Resp)                                                    \
  grpc::ServerUnaryReactor* Name(grpc::CallbackServerContext* /*ctx*/, const pb::Req* req, \
                                 pb::Resp* resp) override {                                \
    return Serve<pb::Req, pb::Resp>(req, resp, [](KitPtr k, Context c, pb::Req r) {        \
      return ::quarl::api::Name(std::move(k), std::move(c), std::move(r));                 \
    });                                                                                    \
  }
  KIVO_API_UNARY(KIVO_API_SERVE)
#undef KIVO_API_SERVE

  grpc::ServerUnaryReactor* SetLog(grpc::CallbackServerContext* /*ctx*/,
                                   const kivo::log::LoggerConfig* req, pb::Receipt* resp) override {
    return Serve<kivo::log::LoggerConfig, pb::Receipt>(
        req, resp, [](KitPtr k, Context c, kivo::log::LoggerConfig r) {
          return ::quarl::api::SetLog(std::move(k), std::move(c), std::move(r));
        });
  }

#define KIVO_API_LATER(Name, Req, Resp)                                                    \
  grpc::ServerUnaryReactor* Name(grpc::CallbackServerContext* ctx, const pb::Req* /*req*/, \
                                 pb::Resp* /*resp*/) override {                            \
    auto* r = ctx->DefaultReactor();                                                       \
    r->Finish(NotImplemented(#Name));                                                      \
    return r;                                                                              \
  }
  KIVO_API_LATER_UNARY(KIVO_API_LATER)
#undef KIVO_API_LATER

  grpc::ServerWriteReactor<pb::FileTransferEvent>* StartFileReceive(
      grpc::CallbackServerContext* /*ctx*/, const pb::StartFileReceiveRequest* req) override {
    return ServeFileTransfer<pb::StartFileReceiveRequest>(
        *req, "api StartFileReceive",
        [](KitPtr k, Context c, pb::StartFileReceiveRequest r, FileEventFunc send) {
          return ::quarl::api::StartFileReceive(std::move(k), std::move(c), std::move(r),
                                                std::move(send));
        });
  }

  grpc::ServerWriteReactor<pb::FileTransferEvent>* StartFileSend(
      grpc::CallbackServerContext* /*ctx*/, const pb::StartFileSendRequest* req) override {
    return ServeFileTransfer<pb::StartFileSendRequest>(
        *req, "api StartFileSend",
        [](KitPtr k, Context c, pb::StartFileSendRequest r, FileEventFunc send) {
          return ::quarl::api::StartFileSend(std::move(k), std::move(c), std::move(r),
                                             std::move(send));
        });
  }

  grpc::ServerWriteReactor<pb::MonitorServerResponse>* MonitorServer(
      grpc::CallbackServerContext* /*ctx*/, const pb::MonitorServerRequest* req) override {
    if (!calls_->Begin()) {
      return new FinishedStream<pb::MonitorServerResponse>(
          grpc::Status(grpc::StatusCode::UNAVAILABLE, "server stopping"));
    }
    auto* call = new StreamCall<pb::MonitorServerResponse>(calls_);
    auto run = [kit = kit_, call, copy = *req]() mutable -> boost::asio::awaitable<void> {
      grpc::Status status;
      try {
        MonitorSendFunc send = [call](pb::MonitorServerResponse r) {
          return call->Send(std::move(r));
        };
        Error err = co_await ::quarl::api::MonitorServer(kit, call->Ctx(), std::move(copy),
                                                         std::move(send));
        if (err) status = StatusOf(err);
      } catch (...) {
        status = StatusOfException(std::current_exception());
      }
      call->End(std::move(status));
    };
    task::Spawn(kit_->NextExecutor(), std::move(run), "api MonitorServer");
    return call;
  }

  grpc::ServerWriteReactor<pb::SpeedTestResponse>* SpeedTest(
      grpc::CallbackServerContext* /*ctx*/, const pb::SpeedTestRequest* req) override {
    if (!calls_->Begin()) {
      return new FinishedStream<pb::SpeedTestResponse>(
          grpc::Status(grpc::StatusCode::UNAVAILABLE, "server stopping"));
    }
    auto* call = new SpeedTestCall(calls_);
    auto run = [kit = kit_, call, copy = *req]() mutable -> boost::asio::awaitable<void> {
      grpc::Status status;
      try {
        SendFunc send = [call](pb::SpeedTestResponse r) { return call->Send(std::move(r)); };
        Error err =
            co_await ::quarl::api::SpeedTest(kit, call->Ctx(), std::move(copy), std::move(send));
        if (err) status = StatusOf(err);
      } catch (...) {
        status = StatusOfException(std::current_exception());
      }
      call->End(std::move(status));
    };
    task::Spawn(kit_->NextExecutor(), std::move(run), "api SpeedTest");
    return call;
  }

 private:
  template <class Req, class Fn>
  grpc::ServerWriteReactor<pb::FileTransferEvent>* ServeFileTransfer(const Req& req,
                                                                     const char* name, Fn fn) {
    if (!calls_->Begin()) {
      return new FinishedStream<pb::FileTransferEvent>(
          grpc::Status(grpc::StatusCode::UNAVAILABLE, "server stopping"));
    }
    auto* call = new StreamCall<pb::FileTransferEvent>(calls_);
    auto run = [kit = kit_, call, copy = req, fn]() mutable -> boost::asio::awaitable<void> {
      grpc::Status status;
      try {
        FileEventFunc send = [call](pb::FileTransferEvent e) { return call->Send(std::move(e)); };
        Error err = co_await fn(kit, call->Ctx(), std::move(copy), std::move(send));
        if (err) status = StatusOf(err);
      } catch (...) {
        status = StatusOfException(std::current_exception());
      }
      call->End(std::move(status));
    };
    task::Spawn(kit_->NextExecutor(), std::move(run), name);
    return call;
  }

  template <class Req, class Resp, class Fn>
  grpc::ServerUnaryReactor* Serve(const Req* req, Resp* resp, Fn fn) {
    if (!calls_->Begin()) {
      // Stop has begun: the reactor below would never be counted.
      struct Refused final : grpc::ServerUnaryReactor {
        void OnDone() override { delete this; }
      };
      auto* r = new Refused;
      r->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server stopping"));
      return r;
    }
    auto* call = new UnaryCall(calls_);
    auto run = [kit = kit_, call, copy = *req, resp, fn]() mutable -> boost::asio::awaitable<void> {
      grpc::Status status;
      try {
        Result<Resp> r = co_await fn(kit, call->Ctx(), std::move(copy));
        if (r) {
          *resp = std::move(*r);
        } else {
          status = StatusOf(r.error());
        }
      } catch (...) {
        status = StatusOfException(std::current_exception());
      }
      call->Finish(std::move(status));
    };
    task::Spawn(kit_->NextExecutor(), std::move(run), "api call");
    return call;
  }

  KitPtr kit_;
  std::shared_ptr<Calls> calls_;
};

// The network kit of the default mode, or of the binding mode over `kit.mon`.
Error BuildNetworkKit(Kit& kit) {
  const bool bind = kit.config.bind_to_default_nic();
  task::Executor control = kit.core->Control();
  if (bind && !kit.mon) {
    auto mon = nic::DefaultInterfaceInfo::CreateFromHost(kit.config.tun_name(), control);
    if (Error err = mon->Start()) return err;
    kit.mon = std::move(mon);
  }
  transport::DialerFactoryImp::Options direct_options;
  if (bind) {
    direct_options.bind_to_default_nic = true;
    direct_options.default_interface_monitor = kit.mon;
  }
  transport::DialerFactoryImp direct_factory(direct_options);
  auto socket_config = std::make_shared<transport::Config>();
  auto dialer = direct_factory.GetDialer(socket_config);
  if (!dialer) return dialer.error();
  auto listener = direct_factory.GetPacketListener(socket_config);
  if (!listener) return listener.error();
  auto direct = std::make_shared<freedom::FreedomHandler>("direct", *dialer, *listener, nullptr);
  kit.direct = direct;
  auto pd = dispatcher::NewPacketDispatcher(kit.NextExecutor(), context::Background(), direct);

  dns::DnsServerConcurrent::Options o;
  o.name = "api-dns-server";
  for (const auto& s : kit.settings.dns_servers) {
    auto ap = ParseResolver(s);
    if (!ap) return ap.error();
    o.dests.push_back(*ap);
  }
  o.handler = direct;
  o.dispatcher =
      std::make_shared<dns::DispatcherAdapter<dispatcher::PacketDispatcher>>(std::move(pd));
  kit.dns = dns::DnsServerConcurrent::New(kit.NextExecutor(), std::move(o));
  auto resolver = std::make_shared<dns::DnsServerToResolver>(
      std::vector<dns::DnsServerPtr>{kit.dns}, kResolverStagger);
  kit.ech_resolver = resolver;
  if (bind) {
    kit.ip_resolver = resolver;
    transport::DialerFactoryImp::Options f;
    f.bind_to_default_nic = true;
    f.default_interface_monitor = kit.mon;
    f.ip_resolver = resolver;
    kit.dial_factory = std::make_shared<transport::DialerFactoryImp>(std::move(f));
  } else {
    kit.ip_resolver = std::make_shared<dns::PlatformResolver>();
    kit.dial_factory =
        std::make_shared<transport::DialerFactoryImp>(transport::DialerFactoryImp::Options{});
  }
  return kit.dns->Start();
}

}  // namespace

std::string NotImplementedText(std::string_view method) {
  return fmt::format("method {} not implemented", method);
}

Settings DefaultSettings() {
  Settings s;
  s.usable_url = "http://cp.cloudflare.com/";
  s.speedtest_endpoint = "https://speed.cloudflare.com";
  s.trace_urls = {"https://www.cloudflare.com/cdn-cgi/trace", "https://1.1.1.1/cdn-cgi/trace",
                  "https://cloudflare-dns.com/cdn-cgi/trace",
                  "https://one.one.one.one/cdn-cgi/trace"};
  s.dns_servers = {"223.5.5.5:53", "8.8.8.8:53"};
  if (const char* v = std::getenv("KIVO_API_USABLE_URL"); v && *v) s.usable_url = v;
  if (const char* v = std::getenv("KIVO_API_SPEEDTEST_ENDPOINT"); v && *v) {
    s.speedtest_endpoint = v;
  }
  if (const char* v = std::getenv("KIVO_API_TRACE_URLS"); v && *v) s.trace_urls = SplitList(v);
  if (const char* v = std::getenv("KIVO_API_DNS_SERVERS"); v && *v) s.dns_servers = SplitList(v);
  s.install_scripts = sshhelper::DefaultInstallScripts();
  return s;
}

struct Api::Server {
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::unique_ptr<Service> service;
  std::unique_ptr<grpc::Server> server;
};

Option WithMonitor(std::shared_ptr<i::DefaultInterfaceInfo> mon) {
  return [mon](Api& a) { a.kit_->mon = mon; };
}
Option WithSettings(Settings s) {
  return [s](Api& a) { a.kit_->settings = s; };
}
Option WithCore(task::CoreContext* core) {
  return [core](Api& a) { a.kit_->core = core; };
}

Option WithHandlerBuilder(HandlerBuilder build) {
  return [build](Api& a) { a.kit_->make_handler = build; };
}

Api::Api() : kit_(std::make_shared<Kit>()) { kit_->ssh_clients = sshhelper::cache::Cache::New(); }

Api::~Api() { Stop(); }

const std::string& Api::CertificatePem() const { return kit_->cert_pem; }
const kivo::api::ApiServerConfig& Api::Config() const { return kit_->config; }
std::shared_ptr<quarlsqlite::Database> Api::GetDb() const { return kit_->GetDb(); }

void Api::SetSecret(uint32_t id, std::string secret) {
  std::lock_guard l(kit_->secret_mu);
  kit_->secrets[id] = std::move(secret);
}

void Api::Stop() {
  if (stopped_) return;
  stopped_ = true;
  Kit& kit = *kit_;
  if (kit.mon) {
    if (auto* closable = dynamic_cast<nic::DefaultInterfaceInfo*>(kit.mon.get())) {
      (void)closable->Close();
    }
  }
  if (server_ && server_->server) {
    {
      std::lock_guard l(server_->calls->mu);
      server_->calls->closed = true;
    }
    // Cancels every call at once; gRPC then waits for their reactors, which end when the bodies
    // return. A body that does not return in time keeps the server (and what it holds) alive
    // rather than leave gRPC with freed objects.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    grpc::Server* raw = server_->server.get();
    std::thread shutdown([raw, done] {
      raw->Shutdown(std::chrono::system_clock::now());
      done->set_value();
    });
    if (finished.wait_for(kit.settings.stop_wait) == std::future_status::ready) {
      shutdown.join();
      server_->server.reset();
      server_.reset();
    } else {
      int64_t running = 0;
      {
        std::lock_guard l(server_->calls->mu);
        running = server_->calls->running;
      }
      log::Warn("api calls still running after stop", log::F("calls", running));
      shutdown.detach();
      (void)server_.release();
    }
  }
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  if (!cert_path_.empty()) ::unlink(cert_path_.c_str());
  if (kit.dns) (void)kit.dns->Close();
  std::shared_ptr<quarlsqlite::Database> db;
  {
    std::lock_guard l(kit.db_mu);
    db = std::move(kit.db);
  }
  if (db) (void)db->Close();
  {
    std::shared_ptr<signal::ActivityChecker> checker;
    {
      std::lock_guard l(kit.geo_mu);
      kit.geo_table.reset();
      checker = std::move(kit.geo_checker);
    }
    if (checker) checker->Cancel();
  }
  std::shared_ptr<logger::Logger> log;
  {
    std::lock_guard l(kit.log_mu);
    log = std::move(kit.log);
  }
  if (log) (void)log->Close();
  // The closed DNS client's own tasks end on the core's threads a moment later; a host that
  // leaves the process right after Stop would destroy the library's static objects under them.
  // Closing has woken them; the bound keeps Stop prompt whatever else runs on the core.
  if (!task::WaitRunningAtMost(tasks_before_, kTasksEndBound)) {
    log::Debug("tasks still running after api stop", log::F("tasks", task::Running()));
  }
}

Result<std::unique_ptr<Api>> StartApiServer(const kivo::api::ApiServerConfig& config,
                                            const std::vector<Option>& options) {
  auto log = logger::SetLog(config.has_log_config() ? &config.log_config() : nullptr);
  if (!log) return Err(log.error());

  std::unique_ptr<Api> api(new Api());
  api->tasks_before_ = task::Running();
  Kit& kit = *api->kit_;
  kit.config = config;
  kit.log = *log;
  kit.settings = DefaultSettings();
  kit.core = &buildclient::ProcessCore();
  kit.policy = &policy::Default();
  for (const auto& opt : options) opt(*api);
  kit.core->Start();

  const std::string& addr = config.listen_addr();
  const bool tcp = SplitsHostPort(addr);
  std::string grpc_addr = addr;
  if (!tcp) {
    if (log::Enabled(log::Level::kDebug)) {
      log::Debug(fmt::format("quarlapi listenAddr {}", addr));
    }
    std::error_code ec;
    std::filesystem::remove(addr, ec);
    grpc_addr = "unix:" + addr;
    api->cert_path_ = addr + ".crt";
  }

  using std::chrono::system_clock;
  auto now = system_clock::now();
  auto generated =
      cert::Generate(nullptr, {cert::NotBefore(now - kValidity), cert::NotAfter(now + kValidity),
                               cert::DNSNames({kServerName})});
  if (!generated) {
    return Err(errors::Wrap("failed to generate certificate: {}", generated.error()));
  }
  auto [cert_pem, key_pem] = generated->ToPEM();
  kit.cert_pem = cert_pem;

  std::vector<std::string> pins = ParseCertificates(config.client_cert());
  if (pins.empty()) return Err(errors::New("failed to parse CA certificate"));

  if (!config.db_path().empty()) {
    auto db = quarlsqlite::OpenSharedFile(config.db_path());
    if (!db) return Err(db.error());  // already "failed to connect database: ..."
    kit.db = *db;
  }

  if (Error err = BuildNetworkKit(kit)) {
    api->Stop();
    return Err(err);
  }

  // The desktop reads the certificate once the socket is there, so it is complete before.
  if (!api->cert_path_.empty()) {
    if (Error err = WriteFileAtomically(api->cert_path_, cert_pem)) {
      api->Stop();
      return Err(errors::Wrap("failed to write server certificate: {}", err));
    }
  }

  std::vector<grpc::experimental::IdentityKeyCertPair> identity = {
      {.private_key = key_pem, .certificate_chain = cert_pem}};
  auto provider = std::make_shared<grpc::experimental::StaticDataCertificateProvider>(identity);
  grpc::experimental::TlsServerCredentialsOptions tls(provider);
  tls.watch_identity_key_cert_pairs();
  tls.set_cert_request_type(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_BUT_DONT_VERIFY);
  tls.set_certificate_verifier(
      grpc::experimental::ExternalCertificateVerifier::Create<PinnedClientVerifier>(
          std::move(pins)));
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::experimental::TlsServerCredentials(tls);
  if (!creds) {
    api->Stop();
    return Err(errors::New("failed to load key pair: cannot build the TLS credentials"));
  }

  api->server_ = std::make_unique<Api::Server>();
  api->server_->service = std::make_unique<Service>(api->kit_, api->server_->calls);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(grpc_addr, creds, tcp ? &port : nullptr);
  builder.RegisterService(api->server_->service.get());
  api->server_->server = builder.BuildAndStart();
  if (!api->server_->server || (tcp && port == 0)) {
    api->server_->server.reset();
    api->Stop();
    return Err(errors::New(fmt::format("listen {}: cannot listen", addr)));
  }
  api->port_ = port;
  if (!tcp) {
    api->socket_path_ = addr;
    if (Error err = RestrictToOwner(addr)) {
      api->Stop();
      return Err(err);
    }
    if (Error err = ChownToRealUser(addr)) {
      api->Stop();
      return Err(err);
    }
  }
  return api;
}

// The kit.

task::Executor Kit::NextExecutor() const { return core->NextWorker(); }

create::outbound::HandlerBuildSettings Kit::BuildSettings() const {
  create::outbound::HandlerBuildSettings s;
  s.dialer_factory = dial_factory;
  s.policy = policy;
  s.ip_resolver = ip_resolver;
  s.ech_resolver = ech_resolver;
  s.ip_resolver_for_request_address = ip_resolver;
  s.executor = NextExecutor();
  return s;
}

Result<i::OutboundPtr> Kit::NewHandler(const kivo::outbound::HandlerConfig& c) const {
  if (make_handler) return make_handler(c);
  return create::outbound::NewHandler(c, BuildSettings());
}

std::vector<i::OutboundPtr> Kit::ViaList(
    const google::protobuf::RepeatedPtrField<kivo::outbound::HandlerConfig>& configs) const {
  std::vector<i::OutboundPtr> out;
  for (const auto& c : configs) {
    auto h = NewHandler(c);
    if (!h) {
      log::Error("failed to create outbound handler", log::Err(h.error()));
      continue;
    }
    out.push_back(std::move(*h));
  }
  return out;
}

std::shared_ptr<quarlsqlite::Database> Kit::GetDb() const {
  std::lock_guard l(db_mu);
  return db;
}

// The record's own RPCs.

Reply<pb::Receipt> SetLog(KitPtr kit, Context, kivo::log::LoggerConfig req) {
  std::lock_guard l(kit->log_mu);
  if (kit->log) {
    (void)kit->log->Close();
    kit->log.reset();
  }
  auto log = logger::SetLog(&req);
  if (!log) co_return Err(log.error());
  kit->log = *log;
  co_return pb::Receipt();
}

Reply<pb::Receipt> UpdateTmStatus(KitPtr kit, Context, pb::UpdateTmStatusRequest req) {
  kit->vpn_on.store(req.on());
  co_return pb::Receipt();
}

Reply<pb::Receipt> OpenDb(KitPtr kit, Context, pb::OpenDbRequest req) {
  auto open = [path = req.path()] { return quarlsqlite::OpenSharedFile(path); };
  auto db = co_await task::RunBlocking(open);
  if (!db) co_return Err(db.error());
  std::shared_ptr<quarlsqlite::Database> old;
  {
    std::lock_guard l(kit->db_mu);
    old = std::exchange(kit->db, *db);
  }
  if (old) (void)old->Close();
  co_return pb::Receipt();
}

Reply<pb::Receipt> CloseDb(KitPtr kit, Context, pb::CloseDbRequest) {
  auto db = kit->GetDb();
  if (!db) co_return pb::Receipt();
  if (Error err = db->Close()) co_return Err(errors::Wrap("failed to close database: {}", err));
  {
    std::lock_guard l(kit->db_mu);
    if (kit->db == db) kit->db.reset();
  }
  co_return pb::Receipt();
}

}  // namespace quarl::api
