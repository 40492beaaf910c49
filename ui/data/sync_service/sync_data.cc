#include "ui/data/sync_service/sync_data.h"

#include "ui/common/utils.h"
#include "ui/data/ssh_server/server_credentials.h"
#include "ui/utils/encrypt.h"

namespace corvane::sync_service {

namespace {

bool Encrypts(const std::optional<std::string>& password) {
  return password.has_value() && !password->empty();
}

}  // namespace

Result<std::string> EncodeSyncData(const std::vector<kivo::SyncOperation>& batch,
                                   const std::optional<std::string>& password) {
  kivo::SyncOperations message;
  for (const kivo::SyncOperation& op : batch) *message.add_operations() = op;
  std::string bytes;
  if (!message.SerializeToString(&bytes)) {
    return quarl::Err(quarl::errors::New("The sync operations could not be encoded"));
  }
  if (Encrypts(password)) return utils::encryptToBase64(bytes, *password);
  return ssh_server::EncodeBase64(bytes);
}

Result<std::vector<kivo::SyncOperation>> DecodeSyncData(
    const std::string& text, const std::optional<std::string>& password) {
  Result<std::string> bytes = Encrypts(password) ? utils::decryptFromBase64(text, *password)
                                                 : common::decodeBase64(text);
  if (!bytes) return quarl::Err(bytes.error());
  kivo::SyncOperations message;
  if (!message.ParseFromString(*bytes)) {
    return quarl::Err(quarl::errors::New("The sync data is not a batch of sync operations"));
  }
  return std::vector<kivo::SyncOperation>(message.operations().begin(),
                                          message.operations().end());
}

runtime::Task<Result<std::string>> EncodeSyncData(runtime::BlockingPool& pool,
                                                  std::vector<kivo::SyncOperation> batch,
                                                  std::optional<std::string> password) {
  auto job = [batch = std::move(batch), password = std::move(password)] {
    return EncodeSyncData(batch, password);
  };
  co_return co_await pool.Run(std::move(job));
}

runtime::Task<Result<std::vector<kivo::SyncOperation>>> DecodeSyncData(
    runtime::BlockingPool& pool, std::string text, std::optional<std::string> password) {
  auto job = [text = std::move(text), password = std::move(password)] {
    return DecodeSyncData(text, password);
  };
  co_return co_await pool.Run(std::move(job));
}

}  // namespace corvane::sync_service
