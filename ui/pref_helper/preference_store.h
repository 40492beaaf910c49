#pragma once

// The user interface's settings: a typed key-value store (boolean, 64-bit integer, double, text,
// list of texts) held in memory and kept in one JSON file.
//
// Reads never wait: the file is read once, when the store is opened at start-up, and every getter
// reads memory. Setters change memory at once and hand the write to the store's own thread, which
// writes the whole map to a new file in the same folder (mode 0600, as it holds secrets such as the
// file-transfer password) and renames it over the old one, so a reader or a crash sees the old file
// or the new one, never half of either. Writes that pile up while one runs become one write. A
// failed write is logged and retried with the next change; nobody waits for it.
//
// The file: one JSON object whose members are the keys. Booleans, integers and texts are JSON
// values of their kind, doubles are always written with a fraction or an exponent (800.0) so that
// they read back as doubles, lists are arrays of texts.
//
// A file that cannot be read (not JSON, not an object, unreadable) opens as an empty store, so
// every setting reads its default; the file is moved aside first (the same name followed by
// ".bad." and the time in milliseconds, the last three kept) so that nothing the user had is lost.
// A readable object with a few members of a kind the store does not hold (null, a number too
// large, a nested object) keeps the members it can read, drops the others, and a copy of the file
// is kept aside the same way.
//
// Thread-safety: every member function may be called from any thread; the map has one lock, never
// held while the file is written.

#include "common/errors/errors.h"
#include "ui/runtime/jobs.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::pref_helper {

using PrefList = std::vector<std::string>;
using PrefValue = std::variant<bool, int64_t, double, std::string, PrefList>;
using PrefMap = std::map<std::string, PrefValue, std::less<>>;

// The file's text as entries. Fails on text that is not a JSON object; members of a kind the store
// does not hold are left out and named in `dropped`.
struct ParsedPreferences {
  PrefMap values;
  std::vector<std::string> dropped;
};
quarl::Result<ParsedPreferences> ParsePreferences(std::string_view text);
// The file's text for `values`. Texts that are not UTF-8 are written with U+FFFD in place of the
// bad bytes (JSON holds nothing else).
std::string SerializePreferences(const PrefMap& values);

// "shared_preferences.json" in the application-support folder.
std::string PreferencesPath(const std::string& app_support_dir);

class PreferenceStore {
 public:
  // How many damaged files are kept aside.
  static constexpr int kKeptAside = 3;

  // Reads the file at `path` (blocking, at start-up, before anything reads a setting). A missing
  // file is an empty store; its folder is made (mode 0700) with the first write.
  static std::unique_ptr<PreferenceStore> Open(std::string path);
  // A store that lives in memory only (tests of code that reads settings).
  static std::unique_ptr<PreferenceStore> InMemory(PrefMap values = {});

  // Waits for the writes already given.
  ~PreferenceStore();
  PreferenceStore(const PreferenceStore&) = delete;
  PreferenceStore& operator=(const PreferenceStore&) = delete;

  // None when the key is missing or holds another kind. An integer reads as a double too.
  std::optional<bool> getBool(std::string_view key) const;
  std::optional<int64_t> getInt(std::string_view key) const;
  std::optional<double> getDouble(std::string_view key) const;
  std::optional<std::string> getString(std::string_view key) const;
  std::optional<PrefList> getStringList(std::string_view key) const;
  bool containsKey(std::string_view key) const;
  PrefMap Snapshot() const;

  void setBool(std::string_view key, bool value);
  void setInt(std::string_view key, int64_t value);
  // A value that is not finite is not stored (JSON cannot hold it) and logged.
  void setDouble(std::string_view key, double value);
  void setString(std::string_view key, std::string value);
  void setStringList(std::string_view key, PrefList value);
  void remove(std::string_view key);
  void clear();

  // Blocks until the writes given so far have reached the file; the error of the last write, or
  // no error. For tests and the end of the run.
  quarl::Error Flush();

  const std::string& path() const { return path_; }
  // Where the damaged file of this start was kept, or empty.
  const std::string& setAsidePath() const { return set_aside_; }

 private:
  PreferenceStore(std::string path, PrefMap values, bool persistent);
  void Set(std::string_view key, PrefValue value);
  // Lock held: a write is wanted.
  void ChangedLocked();
  void WriteNow();

  const std::string path_;
  const bool persistent_;
  std::string set_aside_;

  mutable std::mutex mu_;
  PrefMap values_;             // guarded by mu_
  bool write_queued_ = false;  // guarded by mu_
  quarl::Error last_error_;    // writer thread only

  // Last: destroyed first, running the writes still queued while the rest stands.
  std::unique_ptr<runtime::JobThread> writer_;
};

}  // namespace corvane::pref_helper
