/*
 * Reads and writes node rows through a gRPC service on the loopback address instead of opening the
 * database file. `NewDb` builds a TLS channel whose verifier accepts the service by pin or by
 * trusted roots, and attaches the secret to every call. Each call registers its context with the
 * shared state before it leaves and removes it when it ends, so closing can cancel whatever is in
 * flight and wait for it. Batched reads also carry a deadline, kept by a timer on a thread of its
 * own. Teardown must close first and stop that thread afterwards.
 */
#include "app/quarlsqlite/remote/remote_db.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/clock/timer.h"
#include "common/log/log.h"
#include "kivo/db/db.grpc.pb.h"
#include "kivo/db/db.pb.h"

namespace quarl::quarlsqlite {
namespace {

using Stub = kivo::db::DbService::Stub;

// The address the service is verified for when no pin is given.
constexpr const char* kServiceIp = "127.0.0.1";
// The metadata key that carries the secret.
constexpr const char* kSecretKey = "secret";

// What a failed call reports; RpcCode reads it back.
struct RpcStatus {
  // The numeric `grpc::StatusCode`.
  int code = 0;
};

// These names end up in error texts, so changing one changes what callers and logs see. A code
// outside the list reads as "Unknown".
const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

// NOT_FOUND with the message "no row" becomes "rpc error: code = NotFound desc = no row". The code
// also travels as a typed value, so `RpcCode` need not parse the text.
Error StatusError(const grpc::Status& s) {
  return errors::NewTyped(
      RpcStatus{static_cast<int>(s.error_code())},
      fmt::format("rpc error: code = {} desc = {}", CodeName(s.error_code()), s.error_message()));
}

// One shared error, built on first use, for every call refused after closing.
const Error& ErrClosed() {
  static const Error e = errors::New("database is closed");
  return e;
}

// Adds the secret to every call, and only over a channel with privacy and integrity.
class SecretPlugin final : public grpc::MetadataCredentialsPlugin {
 public:
  explicit SecretPlugin(std::string secret) : secret_(std::move(secret)) {}
  // `GetMetadata` only copies a string, so gRPC may call it directly without handing it to another
  // thread.
  bool IsBlocking() const override { return false; }
  const char* GetType() const override { return "kivo-db-secret"; }
  grpc::Status GetMetadata(grpc::string_ref, grpc::string_ref, const grpc::AuthContext&,
                           std::multimap<grpc::string, grpc::string>* metadata) override {
    metadata->emplace(kSecretKey, secret_);
    return grpc::Status::OK;
  }
  // gRPC may print its credentials; the secret is not part of that.
  grpc::string DebugString() override { return "kivo-db-secret: ***"; }

 private:
  const std::string secret_;
};

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Reads certificates in the order of the text, and stops at the first one that does not parse;
// those before it are kept. An empty result means there was nothing usable, which both callers
// refuse.
std::vector<X509Ptr> ReadChain(std::string_view pem) {
  std::vector<X509Ptr> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  while (bio) {
    X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!x) break;
    out.push_back(std::move(x));
  }
  // Reaching the end of the text also leaves an error in OpenSSL's queue for this thread; left
  // there, it could be mistaken for a failure of a later call.
  ERR_clear_error();
  return out;
}

// The service's chain (leaf first) verifies against the default certificate store, for the
// address 127.0.0.1 and server authentication.
Error VerifyByRoots(std::string_view chain_pem) {
  std::vector<X509Ptr> chain = ReadChain(chain_pem);
  if (chain.empty()) return errors::New("the service sent no certificate");
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
    ERR_clear_error();
    return errors::New("failed to load the trusted roots");
  }
  struct StackFree {
    // Frees the stack alone, not its certificates: `chain` owns them.
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
  };
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  // Starts at 1 because the leaf is passed separately. The others only help to build a path to a
  // trusted root and are not trusted themselves.
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted.get(), chain[i].get());
  // Declared last so that it is destroyed first: the context refers to the store, the stack and
  // the certificates.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      &X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), chain[0].get(), untrusted.get()) != 1) {
    ERR_clear_error();
    return errors::New("failed to set up certificate verification");
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  // Adds the address to the check, so a certificate with a good chain but issued for another host
  // is refused too.
  X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(ctx.get()), kServiceIp);
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  // Read before the context goes away; it supplies the reason in the message below.
  const int code = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  if (ok) return {};
  return errors::New(fmt::format("the service's certificate does not verify for {}: {}", kServiceIp,
                                 X509_verify_cert_error_string(code)));
}

