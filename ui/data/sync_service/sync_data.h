#pragma once

// The "data" text of one uploaded batch and its reading on the receiving device:
//
//   operations -> SyncOperations (binary) -> [encrypted with the sync password] -> Base64
//
// Devices that sync with each other must hold the same sync password, or all none. A batch read
// with another password fails (nearly always at the padding check, else at the parse), and so
// does one encrypted on one side only. The key chain of the encryption costs milliseconds, so
// the loop's forms run on the blocking pool.

#include "common/errors/errors.h"
#include "kivo/sync/sync.pb.h"
#include "ui/runtime/jobs.h"
#include "ui/runtime/task.h"

#include <optional>
#include <string>
#include <vector>

namespace corvane::sync_service {

using quarl::Error;
using quarl::Result;

// Blocking: the text of `batch` under `password` (none or empty: not encrypted).
Result<std::string> EncodeSyncData(const std::vector<kivo::SyncOperation>& batch,
                                   const std::optional<std::string>& password);
// Blocking: the operations of a fetched text, read with this device's `password`.
Result<std::vector<kivo::SyncOperation>> DecodeSyncData(const std::string& text,
                                                        const std::optional<std::string>& password);

runtime::Task<Result<std::string>> EncodeSyncData(runtime::BlockingPool& pool,
                                                  std::vector<kivo::SyncOperation> batch,
                                                  std::optional<std::string> password);
runtime::Task<Result<std::vector<kivo::SyncOperation>>> DecodeSyncData(
    runtime::BlockingPool& pool, std::string text, std::optional<std::string> password);

}  // namespace corvane::sync_service
