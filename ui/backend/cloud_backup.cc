/*
 * Backs up the local database to the signed-in user's folder in the object storage, and restores
 * or deletes what is there. An upload runs as local copy, optional encryption, upload, then
 * removal of the other objects; a restore downloads to a temporary file, decrypts it if a password
 * is stored, and hands it to the local restore. The user's id is the folder name, and with no user
 * these operations succeed without doing anything. Temporary files live in work_dir under fixed
 * names, so two uploads or two restores must not overlap.
 */
#include "ui/backend/cloud_backup.h"

#include "ui/data/ssh_server/ssh_server_secure_storage.h"
#include "ui/utils/encrypt.h"

#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane::backend {

using utils::Level;

namespace {

Error CloudFail(std::string text) { return quarl::errors::New(std::move(text)); }

Result<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return quarl::Err(CloudFail("Cannot read the backup copy"));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Error WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  // Checked after close, because buffered bytes may fail to reach the disk only then. The one test
  // covers a failed open, write or close.
  if (!out) return CloudFail("Cannot write the downloaded backup");
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write);
  return {};
}

// The error_code overload does not throw, and a missing file is no error, so callers can remove
// files that may never have been made.
void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

// Builds the name from local time. The fraction has three digits when the microseconds are whole
// milliseconds and six otherwise: 123000 gives ".123.db" and 123456 gives ".123456.db".
std::string CloudObjectName(std::chrono::system_clock::time_point t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch());
  std::time_t secs = static_cast<std::time_t>(us.count() / 1000000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  const int64_t micro = us.count() % 1000000;
  if (micro % 1000 == 0) return fmt::format("{}.{:03}.db", buf, micro / 1000);
  return fmt::format("{}.{:06}.db", buf, micro);
}

CloudBackup::CloudBackup(runtime::Loop& loop, CloudBackupPorts ports)
    : loop_(loop), ports_(std::move(ports)) {
  // The object name and the log have defaults. The other ports are used without a check, so the
  // caller must set them and keep them alive.
  if (!ports_.object_name) {
    ports_.object_name = [] { return CloudObjectName(std::chrono::system_clock::now()); };
  }
  if (!ports_.log) ports_.log = sync_service::DefaultSyncLog();
}

void CloudBackup::Log(Level level, std::string message, std::string error) const {
  ports_.log(level, std::move(message), std::move(error));
}

// An empty string stands for "no user"; the public operations test for it before they build a path
// from it.
std::string CloudBackup::UserId() const {
  const auto& user = ports_.auth->State().user;
  return user ? user->id : std::string();
}

runtime::Task<std::optional<std::string>> CloudBackup::BackupPassword() {
  auto stored = co_await ports_.storage->read(std::string(ssh_server::kBackupPasswordKey));
  // A Result around an optional: the first test is for a failed read, the second for no stored
  // value, the third for an empty one. Callers treat nullopt as "no encryption".
  if (!stored || !*stored || (*stored)->empty()) co_return std::nullopt;
  co_return **stored;
}

runtime::Task<Result<std::optional<std::string>>> CloudBackup::uploadBackup() {
  const std::string user = UserId();
  if (user.empty()) co_return std::optional<std::string>();
  // saveLocalBackup vacuums into the cache's backup copy first; this is the copy it hands over.
  const std::string copy = ports_.work_dir + "/quarl_database_cloud_upload.db";
  // Errors are collected here instead of returned at once, so that each outcome passes the removal
  // of the temporary files below.
  Error failure;
  std::string name;
  std::string upload_path = copy;
  Result<void> saved = co_await ports_.backups->saveLocalBackup(copy);
  if (!saved) {
    failure = saved.error();
  } else {
    std::optional<std::string> password = co_await BackupPassword();
    if (password) {
      auto encrypted = co_await utils::encryptFile(*ports_.pool, copy, *password);
      if (!encrypted) {
        failure = encrypted.error();
      } else {
        upload_path = *encrypted;
        Log(Level::kInfo, "Database encrypted for backup");
      }
    } else {
      Log(Level::kWarning, "No backup password set, uploading unencrypted database");
    }
    if (!failure) {
      auto bytes = ReadAll(upload_path);
      if (!bytes) {
        failure = bytes.error();
      } else {
        name = ports_.object_name();
        failure = co_await ports_.client->uploadObject(std::string(kBackupBucket),
                                                       user + "/" + name, std::move(*bytes));
      }
    }
  }
  RemoveQuietly(copy);
  // Exists only if encryption ran; RemoveQuietly accepts its absence.
  RemoveQuietly(copy + ".encrypted");
  if (failure) {
    Log(Level::kError, "Failed to upload backup", failure.Message());
    co_return quarl::Err(failure);
  }
  // Started only after the upload succeeded, so a failed upload leaves the earlier backups alone.
  // It is not awaited: the caller gets the new name without waiting for the cleanup.
  runtime::Spawn(loop_, lifetime_.Ref(), RemoveOlder(user, name), "remove older backups");
  co_return std::optional<std::string>(name);
}