// Compares the SHA-256 of the leaf's encoded form with `pin`, which holds raw bytes and not hex
// text. Issuer, dates and address play no part, so a self-signed certificate is accepted when its
// hash matches.
Error VerifyPin(std::string_view leaf_pem, const std::string& pin) {
  std::vector<X509Ptr> chain = ReadChain(leaf_pem);
  if (chain.empty()) return errors::New("the service sent no certificate");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The length check also protects the comparison below, which reads `len` bytes from both sides.
  if (X509_digest(chain[0].get(), EVP_sha256(), md, &len) != 1 || len != pin.size()) {
    ERR_clear_error();
    return errors::New("failed to hash the service's certificate");
  }
  if (CRYPTO_memcmp(md, pin.data(), len) != 0) {
    return errors::New("the service's certificate does not match the pin");
  }
  return {};
}

// Decides in the handshake whether the service is the one configured; a refusal ends the
// connection before any call is sent on it.
class ServiceVerifier final : public grpc::experimental::ExternalCertificateVerifier {
 public:
  explicit ServiceVerifier(std::string pin) : pin_(std::move(pin)) {}

  // Called by gRPC during the handshake. The answer goes into `sync_status` and the callback stays
  // unused, because returning true means the decision is already made.
  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
              std::function<void(grpc::Status)>, grpc::Status* sync_status) override {
    const grpc::string_ref leaf = request->peer_cert();
    grpc::string_ref chain = request->peer_cert_full_chain();
    // Falls back to the leaf alone when no full chain is given, so a certificate issued directly
    // by a trusted root can still verify.
    if (chain.empty()) chain = leaf;
    // An empty pin selects the trusted roots; otherwise only the pin counts, and one check is not
    // tried after the other fails.
    Error err = pin_.empty() ? VerifyByRoots(std::string_view(chain.data(), chain.size()))
                             : VerifyPin(std::string_view(leaf.data(), leaf.size()), pin_);
    if (err) {
      log::Error("database service refused", log::Err(err));
      *sync_status = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, err.Message());
    } else {
      *sync_status = grpc::Status::OK;
    }
    return true;  // decided at once
  }
  // Nothing to cancel, since no check is ever left pending.
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

 private:
  const std::string pin_;
};

// A call with a deadline, shared with its timer.
struct Call {
  grpc::ClientContext ctx;
  // Guards both flags, and is held across the cancel so that expiry and completion cannot overlap.
  std::mutex mu;
  // Set once the call has returned; from then on the timer leaves it alone.
  bool done = false;
  // Set by the timer just before it cancels, which tells a deadline from a cancel by `Close`.
  bool expired = false;
};

}  // namespace

// Everything the calls, the timer thread and the warm-up thread share. `mu` guards `closed`,
// `calls` and the stub and channel once the object is in use; the threads hold plain pointers to
// it, so both must be joined before it is destroyed.
struct Db::State {
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<Stub> stub;

  // Runs the deadline timers of GetBatchedHandlers.
  boost::asio::io_context timers;
  // Keeps the timer thread's `run` from returning while no timer is pending.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      timers.get_executor()};
  std::thread timer_thread;
  std::thread warm_up;

  std::mutex mu;
  std::condition_variable idle;
  bool closed = false;
  // Contexts of the calls in flight, not owned. Each must stay alive until `End` has removed it,
  // because `Close` cancels through these pointers.
  std::unordered_set<grpc::ClientContext*> calls;

  // The stub for a new call registered under `ctx`, or null once closed.
  std::shared_ptr<Stub> Begin(grpc::ClientContext* ctx) {
    std::lock_guard lock(mu);
    if (closed) return nullptr;
    calls.insert(ctx);
    return stub;
  }
  void End(grpc::ClientContext* ctx) {
    std::lock_guard lock(mu);
    calls.erase(ctx);
    // Wakes `Close`, which waits for the last call to leave.
    if (calls.empty()) idle.notify_all();
  }

