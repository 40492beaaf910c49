/*
 * Builds, starts and closes a gRPC server on one of two endpoints, chosen by whether the
 * configured port is 0. NewGrpcServer prepares the builder and, for a nonzero port, adds a
 * listening port with mutual TLS. Start uses that builder up, so services have to be registered
 * between the two calls. In the socket form a coroutine on the executor accepts connections and
 * passes their descriptors to gRPC. Close takes effect once and goes in order through the stop
 * hooks, the accept loop, gRPC itself and the socket file.
 */
#include "app/grpcserver/grpc_server.h"

#include "app/grpcserver/socket_file.h"
#include "common/log/log.h"
#include "common/protocol/tls/cert/cert.h"

#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace quarl::grpcserver {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

namespace {

// How many certificates the PEM text holds.
size_t CountCertificates(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  size_t n = 0;
  // Each call reads the next certificate and steps over PEM blocks of other types. The loop ends
  // at the first read that yields none, so two certificates give 2 and text without any gives 0.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(x);
    ++n;
  }
  BIO_free(bio);
  return n;
}

// Whether the PEM certificate and key parse and belong together.
Error CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  // A BIO that could not be made counts as a failed parse, so the checks below need only look at x
  // and k.
  X509* x = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* k = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
  Error err;
  if (x == nullptr) {
    err = errors::New("failed to find certificate PEM data");
  } else if (k == nullptr) {
    err = errors::New("failed to find private key PEM data");
  } else if (X509_check_private_key(x, k) != 1) {
    err = errors::New("private key does not match public key");
  }
  // The OpenSSL free functions accept null, so this one cleanup serves every outcome above.
  EVP_PKEY_free(k);
  X509_free(x);
  BIO_free(kb);
  BIO_free(cb);
  return err;
}

}  // namespace

// Shared by the accept coroutine and Close. The coroutine fulfils the promise as it leaves its
// loop, which tells Close that no further descriptor will be handed to the server.
struct GrpcServer::Acceptor {
  explicit Acceptor(const task::Executor& ex) : acceptor(ex) {}
  Local::acceptor acceptor;
  std::promise<void> ended;
};

GrpcServer::GrpcServer(const kivo::grpc::GrpcConfig& config, task::Executor ex)
    : config_(config),
      ex_(std::move(ex)),
      builder_(std::make_unique<grpc::ServerBuilder>()),
      unknown_methods_(std::make_unique<grpc::CallbackGenericService>()) {
  // The builder takes a raw pointer. The member is declared before server_ and is therefore
  // destroyed after it.
  builder_->RegisterCallbackGenericService(unknown_methods_.get());
  // Fixed windows: the stream window through gRPC's look-ahead, with the bandwidth probing that
  // would grow it switched off.
  builder_->AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindow);
  builder_->AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  // Stream listeners never share their port.
  builder_->AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
}

// The deadline is already reached, so calls still running are cancelled instead of waited out.
// This has to happen in the body: services_ is declared after server_ and would otherwise be
// destroyed while the server still points at its services.
GrpcServer::~GrpcServer() {
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
  }
  if (socket_) socket_->Remove();
}

void GrpcServer::RegisterService(std::shared_ptr<grpc::Service> service) {
  std::lock_guard lock(mu_);
  // A null builder_ means Start has used it up. A service that comes too late is dropped without
  // an error, as is a null one.
  if (!builder_ || !service) return;
  builder_->RegisterService(service.get());
  services_.push_back(std::move(service));
}

void GrpcServer::AddStopHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  stop_hooks_.push_back(std::move(hook));
}

