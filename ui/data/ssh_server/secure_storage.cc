#include "ui/data/ssh_server/secure_storage.h"

#include "ui/utils/log.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>

namespace corvane::ssh_server {
namespace {

using Values = std::map<std::string, std::string>;

Error SysError(const std::string& what, const std::string& path, int err) {
  return quarl::errors::New(what + " " + path + ": " + std::strerror(err));
}

// The file's entries; an absent file has none. A file that is not an object of texts is an error,
// so that a write never replaces secrets it could not read.
Result<Values> LoadValues(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return Values{};
    return quarl::Err(SysError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) {
    // Narrowed, never widened: whatever the owner's bits are stay.
    (void)::fchmod(fd, st.st_mode & 0700);
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return quarl::Err(SysError("read", path, err));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  if (text.empty()) return Values{};
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) {
    return quarl::Err(quarl::errors::New("secure storage file " + path + " is damaged"));
  }
  Values out;
  for (auto& [k, v] : json.items()) {
    if (!v.is_string()) {
      return quarl::Err(quarl::errors::New("secure storage file " + path + " is damaged"));
    }
    out.emplace(k, v.get<std::string>());
  }
  return out;
}

Error StoreValues(const std::string& path, const Values& values) {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [k, v] : values) json[k] = v;
  const std::string text = json.dump();
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SysError("create", tmp, errno);
  // The umask cannot widen 0600, but an inherited default ACL could: say it once more.
  (void)::fchmod(fd, 0600);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return SysError("write", tmp, err);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return SysError("sync", tmp, err);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return SysError("rename", tmp, err);
  }
  return {};
}

const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "app.kivo.corvane.SecureStorage",
      SECRET_SCHEMA_NONE,
      {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

Error TakeGError(GError* error) {
  std::string text = error && error->message ? error->message : "secret service failed";
  if (error) g_error_free(error);
  return quarl::errors::New(text);
}

class SecretServiceBackend final : public SecretBackend {
 public:
  Result<std::optional<std::string>> Read(const std::string& key) override {
    GError* error = nullptr;
    gchar* value =
        secret_password_lookup_sync(Schema(), nullptr, &error, "key", key.c_str(), nullptr);
    if (error) return quarl::Err(TakeGError(error));
    if (!value) return std::optional<std::string>();
    std::optional<std::string> out(value);
    secret_password_free(value);
    return out;
  }
  Error Write(const std::string& key, const std::string& value) override {
    GError* error = nullptr;
    const std::string label = "Kivo " + key;
    gboolean ok =
        secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   value.c_str(), nullptr, &error, "key", key.c_str(), nullptr);
    if (!ok || error) return TakeGError(error);
    return {};
  }
  Error Delete(const std::string& key) override {
    GError* error = nullptr;
    secret_password_clear_sync(Schema(), nullptr, &error, "key", key.c_str(), nullptr);
    if (error) return TakeGError(error);
    return {};
  }
  std::string Describe() const override { return "secret service"; }
};

Error CheckDefaultCollection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) return TakeGError(error);
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  g_object_unref(service);
  if (error) {
    if (collection) g_object_unref(collection);
    return TakeGError(error);
  }
  if (!collection) return quarl::errors::New("the Secret Service has no default collection");
  g_object_unref(collection);
  return {};
}

bool HasSessionBus() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  return run && *run && std::filesystem::exists(std::string(run) + "/bus");
}

}  // namespace

