#pragma once

// The desktop's secure storage: named text values kept per user apart from the application's
// files (SSH credentials, shared keys, the backup and sync passwords). Database rows and
// preferences name an entry by its key and never hold the secret.
//
// `SecureStorage` is the port the screens and services use; every call is a task resumed on the
// loop. `PlatformSecureStorage` serves it from a thread of its own, in the order the calls were
// given, so a write followed by a read of the same key reads what was written. Its first job
// chooses where the values live:
//
// - the Secret Service (libsecret), when a session bus is there and a probe entry can be stored
//   and cleared on it;
// - otherwise a JSON file of mode 0600 in the configuration folder ("secure_storage.json"), with
//   a warning in the log. The file is replaced whole on every write (written beside it, flushed,
//   renamed), opened without following a symbolic link, and an existing file that others could
//   read is narrowed to its owner. A file that is not a JSON object of texts fails every call
//   rather than being overwritten, so secrets are never lost to a damaged file.
//
// Nothing here logs a value.

#include "common/errors/errors.h"
#include "ui/runtime/jobs.h"
#include "ui/runtime/task.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace corvane::ssh_server {

using quarl::Error;
using quarl::Result;

class SecureStorage {
 public:
  virtual ~SecureStorage() = default;
  // The value under `key`, or none when there is no entry.
  virtual runtime::Task<Result<std::optional<std::string>>> read(std::string key) = 0;
  // Replaces any value under `key`.
  virtual runtime::Task<Error> write(std::string key, std::string value) = 0;
  // Removing an absent key succeeds.
  virtual runtime::Task<Error> remove(std::string key) = 0;
};

// Where the values live, called on the storage's own thread (blocking).
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  virtual Result<std::optional<std::string>> Read(const std::string& key) = 0;
  virtual Error Write(const std::string& key, const std::string& value) = 0;
  virtual Error Delete(const std::string& key) = 0;
  // "secret service" or the file's path, for the start-up line.
  virtual std::string Describe() const = 0;
};

inline constexpr const char* kSecureFileName = "secure_storage.json";

// The 0600 file of the fallback.
class FileSecretBackend final : public SecretBackend {
 public:
  explicit FileSecretBackend(std::string path) : path_(std::move(path)) {}
  Result<std::optional<std::string>> Read(const std::string& key) override;
  Error Write(const std::string& key, const std::string& value) override;
  Error Delete(const std::string& key) override;
  std::string Describe() const override { return path_; }

 private:
  std::string path_;
};

// The Secret Service; none when no usable one answers (the reason in `why`).
std::unique_ptr<SecretBackend> OpenSecretServiceBackend(std::string* why);

// The user's configuration folder for Kivo: $XDG_CONFIG_HOME/kivo, else ~/.config/kivo.
std::string DefaultSecureStorageDir();

// The Secret Service when usable, else the file in `config_dir`, logging a warning.
std::unique_ptr<SecretBackend> OpenPlatformBackend(const std::string& config_dir);

class PlatformSecureStorage final : public SecureStorage {
 public:
  using Opener = std::function<std::unique_ptr<SecretBackend>()>;
  // `open` runs once, on the storage's thread, before the first call is served.
  explicit PlatformSecureStorage(Opener open);
  // The Secret Service or the file in `config_dir`.
  explicit PlatformSecureStorage(const std::string& config_dir);
  ~PlatformSecureStorage() override;

  runtime::Task<Result<std::optional<std::string>>> read(std::string key) override;
  runtime::Task<Error> write(std::string key, std::string value) override;
  runtime::Task<Error> remove(std::string key) override;

 private:
  struct Shared {
    Opener open;
    std::unique_ptr<SecretBackend> backend;  // the storage's thread only
    SecretBackend* Get();
  };
  std::shared_ptr<Shared> shared_;
  runtime::JobThread thread_;  // last: joined first
};

// Values in memory, answered at once; for tests and for ports that keep nothing.
class MemorySecureStorage final : public SecureStorage {
 public:
  runtime::Task<Result<std::optional<std::string>>> read(std::string key) override;
  runtime::Task<Error> write(std::string key, std::string value) override;
  runtime::Task<Error> remove(std::string key) override;

  std::map<std::string, std::string> values;
  // When set, every call fails with it.
  Error fail;
  int calls = 0;
};

}  // namespace corvane::ssh_server