Result<std::shared_ptr<GrpcServer>> NewGrpcServer(const kivo::grpc::GrpcConfig& config,
                                                  task::Executor ex) {
  auto s = std::make_shared<GrpcServer>(config, std::move(ex));
  // Port 0 selects the socket form: no certificate is generated and client_cert is not looked at.
  if (config.port() == 0) return s;

  auto now = std::chrono::system_clock::now();
  // 8760 hours are 365 days. Starting the validity a year back keeps the certificate acceptable to
  // a client whose clock runs behind.
  auto c = cert::Generate(nullptr, {cert::NotBefore(now - std::chrono::hours(8760)),
                                    cert::NotAfter(now + std::chrono::hours(8760))});
  if (!c) return Err(errors::Wrap("failed to generate certificate: {}", c.error()));
  auto [cert_pem, key_pem] = c->ToPEM();
  if (Error err = CheckKeyPair(cert_pem, key_pem)) {
    return Err(errors::Wrap("failed to load key pair: {}", err));
  }
  // Text without one readable certificate is refused here, before a port is added to the builder.
  if (CountCertificates(config.client_cert()) == 0) {
    return Err(errors::New("failed to parse CA certificate"));
  }
  // The handshake fails for a client that sends no certificate or one that does not chain to
  // pem_root_certs.
  grpc::SslServerCredentialsOptions opts(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  opts.pem_root_certs = config.client_cert();
  opts.pem_key_cert_pairs.push_back({key_pem, cert_pem});
  std::string addr = fmt::format("{}:{}", config.address(), config.port());
  // The port is written through this pointer only when the server is built, so the object must
  // stay where it is until then.
  s->builder_->AddListeningPort(addr, grpc::SslServerCredentials(opts), &s->port_);
  return s;
}

Error GrpcServer::Start() {
  std::lock_guard lock(mu_);
  // There is one attempt: started_ stays set after a failed start, because the builder may be gone
  // by then.
  if (started_ || closed_) return errors::New("grpc server already started");
  started_ = true;
  return config_.port() != 0 ? StartTls() : StartSocket();
}

Error GrpcServer::StartTls() {
  server_ = builder_->BuildAndStart();
  builder_.reset();
  // gRPC reports a failed bind by leaving the port at 0, so a server object alone does not prove
  // that it listens.
  if (!server_ || port_ == 0) {
    server_.reset();
    port_ = 0;
    return errors::Wrap("failed to listen: {}",
                        errors::New(fmt::format("listen tcp {}:{}: bind failed", config_.address(),
                                                config_.port())));
  }
  return {};
}

// Called with mu_ held. The server is started before the accept loop, since the loop needs it for
// the first connection.
Error GrpcServer::StartSocket() {
  auto file = SocketFile::Listen(config_.address(), config_.uid(), config_.gid());
  if (!file) return file.error();
  server_ = builder_->BuildAndStart();
  builder_.reset();
  if (!server_) {
    (*file)->Remove();
    return errors::New("failed to serve grpc");
  }
  socket_ = std::move(*file);
  auto acc = std::make_shared<Acceptor>(ex_);
  boost::system::error_code ec;
  // The acceptor now owns the listening descriptor; socket_ keeps what it needs to remove the
  // file.
  acc->acceptor.assign(Local(), socket_->TakeListener(), ec);
  if (ec) {
    server_->Shutdown(std::chrono::system_clock::now());
    server_.reset();
    socket_->Remove();
    socket_.reset();
    return errors::Wrap("failed to listen: {}", errors::New(ec.message()));
  }
  acceptor_ = acc;
  grpc::Server* server = server_.get();
  // The loop holds the acceptor; the server outlives it (Close waits for the loop to end).
  task::Spawn(
      ex_,
      [acc, server]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, sock] =
              co_await acc->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          // Closing the acceptor aborts a pending accept. The is_open check covers a close that
          // came just as an accept completed with another result.
          if (ec == asio::error::operation_aborted || !acc->acceptor.is_open()) break;
          // A client that gave up early or an interrupting signal spoils one accept, not the
          // listener.
          if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
          if (ec) {
            log::Error("failed to serve grpc", log::Err(errors::New(ec.message())));
            break;
          }
          // Detaches the descriptor from asio without closing it, so that gRPC can take it over.
          int fd = sock.release(ec);
          if (ec || fd < 0) continue;
          ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
          grpc::AddInsecureChannelFromFd(server, fd);
        }
        acc->ended.set_value();
      },
      "grpc accept");
  return {};
}

// Close waits for work on the executor, so it gets a thread of its own, and a caller on the core
// does not block. The captured shared_ptr keeps the server alive until Close is done; the server
// must therefore be owned by a shared_ptr.
Error GrpcServer::Stop() {
  std::thread([self = shared_from_this()] { self->Close(); }).detach();
  return {};
}

Error GrpcServer::Close() {
  std::vector<std::function<void()>> hooks;
  {
    // The lock covers only claiming the close, so hooks run unlocked and may call methods that
    // take mu_. A second caller returns at once, even while the first is still closing.
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    hooks.swap(stop_hooks_);
  }
  for (auto& h : hooks) h();
  if (auto acc = acceptor_) {
    auto ended = acc->ended.get_future();
    // The acceptor is used by the coroutine on this executor, so its close is posted there instead
    // of being called from this thread.
    asio::post(ex_, [acc] {
      boost::system::error_code ec;
      acc->acceptor.close(ec);
    });
    // The wait is bounded because an executor that has stopped running would never fulfil the
    // promise. It has its own deadline: with the one below, up to 5 + 5 = 10 seconds can pass
    // before calls are cancelled.
    if (ended.wait_for(kShutdownDeadline) != std::future_status::ready) {
      log::Warn("grpc accept loop still running after close");
    }
  }
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now() + kShutdownDeadline);
    server_->Wait();
  }
  if (socket_) socket_->Remove();
  return {};
}

}  // namespace quarl::grpcserver
