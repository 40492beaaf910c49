#pragma once

// The handler store reached through the database service `kivo.db.DbService` on 127.0.0.1, for a
// core that is given a port and a secret in place of the database file. It offers what the file
// store offers the selectors, the control service and the fallback monitor.
//
//   auto db = quarlsqlite::NewDb(secret, port, pin);   // pin: empty, or a SHA-256
//   auto rows = (*db)->GetBatchedHandlers(100, 0);
//
// Every call carries the metadata entry "secret" and is made only over TLS to a service this
// client has verified: its certificate chains to the trusted roots of this host (the default
// certificate store, SSL_CERT_FILE included) for the IP address 127.0.0.1, or, when a pin is
// given, its SHA-256 equals the pin. A service that fails the check is refused in the handshake,
// before any call, so the secret never reaches whatever else holds the port. The secret is never
// logged.
//
// Threads: every operation blocks until the service answers (callers on the I/O threads run them
// on the blocking pool) and may run on many threads at once over the one channel. A call to a
// service that does not answer waits without end, except `GetBatchedHandlers`, which gives up after
// `kBatchedHandlersDeadline` on the core's clock. `Close` releases the channel; later calls fail.
//
// Errors: a failed call is "rpc error: code = <code> desc = <message>" (`RpcCode` finds the
// code), unwrapped, except where an operation says otherwise.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/quarlsqlite/records.h"
#include "app/quarlsqlite/stores.h"
#include "common/errors/errors.h"
#include "common/lifecycle.h"

namespace kivo::db {
class DbOutboundHandler;
}  // namespace kivo::db

namespace quarl::quarlsqlite {

// How long one page of rows may take.
inline constexpr std::chrono::seconds kBatchedHandlersDeadline{10};
// The size of a certificate pin: a SHA-256.
inline constexpr size_t kServicePinSize = 32;

// The gRPC status code (grpc::StatusCode's value) of a failed call, or none for another error.
std::optional<int> RpcCode(const Error& err);

// A row as the service sends it: `sub_id` 0 is no subscription; `tag` is not read, and the
// display columns (`CountryCode`, `Sni`, `ServerIp`) stay empty.
OutboundHandler ToOutboundHandler(const kivo::db::DbOutboundHandler& row);

class Db final : public HandlerStore, public GeoDomainStore, public common::Closable {
 public:
  ~Db() override;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Logs a failure, a missing row included, at ERROR ("GetHandler", with the id) and gives none.
  std::optional<OutboundHandler> GetHandler(int64_t id) override;
  Result<std::vector<OutboundHandler>> GetAllHandlers() override;
  Result<std::vector<OutboundHandler>> GetHandlersByGroup(const std::string& group) override;
  // Gives up after kBatchedHandlersDeadline with code DEADLINE_EXCEEDED. `size` and `offset` are
  // sent as 32-bit unsigned numbers; values outside that range are refused without a call.
  Result<std::vector<OutboundHandler>> GetBatchedHandlers(int64_t size, int64_t offset) override;
  // Sends the keys "ok", "ping", "support6" (integers), "speed" (a double) and the three
  // "*_test_time" keys (integers), each narrowed to the 32-bit field of the same name; other keys
  // are dropped. A value of the other type for a known key is refused without a call.
  Error UpdateHandler(int64_t id, const ColumnValues& values) override;
  // The service chooses the domain set: only the domain is sent.
  Error AddGeoDomain(const std::string& domain, const std::string& domain_set_name) override;
  // Releases the channel and cancels the warm-up call. Later calls fail with "database is
  // closed".
  Error Close() override;

  struct State;

 private:
  friend Result<std::shared_ptr<Db>> NewDb(std::string secret, uint16_t port,
                                           std::string pin_sha256);
  explicit Db(std::shared_ptr<State> state);
  std::shared_ptr<State> s_;
};

// A store on the service at 127.0.0.1:`port`. `pin_sha256` is empty (verify by the trusted roots)
// or the 32-byte SHA-256 of the service's DER certificate. Making the channel does not connect;
// one warm-up call (GetHandler of id 1, its outcome dropped) starts the connection at once. Fails
// when the pin is not 32 bytes or the channel cannot be made.
Result<std::shared_ptr<Db>> NewDb(std::string secret, uint16_t port, std::string pin_sha256);

}  // namespace quarl::quarlsqlite
