#pragma once

// The object graph: the shared services, repositories and state holders that every screen looks
// up by type. Corvane's entry makes one `AppServices`, registers the entries in the order of the
// start-up table and calls `Start`, which makes the "at start" entries in that order; once the
// database is open it calls `DatabaseOpened`, which makes the "with the database" entries (the
// services that read it or reach the network) in their order; every other entry is made on its
// first `Get<T>()`, and a value entry hands out an object that already exists and that the graph
// does not own. Owned objects go in the reverse order of their making.
//
//   services.Value<common::RootNotices>(notices);
//   services.OnFirstUse<repo::DbHelper>([](AppServices& s) { ... });
//   services.View<repo::SetRepo, repo::DbHelper>();
//   services.Start();
//   auto& sets = services.Get<repo::SetRepo>();
//
// `DbHelper` and its four repository views are remade whenever `DatabaseProvider` announces a new
// database (a restore, a reset). A remade object's predecessor is kept until the graph goes, so a
// reference taken before stays valid; `DatabaseChanged` tells holders to look again.
//
// Loop thread only. No GTK: views receive what they use in their constructor.

#include "ui/runtime/holders.h"

#include <sigc++/connection.h>
#include <sigc++/signal.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

namespace corvane {

class AppServices {
 public:
  enum class When { kAtStart, kWithDatabase, kOnFirstUse };

  AppServices() = default;
  ~AppServices();
  AppServices(const AppServices&) = delete;
  AppServices& operator=(const AppServices&) = delete;

  // An object that exists already; the graph does not own it.
  template <class T>
  void Value(T& object) {
    Entry e;
    e.name = typeid(T).name();
    e.object = &object;
    Add(typeid(T), std::move(e));
  }

  template <class T>
  void AtStart(std::function<std::unique_ptr<T>(AppServices&)> make) {
    Made<T>(When::kAtStart, std::move(make));
  }
  // Made by `DatabaseOpened`, or earlier when something looks it up first.
  template <class T>
  void WithDatabase(std::function<std::unique_ptr<T>(AppServices&)> make) {
    Made<T>(When::kWithDatabase, std::move(make));
  }
  template <class T>
  void OnFirstUse(std::function<std::unique_ptr<T>(AppServices&)> make) {
    Made<T>(When::kOnFirstUse, std::move(make));
  }

  // `Get<View>()` is the `Impl` object (made on first use), seen through its base `View`.
  template <class View, class Impl>
  void ViewOf() {
    Entry e;
    e.name = typeid(View).name();
    e.view_of = std::type_index(typeid(Impl));
    e.cast = [](void* impl) -> void* { return static_cast<View*>(static_cast<Impl*>(impl)); };
    Add(typeid(View), std::move(e));
  }

  // `T` is made anew each time the database changes (when it was made before).
  template <class T>
  void RemadeWithDatabase() {
    Find(typeid(T)).remade_with_database = true;
  }

  // Makes the "at start" entries, in the order they were registered.
  void Start();
  // Makes the "with the database" entries, in the order they were registered. Once: a later
  // database (a restore, a reset) reaches them through `DatabaseChanged`.
  void DatabaseOpened();

  template <class T>
  T& Get() {
    return *static_cast<T*>(Resolve(typeid(T)));
  }
  template <class T>
  bool Has() const {
    return entries_.count(std::type_index(typeid(T))) != 0;
  }
  // Whether the entry's object exists (values always, others once made; a view when its object
  // is made).
  template <class T>
  bool IsMade() const {
    return IsMade(std::type_index(typeid(T)));
  }

  // Called by the database provider's listener (see `WatchDatabase`): remakes every entry marked
  // `RemadeWithDatabase` that exists, in registration order, then emits `DatabaseChanged`.
  void OnDatabaseChanged();
  // Connects `OnDatabaseChanged` to the database provider's announcements.
  void WatchDatabase(runtime::Notifier& provider) {
    database_conn_.disconnect();
    database_conn_ = provider.AddListener([this] { OnDatabaseChanged(); });
  }
  sigc::signal<void()>& DatabaseChanged() { return database_changed_; }

  // The order in which owned objects were made, by type name (for tests and the start-up log).
  const std::vector<std::string>& MadeOrder() const { return made_order_; }

 private:
  struct Entry {
    std::string name;
    When when = When::kOnFirstUse;
    std::function<std::shared_ptr<void>(AppServices&)> make;
    std::shared_ptr<void> owned;
    void* object = nullptr;
    std::optional<std::type_index> view_of;
    std::function<void*(void*)> cast;
    bool remade_with_database = false;
    bool making = false;
    size_t order = 0;
  };

  template <class T>
  void Made(When when, std::function<std::unique_ptr<T>(AppServices&)> make) {
    Entry e;
    e.name = typeid(T).name();
    e.when = when;
    e.make = [make = std::move(make)](AppServices& s) -> std::shared_ptr<void> {
      return std::shared_ptr<T>(make(s));
    };
    Add(typeid(T), std::move(e));
  }

  void Add(std::type_index type, Entry entry);
  bool IsMade(std::type_index type) const;
  Entry& Find(std::type_index type);
  void* Resolve(std::type_index type);
  void Make(Entry& e);
  void MakeAll(When when);

  std::map<std::type_index, Entry> entries_;
  std::vector<std::type_index> order_;        // registration order
  std::vector<std::shared_ptr<void>> alive_;  // owned objects in the order they were made
  std::vector<std::string> made_order_;
  sigc::signal<void()> database_changed_;
  sigc::connection database_conn_;
  bool database_opened_ = false;
};

}  // namespace corvane