  // A unary call that blocks until it ends.
  template <class Req, class Resp>
  Error Invoke(grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
               const Req& req, Resp* resp) {
    grpc::ClientContext ctx;
    std::shared_ptr<Stub> s = Begin(&ctx);
    if (!s) return ErrClosed();
    grpc::Status status = ((*s).*method)(&ctx, req, resp);
    // Must come before `ctx` goes out of scope, and runs whether or not the call succeeded.
    End(&ctx);
    return status.ok() ? Error() : StatusError(status);
  }

  // A thread of its own, since the call may wait without end; Close cancels and joins it.
  void StartWarmUp() {
    warm_up = std::thread([this] {
      grpc::ClientContext ctx;
      std::shared_ptr<Stub> s = Begin(&ctx);
      // Already closed before the thread got here: there is nothing to undo, as nothing was
      // registered.
      if (!s) return;
      kivo::db::GetHandlerRequest req;
      req.set_id(1);
      kivo::db::DbOutboundHandler resp;
      // Its outcome is of no interest: the point is a connection made at once.
      (void)s->GetHandler(&ctx, req, &resp);
      End(&ctx);
    });
  }

  // Refuses new calls, cancels those in flight and returns once they have ended. A later call
  // finds `closed` set and does nothing.
  Error Close() {
    std::unique_lock lock(mu);
    if (closed) return {};
    closed = true;
    // The contexts cannot vanish during this loop, since `End` needs the lock held here.
    // Cancelling only asks a call to stop, hence the wait below, which releases the lock so that
    // `End` can run.
    for (grpc::ClientContext* c : calls) c->TryCancel();
    idle.wait(lock, [this] { return calls.empty(); });
    stub.reset();
    channel.reset();
    // Released before the join: the warm-up thread may not have reached `Begin` yet, and it needs
    // this lock to find out that the store is closed.
    lock.unlock();
    if (warm_up.joinable()) warm_up.join();
    return {};
  }
};

// Gives the gRPC code of a failed call, or nothing for errors made on this side, such as a closed
// store or an argument out of range.
std::optional<int> RpcCode(const Error& err) {
  const RpcStatus* s = errors::As<RpcStatus>(err);
  if (s == nullptr) return std::nullopt;
  return s->code;
}

// `CountryCode`, `Sni` and `ServerIp` are not filled in here and stay empty.
OutboundHandler ToOutboundHandler(const kivo::db::DbOutboundHandler& row) {
  OutboundHandler h;
  h.ID = row.id();
  h.Ok = row.ok();
  h.Speed = row.speed();
  h.SpeedTestTime = row.speed_test_time();
  h.Ping = row.ping();
  h.PingTestTime = row.ping_test_time();
  h.Support6 = row.support6();
  h.Support6TestTime = row.support6_test_time();
  h.Config = row.config();
  h.Selected = row.selected();
  // On the wire 0 stands for no subscription; it must become an empty optional, not a subscription
  // with id 0.
  if (row.sub_id() != 0) h.SubId = row.sub_id();
  return h;
}

namespace {
std::vector<OutboundHandler> Rows(const kivo::db::DbHandlers& list) {
  std::vector<OutboundHandler> out;
  out.reserve(list.handlers_size());
  for (const auto& r : list.handlers()) out.push_back(ToOutboundHandler(r));
  return out;
}
}  // namespace

Db::Db(std::shared_ptr<State> state) : s_(std::move(state)) {}

// The order matters. `Close` comes first, while the timer thread still runs, because a batched
// read in flight depends on that thread to arm its deadline. Only then is the loop stopped and the
// thread joined, before the state it uses can be released.
Db::~Db() {
  s_->Close();
  s_->work.reset();
  s_->timers.stop();
  if (s_->timer_thread.joinable()) s_->timer_thread.join();
}

// Every failure gives no row, so a caller cannot tell an unknown id from an unreachable service;
// the log entry holds the reason.
std::optional<OutboundHandler> Db::GetHandler(int64_t id) {
  kivo::db::GetHandlerRequest req;
  req.set_id(id);
  kivo::db::DbOutboundHandler resp;
  if (Error err = s_->Invoke(&Stub::GetHandler, req, &resp)) {
    log::Error("GetHandler", log::Err(err), log::F("id", id));
    return std::nullopt;
  }
  return ToOutboundHandler(resp);
}

