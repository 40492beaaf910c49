/*
 * Keeps preferences in a map in memory and, for a store opened on a path, saves the whole map as
 * one JSON file. Readers and setters work on the map under a mutex and never wait for the disk. A
 * change queues a job on the writer thread, which turns the map into text and replaces the file;
 * Flush waits on that same thread and returns the outcome. Opening never fails: a file that can't
 * be used is set aside under another name and the store starts out empty. In-memory stores share
 * all of this except the thread and the file.
 */
#include "ui/pref_helper/preference_store.h"

#include "ui/utils/log.h"
#include "ui/utils/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>

namespace corvane::pref_helper {

namespace fs = std::filesystem;
using quarl::Err;
using quarl::Error;
using quarl::Result;

namespace {

// Larger than any settings file; a bigger one is not ours and is set aside unread.
constexpr std::uintmax_t kMaxFileBytes = 64u << 20;

// Takes the error number as an argument, so callers can save errno before a cleanup call changes
// it.
Error SysError(std::string_view what, const std::string& path, int err) {
  return quarl::errors::New(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

// Returns none for what no preference kind can hold, such as null or a nested object; the caller
// then drops that one entry and keeps the rest.
std::optional<PrefValue> FromJson(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      return PrefValue(v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return PrefValue(v.get<int64_t>());
    // The parser gives numbers without a minus sign this type, so an ordinary 8080 arrives here.
    // Up to 9223372036854775807 it fits int64_t; one more would wrap to a negative number and is
    // refused.
    case nlohmann::json::value_t::number_unsigned: {
      const uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return PrefValue(static_cast<int64_t>(u));
    }
    case nlohmann::json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      return PrefValue(d);
    }
    case nlohmann::json::value_t::string:
      return PrefValue(v.get<std::string>());
    case nlohmann::json::value_t::array: {
      PrefList list;
      list.reserve(v.size());
      for (const auto& e : v) {
        // One element that isn't a string rejects the whole list, rather than returning a
        // shortened one.
        if (!e.is_string()) return std::nullopt;
        list.push_back(e.get<std::string>());
      }
      return PrefValue(std::move(list));
    }
    default:
      return std::nullopt;
  }
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Moves (or, with `copy`, copies) the file at `path` to "<path>.bad.<ms>" and keeps the newest
// `kKeptAside` such files. Returns the new path, or empty when that failed.
std::string SetAside(const std::string& path, bool copy) {
  const std::string dest = fmt::format("{}.bad.{}", path, NowMs());
  std::error_code ec;
  if (copy) {
    fs::copy_file(path, dest, fs::copy_options::overwrite_existing, ec);
  } else {
    fs::rename(path, dest, ec);
  }
  // Failing to set a file aside is logged and not passed on, so it can't keep the store from
  // opening.
  if (ec) {
    utils::Logger().E(fmt::format("Error setting aside damaged preferences {}", path),
                      ec.message());
    return {};
  }
  ::chmod(dest.c_str(), 0600);
  // From here on old set-aside files are pruned. Errors are ignored, because the new file is
  // already in place.
  const fs::path p(path);
  const std::string prefix = p.filename().string() + ".bad.";
  std::vector<std::pair<int64_t, fs::path>> kept;
  for (const auto& entry :
       fs::directory_iterator(p.parent_path().empty() ? "." : p.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string stamp = name.substr(prefix.size());
    // Only names ending purely in digits count as set aside by this function, so a file such as
    // "x.bad.old" is never removed.
    if (stamp.empty() || !std::all_of(stamp.begin(), stamp.end(), ::isdigit)) continue;
    kept.emplace_back(std::strtoll(stamp.c_str(), nullptr, 10), entry.path());
  }
  std::sort(kept.begin(), kept.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  // Newest come first after the sort, so everything from index kKeptAside on is older than the
  // files to keep.
  for (size_t i = PreferenceStore::kKeptAside; i < kept.size(); ++i) {
    fs::remove(kept[i].second, ec);
  }
  return dest;
}

// Writes `text` to a new file beside `path` and renames it over `path`.
Error ReplaceFile(const std::string& path, const std::string& text) {
  const fs::path p(path);
  if (p.has_parent_path()) {
    std::error_code ec;
    if (!fs::is_directory(p.parent_path(), ec)) {
      if (Error err = utils::MakeDirs(p.parent_path().string())) return err;
    }
  }
  // The temporary file sits in the same directory as the target, because rename can replace a file
  // in one step only within one file system. A reader sees the old file or the new one, never half
  // of one.
  std::string tmp = path + ".XXXXXX";
  // mkostemp creates the file with mode 0600 and a name nobody else holds.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return SysError("cannot create", tmp, errno);
  // Cleanup for failures while the descriptor is open. The error number is passed by value, before
  // close and unlink can overwrite errno.
  auto fail = [&](std::string_view what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return SysError(what, tmp, err);
  };
  // The umask may have taken bits away when the file was created; fchmod isn't subject to it.
  if (::fchmod(fd, 0600) != 0) return fail("cannot set the mode of", errno);
  size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked for, so the loop goes on from where it stopped. A
    // signal arriving before any byte was written is no error, just a reason to try again.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write", errno);
    }
    done += static_cast<size_t>(n);
  }
  // Settings must survive a power cut right after the rename: the data reaches the disk first.
  if (::fsync(fd) != 0) return fail("cannot sync", errno);
  // Some file systems report a failed write only on close, so this is checked before the old file
  // is replaced. The helper above isn't used, since the descriptor must not be closed twice.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return SysError("cannot close", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return SysError("cannot replace", path, err);
  }
  const std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  // Syncing the directory makes the rename itself last through a power cut. This is a best effort:
  // the new file is already in place, so a failure isn't reported.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// The file's bytes; none when it does not exist.
Result<std::optional<std::string>> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is the normal first start and not an error. An empty file is different: it
    // gives an empty text, which then fails to parse as JSON.
    if (errno == ENOENT) return std::optional<std::string>();
    return Err(SysError("cannot open", path, errno));
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Err(SysError("cannot read", path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked as the bytes come in, so memory use stays near the limit whatever size the file has.
    // Exactly 67108864 bytes still pass.
    if (text.size() > kMaxFileBytes) {
      ::close(fd);
      return Err(quarl::errors::New(fmt::format("preferences file too large: {}", path)));
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

}  // namespace

// Fails only when the text as a whole isn't a JSON object. Single entries that can't be held are
// listed by key in `dropped`, so one odd value doesn't cost the others.
Result<ParsedPreferences> ParsePreferences(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Err(quarl::errors::New("preferences: not JSON"));
  if (!doc.is_object()) return Err(quarl::errors::New("preferences: not a JSON object"));
  ParsedPreferences out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    std::optional<PrefValue> v = FromJson(it.value());
    if (!v) {
      out.dropped.push_back(it.key());
      continue;
    }
    out.values.emplace(it.key(), std::move(*v));
  }
  return out;
}

std::string SerializePreferences(const PrefMap& values) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [key, value] : values) {
    // A structured binding can't be captured directly in C++17, hence the reference under a new
    // name. Each kind is stored as its JSON counterpart, so it reads back as the same kind.
    std::visit([&, &k = key](const auto& v) { doc[k] = v; }, value);
  }
  // With `replace`, bytes that aren't valid UTF-8 become the replacement character; the default
  // handler would throw.
  std::string text = doc.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
  text.push_back('\n');
  return text;
}

std::string PreferencesPath(const std::string& app_support_dir) {
  return (fs::path(app_support_dir) / "shared_preferences.json").string();
}

std::unique_ptr<PreferenceStore> PreferenceStore::Open(std::string path) {
  PrefMap values;
  std::string set_aside;
  Result<std::optional<std::string>> text = ReadFile(path);
  if (!text) {
    utils::Logger().E("Error reading preferences, starting from the defaults",
                      text.error().Message());
    // Moved, not copied, so the damaged file is out of the way before the first write creates a
    // new one.
    set_aside = SetAside(path, /*copy=*/false);
  } else if (*text) {
    Result<ParsedPreferences> parsed = ParsePreferences(**text);
    if (!parsed) {
      utils::Logger().E("Error reading preferences, starting from the defaults",
                        parsed.error().Message());
      set_aside = SetAside(path, /*copy=*/false);
    } else {
      values = std::move(parsed->values);
      if (!parsed->dropped.empty()) {
        utils::Logger().W(fmt::format("Preferences of an unknown kind dropped: {}",
                                      fmt::join(parsed->dropped, ", ")));
        // Copied, because the file is still good for the other entries and stays in use. The copy
        // keeps the dropped entries, which the next write will leave out.
        set_aside = SetAside(path, /*copy=*/true);
      }
    }
  }
  auto store = std::unique_ptr<PreferenceStore>(
      new PreferenceStore(std::move(path), std::move(values), true));
  store->set_aside_ = std::move(set_aside);
  return store;
}

std::unique_ptr<PreferenceStore> PreferenceStore::InMemory(PrefMap values) {
  return std::unique_ptr<PreferenceStore>(new PreferenceStore({}, std::move(values), false));
}

PreferenceStore::PreferenceStore(std::string path, PrefMap values, bool persistent)
    : path_(std::move(path)), persistent_(persistent), values_(std::move(values)) {
  // Without persistence there is no thread, so everything that uses `writer_` must check
  // `persistent_` first.
  if (persistent_) writer_ = std::make_unique<runtime::JobThread>("prefs");
}

PreferenceStore::~PreferenceStore() = default;

namespace {
template <class T>
std::optional<T> Get(const PrefMap& values, std::string_view key) {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  // A value of another kind counts as absent: the caller falls back to its default and the stored
  // value stays untouched.
  if (const T* v = std::get_if<T>(&it->second)) return *v;
  return std::nullopt;
}
}  // namespace

std::optional<bool> PreferenceStore::getBool(std::string_view key) const {
  std::lock_guard lock(mu_);
  return Get<bool>(values_, key);
}
std::optional<int64_t> PreferenceStore::getInt(std::string_view key) const {
  std::lock_guard lock(mu_);
  return Get<int64_t>(values_, key);
}
std::optional<double> PreferenceStore::getDouble(std::string_view key) const {
  std::lock_guard lock(mu_);
  if (auto d = Get<double>(values_, key)) return d;
  // A hand-edited file may write 800 for 800.0.
  if (auto i = Get<int64_t>(values_, key)) return static_cast<double>(*i);
  return std::nullopt;
}
std::optional<std::string> PreferenceStore::getString(std::string_view key) const {
  std::lock_guard lock(mu_);
  return Get<std::string>(values_, key);
}
std::optional<PrefList> PreferenceStore::getStringList(std::string_view key) const {
  std::lock_guard lock(mu_);
  return Get<PrefList>(values_, key);
}
bool PreferenceStore::containsKey(std::string_view key) const {
  std::lock_guard lock(mu_);
  return values_.find(key) != values_.end();
}
PrefMap PreferenceStore::Snapshot() const {
  std::lock_guard lock(mu_);
  return values_;
}

void PreferenceStore::setBool(std::string_view key, bool value) { Set(key, value); }
void PreferenceStore::setInt(std::string_view key, int64_t value) { Set(key, value); }
void PreferenceStore::setDouble(std::string_view key, double value) {
  // JSON has no form for NaN or infinity. Such a value would be written as null and be dropped at
  // the next start, so it is refused and the earlier value stays.
  if (!std::isfinite(value)) {
    utils::Logger().E(fmt::format("Preference {} not stored: not a finite number", key));
    return;
  }
  Set(key, value);
}
void PreferenceStore::setString(std::string_view key, std::string value) {
  Set(key, std::move(value));
}
void PreferenceStore::setStringList(std::string_view key, PrefList value) {
  Set(key, std::move(value));
}

void PreferenceStore::Set(std::string_view key, PrefValue value) {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) {
    values_.emplace(std::string(key), std::move(value));
  } else {
    // Setting the value already held causes no write. The comparison includes the kind, so an
    // integer 1 does replace a double 1.0.
    if (it->second == value) return;
    it->second = std::move(value);
  }
  ChangedLocked();
}

void PreferenceStore::remove(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return;
  values_.erase(it);
  ChangedLocked();
}

void PreferenceStore::clear() {
  std::lock_guard lock(mu_);
  values_.clear();
  ChangedLocked();
}

// Call with `mu_` held. Changes made while a write is queued share that write: three sets before
// the writer starts give one file with all three.
void PreferenceStore::ChangedLocked() {
  if (!persistent_ || write_queued_) return;
  write_queued_ = true;
  // WriteNow takes `mu_` itself, so the job has to run on the writer's thread and not inside this
  // call.
  writer_->Post([this] { WriteNow(); });
}

void PreferenceStore::WriteNow() {
  std::string text;
  {
    std::lock_guard lock(mu_);
    // Reset under the same lock as the text is made. A change before this point is in the text,
    // and one after it queues another write, so none is lost.
    write_queued_ = false;
    text = SerializePreferences(values_);
  }
  // Runs without the lock, so getters and setters don't wait for the disk.
  Error err = ReplaceFile(path_, text);
  if (err) {
    utils::Logger().E("Error writing preferences", err.Message());
  }
  // Needs no lock, because it is written here and read in Flush's job, both on the writer's
  // thread. A later successful write clears an earlier error.
  last_error_ = err;
}

Error PreferenceStore::Flush() {
  if (!persistent_) return {};
  std::promise<Error> done;
  std::future<Error> result = done.get_future();
  // Relies on jobs running in the order they were posted: this one comes after any write already
  // queued, so the error it hands back covers all changes made before the call.
  writer_->Post([this, &done] { done.set_value(last_error_); });
  return result.get();
}

}  // namespace corvane::pref_helper
