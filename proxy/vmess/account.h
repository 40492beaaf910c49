#pragma once

// A VMess user as the client keeps it: one per node, read-only once made, shared by every
// connection of the node.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/errors/errors.h"
#include "common/protocol/headers.h"
#include "common/protocol/id.h"
#include "i/user.h"

namespace quarl::vmess {

class MemoryAccount final : public protocol::Account {
 public:
  MemoryAccount(std::shared_ptr<const i::User> user, protocol::ID id,
                std::vector<protocol::ID> alter_ids, protocol::SecurityType security)
      : user_(std::move(user)),
        id_(std::move(id)),
        alter_ids_(std::move(alter_ids)),
        security_(security) {}

  // May be null (an account announced by a server has no user).
  const std::shared_ptr<const i::User>& User() const noexcept { return user_; }
  const protocol::ID& ID() const noexcept { return id_; }
  const std::vector<protocol::ID>& AlterIDs() const noexcept { return alter_ids_; }
  // Never UNKNOWN or AUTO: those are resolved when the account is made.
  protocol::SecurityType Security() const noexcept { return security_; }
  // Accounts made by this client never ask for the authenticated length.
  bool AuthenticatedLengthExperiment() const noexcept { return false; }
  bool NoTerminationSignal() const noexcept { return false; }

  // The primary id without alternative ids, else one of those picked at random.
  const protocol::ID& AnyValidID() const;
  // Same primary UUID.
  bool Equals(const protocol::Account& other) const override;

 private:
  std::shared_ptr<const i::User> user_;
  protocol::ID id_;
  std::vector<protocol::ID> alter_ids_;
  protocol::SecurityType security_;
};

// The account of `user`, whose secret is the UUID text (a text that is no UUID names one by its
// hash). UNKNOWN and AUTO become AES128_GCM on a processor with hardware AES-GCM, else
// CHACHA20_POLY1305. The two experiment flags are accepted and ignored: accounts made here keep
// both off.
Result<std::shared_ptr<const MemoryAccount>> NewMemoryAccount(std::shared_ptr<const i::User> user,
                                                              uint16_t alter_id,
                                                              protocol::SecurityType security,
                                                              bool authenticated_length = false,
                                                              bool no_termination_signal = false);

// The account of a bare UUID (a server's announced account), with its security as given.
std::shared_ptr<const MemoryAccount> NewAccountOfID(const uuid::UUID& id, uint16_t alter_id,
                                                    protocol::SecurityType security);

}  // namespace quarl::vmess