// Has no deadline of its own: it blocks until the service answers, the call fails or `Close`
// cancels it.
Result<std::vector<OutboundHandler>> Db::GetAllHandlers() {
  kivo::db::DbHandlers resp;
  if (Error err = s_->Invoke(&Stub::GetAllHandlers, kivo::db::GetAllHandlersRequest(), &resp)) {
    return Err(std::move(err));
  }
  return Rows(resp);
}

Result<std::vector<OutboundHandler>> Db::GetHandlersByGroup(const std::string& group) {
  kivo::db::GetHandlersByGroupRequest req;
  req.set_group(group);
  kivo::db::DbHandlers resp;
  if (Error err = s_->Invoke(&Stub::GetHandlersByGroup, req, &resp)) return Err(std::move(err));
  return Rows(resp);
}

// Like `Invoke`, but with a deadline: begin the call, arm the timer, make the call, mark it done,
// disarm the timer, end the call. If both the timer and `Close` can cancel it, the flags in `Call`
// decide which error is reported.
Result<std::vector<OutboundHandler>> Db::GetBatchedHandlers(int64_t size, int64_t offset) {
  constexpr int64_t kMax = std::numeric_limits<uint32_t>::max();
  // The request holds unsigned 32-bit numbers, so a size of -1 would otherwise be sent as
  // 4294967295.
  if (size < 0 || size > kMax || offset < 0 || offset > kMax) {
    return Err(errors::New(fmt::format("batch size {} or offset {} out of range", size, offset)));
  }
  log::Debug("GetBatchedHandlers", log::F("batchSize", size), log::F("offset", offset));

  // On the heap rather than the stack, because the timer's handler can still be running on its own
  // thread when this method returns.
  auto call = std::make_shared<Call>();
  std::shared_ptr<Stub> stub = s_->Begin(&call->ctx);
  if (!stub) return Err(ErrClosed());
  kivo::db::GetBatchedHandlersRequest req;
  req.set_batch_size(static_cast<uint32_t>(size));
  req.set_offset(static_cast<uint32_t>(offset));
  kivo::db::DbHandlers resp;

  // The deadline is a timer on the core's clock, armed before the call leaves. Only the timer
  // thread touches the timer; at expiry it cancels the call unless the call is over.
  auto timer_cell = std::make_shared<std::weak_ptr<clock::Timer>>();
  std::promise<void> armed;
  // Captures `armed` by reference, which holds because this method waits for it before going on.
  auto arm = [s = s_.get(), call, timer_cell, &armed] {
    auto timer = std::make_shared<clock::Timer>(s->timers, kBatchedHandlersDeadline);
    *timer_cell = timer;
    std::weak_ptr<Call> weak = call;
    // The handler owns the timer, which keeps it alive until it fires or is cancelled. A cancelled
    // wait arrives with `ec` set and does nothing.
    timer->async_wait([timer, weak](boost::system::error_code ec) {
      auto c = weak.lock();
      if (ec || !c) return;
      std::lock_guard lock(c->mu);
      // The call may have finished while the timer was firing; cancelling it then would report a
      // deadline that did not matter.
      if (c->done) return;
      c->expired = true;
      c->ctx.TryCancel();
    });
    armed.set_value();
  };
  boost::asio::post(s_->timers, std::move(arm));
  // Without this wait a disarm could run before the timer exists, and the call could leave with no
  // deadline in force.
  armed.get_future().wait();

  grpc::Status status = stub->GetBatchedHandlers(&call->ctx, req, &resp);
  bool expired = false;
  {
    std::lock_guard lock(call->mu);
    call->done = true;
    expired = call->expired;
  }
  auto disarm = [timer_cell] {
    if (auto t = timer_cell->lock()) t->cancel();
  };
  // Posted before `End`: once the call is no longer registered, `Close` may finish and the
  // destructor may take the timer loop away.
  boost::asio::post(s_->timers, std::move(disarm));
  s_->End(&call->ctx);

  // Checked before the status, since the timer's cancel makes the call itself report a plain
  // cancellation. An expiry that slips in just after the answer also counts as a deadline.
  if (expired) {
    return Err(StatusError(
        grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded")));
  }
  if (!status.ok()) return Err(StatusError(status));
  return Rows(resp);
}

// Builds one request from all the values, so a value of the wrong type returns before anything is
// sent and no column is changed. A key without a setter here is left out of the request.
Error Db::UpdateHandler(int64_t id, const ColumnValues& values) {
  kivo::db::UpdateHandlerRequest req;
  req.set_id(id);
  using Setter = void (kivo::db::UpdateHandlerRequest::*)(int32_t);
  // Maps a column name to the request's setter; `speed` is handled apart because it is the one
  // column that takes a double.
  static const std::map<std::string, Setter, std::less<>> kIntegers = {
      {"ok", &kivo::db::UpdateHandlerRequest::set_ok},
      {"ping", &kivo::db::UpdateHandlerRequest::set_ping},
      {"support6", &kivo::db::UpdateHandlerRequest::set_support6},
      {"speed_test_time", &kivo::db::UpdateHandlerRequest::set_speed_test_time},
      {"ping_test_time", &kivo::db::UpdateHandlerRequest::set_ping_test_time},
      {"support6_test_time", &kivo::db::UpdateHandlerRequest::set_support6_test_time},
  };
  for (const auto& [key, value] : values) {
    if (key == "speed") {
      const double* d = std::get_if<double>(&value);
      if (d == nullptr) return errors::New("speed must be a double");
      req.set_speed(static_cast<float>(*d));
      continue;
    }
    auto it = kIntegers.find(key);
    if (it == kIntegers.end()) continue;
    const int64_t* n = std::get_if<int64_t>(&value);
    if (n == nullptr) return errors::New(fmt::format("{} must be an integer", key));
    (req.*(it->second))(static_cast<int32_t>(*n));
  }
  kivo::db::Receipt resp;
  return s_->Invoke(&Stub::UpdateHandler, req, &resp);
}

// Only the domain goes into the request; the set's name is not sent.
Error Db::AddGeoDomain(const std::string& domain, const std::string&) {
  kivo::db::AddGeoDomainRequest req;
  req.set_domain(domain);
  kivo::db::Receipt resp;
  return s_->Invoke(&Stub::AddGeoDomain, req, &resp);
}

Error Db::Close() { return s_->Close(); }

// Succeeds even when the service is not running: creating a channel does not wait for a
// connection, so an unreachable or refused service shows up in the calls. `pin_sha256` is either
// empty or exactly `kServicePinSize` raw bytes.
Result<std::shared_ptr<Db>> NewDb(std::string secret, uint16_t port, std::string pin_sha256) {
  if (!pin_sha256.empty() && pin_sha256.size() != kServicePinSize) {
    return Err(errors::New(fmt::format("the service certificate pin has {} bytes, not {}",
                                       pin_sha256.size(), kServicePinSize)));
  }
  grpc::experimental::TlsChannelCredentialsOptions options;
  // The verifier below decides: the trusted roots for 127.0.0.1, or the pin.
  options.set_verify_server_certs(false);
  options.set_check_call_host(false);
  options.set_certificate_verifier(
      grpc::experimental::ExternalCertificateVerifier::Create<ServiceVerifier>(
          std::move(pin_sha256)));
  std::shared_ptr<grpc::ChannelCredentials> tls = grpc::experimental::TlsCredentials(options);
  std::shared_ptr<grpc::CallCredentials> per_call =
      grpc::experimental::MetadataCredentialsFromPlugin(
          std::make_unique<SecretPlugin>(std::move(secret)), GRPC_PRIVACY_AND_INTEGRITY);
  if (!tls || !per_call) return Err(errors::New("failed to make the database service credentials"));
  // Ties the secret to the channel, so no call site has to add it.
  std::shared_ptr<grpc::ChannelCredentials> creds =
      grpc::CompositeChannelCredentials(tls, per_call);
  if (!creds) return Err(errors::New("failed to make the database service credentials"));

  auto state = std::make_shared<Db::State>();
  state->channel = grpc::CreateChannel(fmt::format("{}:{}", kServiceIp, port), creds);
  if (!state->channel) return Err(errors::New("failed to make the database service channel"));
  state->stub = kivo::db::DbService::NewStub(state->channel);
  // The thread holds a plain pointer; the destructor of `Db` joins it before giving up the state.
  state->timer_thread = std::thread([s = state.get()] { s->timers.run(); });
  // Made before the warm-up starts, so from here on the destructor closes the state and joins its
  // threads.
  std::shared_ptr<Db> db(new Db(state));
  state->StartWarmUp();
  return db;
}

}  // namespace quarl::quarlsqlite
