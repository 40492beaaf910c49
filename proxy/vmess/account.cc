#include "proxy/vmess/account.h"

#include "common/rand/rand.h"

namespace quarl::vmess {

const protocol::ID& MemoryAccount::AnyValidID() const {
  if (alter_ids_.empty()) return id_;
  return alter_ids_[size_t(rand::Intn(int64_t(alter_ids_.size())))];
}

bool MemoryAccount::Equals(const protocol::Account& other) const {
  const auto* o = dynamic_cast<const MemoryAccount*>(&other);
  return o != nullptr && o->id_.Equals(id_);
}

Result<std::shared_ptr<const MemoryAccount>> NewMemoryAccount(std::shared_ptr<const i::User> user,
                                                              uint16_t alter_id,
                                                              protocol::SecurityType security, bool,
                                                              bool) {
  if (!user) return Err(errors::New("vmess: account without user"));
  protocol::ID id = protocol::NewID(uuid::StringToUUID(user->Secret()));
  auto alter = protocol::NewAlterIDs(id, alter_id);
  return std::make_shared<const MemoryAccount>(std::move(user), std::move(id), std::move(alter),
                                               protocol::GetSecurityType(security));
}

std::shared_ptr<const MemoryAccount> NewAccountOfID(const uuid::UUID& u, uint16_t alter_id,
                                                    protocol::SecurityType security) {
  protocol::ID id = protocol::NewID(u);
  auto alter = protocol::NewAlterIDs(id, alter_id);
  return std::make_shared<const MemoryAccount>(nullptr, std::move(id), std::move(alter),
                                               protocol::GetSecurityType(security));
}

}  // namespace quarl::vmess