// Cleanup by best effort: a failed listing or removal is dropped, since the new backup is already
// stored. Listed names lack the folder, so `keep` is compared bare and "user/" is added for the
// removal.
runtime::Task<void> CloudBackup::RemoveOlder(std::string user, std::string keep) {
  auto names = co_await ports_.client->listObjects(std::string(kBackupBucket), user);
  if (!names) co_return;
  std::vector<std::string> paths;
  for (const std::string& n : *names) {
    if (n != keep) paths.push_back(user + "/" + n);
  }
  if (paths.empty()) co_return;
  Error ignored = co_await ports_.client->removeObjects(std::string(kBackupBucket), paths);
  (void)ignored;
}

runtime::Task<Result<std::optional<std::string>>> CloudBackup::getLatestBackup() {
  const std::string user = UserId();
  if (user.empty()) co_return std::optional<std::string>();
  auto names = co_await ports_.client->listObjects(std::string(kBackupBucket), user);
  if (!names) co_return quarl::Err(names.error());
  if (names->empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(names->front());
}

runtime::Task<Error> CloudBackup::restoreBackup() {
  const std::string user = UserId();
  if (user.empty()) co_return Error();
  auto latest = co_await getLatestBackup();
  if (!latest) co_return latest.error();
  // A missing user was ruled out above, so an empty optional here means that the folder holds no
  // backup, which a restore reports as an error.
  if (!*latest) co_return CloudFail(std::string(kNoBackupFound));
  auto bytes = co_await ports_.client->downloadObject(std::string(kBackupBucket),
                                                      user + "/" + **latest);
  if (!bytes) co_return bytes.error();
  const std::string temp = ports_.work_dir + "/quarl_database_restore";
  if (Error err = WriteAll(temp, *bytes)) co_return err;
  std::optional<std::string> password = co_await BackupPassword();
  if (password) {
    auto plain = co_await utils::decryptFile(*ports_.pool, temp, *password);
    if (!plain) {
      RemoveQuietly(temp);
      Log(Level::kError, "Failed to decrypt backup", plain.error().Message());
      // The caller gets a fixed text, while the underlying reason goes to the log.
      co_return CloudFail(std::string(kDecryptFailed));
    }
    Log(Level::kInfo, "Backup decrypted successfully");
  } else {
    Log(Level::kWarning, "No backup password set, assuming unencrypted backup");
  }
  // The local restore proves the file opens as one of our databases before anything changes.
  Result<void> restored = co_await ports_.backups->restoreFromLocalBackup(temp);
  // Removed before the result is checked, so the database copy does not stay on disk after a
  // failed restore either.
  RemoveQuietly(temp);
  if (!restored) co_return restored.error();
  co_return Error();
}

// Unlike RemoveOlder, this keeps none of the listed objects and reports failures to the caller. An
// empty folder counts as success and sends no removal.
runtime::Task<Error> CloudBackup::deleteBackup() {
  const std::string user = UserId();
  if (user.empty()) co_return Error();
  auto names = co_await ports_.client->listObjects(std::string(kBackupBucket), user);
  if (!names) co_return names.error();
  if (names->empty()) co_return Error();
  std::vector<std::string> paths;
  for (const std::string& n : *names) paths.push_back(user + "/" + n);
  co_return co_await ports_.client->removeObjects(std::string(kBackupBucket), std::move(paths));
}

}  // namespace corvane::backend
