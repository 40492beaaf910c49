/*
 * Keeps one entry per type and makes its object when it is first needed or in registration order.
 * Lookups end in Resolve, which follows a view to its implementation's entry and calls Make when
 * there is no object yet. A factory may call back into the graph, so whatever it looks up is
 * finished before its own object.
 */
#include "ui/corvane/app_services.h"

namespace corvane {

AppServices::~AppServices() {
  database_conn_.disconnect();
  // The entries give up their shares first, which leaves alive_ as the graph's last holder;
  // popping from its back then destroys the newest object first.
  for (auto& [type, e] : entries_) e.owned.reset();
  while (!alive_.empty()) alive_.pop_back();
}

void AppServices::Add(std::type_index type, Entry entry) {
  if (entries_.count(type) != 0) {
    throw std::logic_error("the object graph has an entry for " + entry.name + " already");
  }
  entry.order = order_.size();
  order_.push_back(type);
  entries_.emplace(type, std::move(entry));
}

AppServices::Entry& AppServices::Find(std::type_index type) {
  auto it = entries_.find(type);
  if (it == entries_.end()) {
    throw std::logic_error(std::string("the object graph has no entry for ") + type.name());
  }
  return it->second;
}

bool AppServices::IsMade(std::type_index type) const {
  auto it = entries_.find(type);
  if (it == entries_.end()) return false;
  if (it->second.view_of) return IsMade(*it->second.view_of);
  return it->second.object != nullptr;
}

void AppServices::Make(Entry& e) {
  // A factory that looks up its own type, directly or through others, comes back here while the
  // flag is set.
  if (e.making) throw std::logic_error("the object graph's entry " + e.name + " needs itself");
  e.making = true;
  std::shared_ptr<void> made;
  try {
    made = e.make(*this);
  } catch (...) {
    // Cleared so that a later lookup can try the factory again.
    e.making = false;
    throw;
  }
  e.making = false;
  if (!made) throw std::logic_error("the object graph's entry " + e.name + " made nothing");
  e.owned = made;
  e.object = made.get();
  alive_.push_back(std::move(made));
  made_order_.push_back(e.name);
}

void* AppServices::Resolve(std::type_index type) {
  Entry& e = Find(type);
  if (e.view_of) return e.cast(Resolve(*e.view_of));
  if (e.object == nullptr) Make(e);
  return e.object;
}

void AppServices::MakeAll(When when) {
  for (const std::type_index& type : order_) {
    Entry& e = entries_.at(type);
    if (e.make && e.when == when && e.object == nullptr) Make(e);
  }
}

void AppServices::Start() { MakeAll(When::kAtStart); }

void AppServices::DatabaseOpened() {
  if (database_opened_) return;
  database_opened_ = true;
  MakeAll(When::kWithDatabase);
}

void AppServices::OnDatabaseChanged() {
  for (const std::type_index& type : order_) {
    Entry& e = entries_.at(type);
    // Made anew, and the old one kept: screens built before may still hold it.
    if (e.remade_with_database && e.object != nullptr) {
      e.object = nullptr;
      Make(e);
    }
  }
  database_changed_.emit();
}

}  // namespace corvane