Result<std::optional<std::string>> FileSecretBackend::Read(const std::string& key) {
  auto values = LoadValues(path_);
  if (!values) return quarl::Err(values.error());
  auto it = values->find(key);
  if (it == values->end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Error FileSecretBackend::Write(const std::string& key, const std::string& value) {
  auto values = LoadValues(path_);
  if (!values) return values.error();
  (*values)[key] = value;
  return StoreValues(path_, *values);
}

Error FileSecretBackend::Delete(const std::string& key) {
  auto values = LoadValues(path_);
  if (!values) return values.error();
  if (values->erase(key) == 0) return {};
  return StoreValues(path_, *values);
}

std::unique_ptr<SecretBackend> OpenSecretServiceBackend(std::string* why) {
  if (!HasSessionBus()) {
    *why = "no session bus";
    return nullptr;
  }
  // A store into a default collection that does not exist makes the keyring ask the user to
  // create one, and with nobody to answer (a session without a prompter, as a fresh keyring on a
  // bare session bus has) that call never returns: every later call queues behind it and the
  // program's exit waits on it for good. Such a service is passed over before anything is stored.
  // A locked collection is kept: unlocking it is the user's usual desktop prompt, and leaving it
  // for the file would hide the secrets already in it.
  if (Error err = CheckDefaultCollection()) {
    *why = err.Message();
    return nullptr;
  }
  // A service that answers lookups but cannot store is no place for secrets either: the probe
  // stores and clears an entry of its own.
  auto backend = std::make_unique<SecretServiceBackend>();
  const std::string probe = "kivo-secure-storage-probe";
  if (Error err = backend->Write(probe, "1")) {
    *why = err.Message();
    return nullptr;
  }
  if (Error err = backend->Delete(probe)) {
    *why = err.Message();
    return nullptr;
  }
  return backend;
}

std::string DefaultSecureStorageDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    return std::string(xdg) + "/kivo";
  }
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.config/kivo";
}

std::unique_ptr<SecretBackend> OpenPlatformBackend(const std::string& config_dir) {
  std::string why;
  if (auto service = OpenSecretServiceBackend(&why)) return service;
  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);
  std::filesystem::permissions(config_dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  const std::string path = config_dir + "/" + kSecureFileName;
  utils::Logger().W("No Secret Service is usable (" + why + "); secrets are kept in " + path +
                    " (mode 0600)");
  return std::make_unique<FileSecretBackend>(path);
}

SecretBackend* PlatformSecureStorage::Shared::Get() {
  if (!backend && open) {
    backend = open();
    open = nullptr;
  }
  return backend.get();
}

PlatformSecureStorage::PlatformSecureStorage(Opener open)
    : shared_(std::make_shared<Shared>()), thread_("secure-storage") {
  shared_->open = std::move(open);
}

PlatformSecureStorage::PlatformSecureStorage(const std::string& config_dir)
    : PlatformSecureStorage([config_dir] { return OpenPlatformBackend(config_dir); }) {}

PlatformSecureStorage::~PlatformSecureStorage() = default;

runtime::Task<Result<std::optional<std::string>>> PlatformSecureStorage::read(std::string key) {
  auto job = [shared = shared_, key]() -> Result<std::optional<std::string>> {
    SecretBackend* b = shared->Get();
    if (!b) return quarl::Err(quarl::errors::New("secure storage is not available"));
    return b->Read(key);
  };
  co_return co_await thread_.Run(job);
}

runtime::Task<Error> PlatformSecureStorage::write(std::string key, std::string value) {
  auto job = [shared = shared_, key, value]() -> Error {
    SecretBackend* b = shared->Get();
    if (!b) return quarl::errors::New("secure storage is not available");
    return b->Write(key, value);
  };
  co_return co_await thread_.Run(job);
}

runtime::Task<Error> PlatformSecureStorage::remove(std::string key) {
  auto job = [shared = shared_, key]() -> Error {
    SecretBackend* b = shared->Get();
    if (!b) return quarl::errors::New("secure storage is not available");
    return b->Delete(key);
  };
  co_return co_await thread_.Run(job);
}

runtime::Task<Result<std::optional<std::string>>> MemorySecureStorage::read(std::string key) {
  ++calls;
  if (fail) co_return quarl::Err(fail);
  auto it = values.find(key);
  if (it == values.end()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(it->second);
}

runtime::Task<Error> MemorySecureStorage::write(std::string key, std::string value) {
  ++calls;
  if (fail) co_return fail;
  values[key] = std::move(value);
  co_return Error();
}

runtime::Task<Error> MemorySecureStorage::remove(std::string key) {
  ++calls;
  if (fail) co_return fail;
  values.erase(key);
  co_return Error();
}

}  // namespace corvane::ssh_server
