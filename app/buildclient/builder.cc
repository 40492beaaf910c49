/*
 * Matches offered features with the callbacks that wait for them. Register runs a resolution at
 * once or queues it, and Offer stores a feature, then runs what it completed. Where both locks are
 * needed, r_lock_ is taken before f_lock_.
 */
#include "app/buildclient/builder.h"

namespace quarl::buildclient {

Builder::Builder() = default;
Builder::~Builder() = default;

std::string Builder::TypeName(const std::type_info& t) { return common::DemangledName(t); }

std::shared_ptr<void> Builder::Lookup(std::type_index t) const {
  std::shared_lock lock(f_lock_);
  for (const auto& f : features_) {
    if (f.type == t) return f.views.front().second;
  }
  for (const auto& f : features_) {
    for (const auto& [type, ptr] : f.views) {
      if (type == t) return ptr;
    }
  }
  return nullptr;
}

bool Builder::Has(std::type_index t) const { return Lookup(t) != nullptr; }

Error Builder::Register(Resolution r) {
  bool ready = true;
  // With no dependencies this stays true and the callback runs immediately.
  for (auto t : r.deps) ready = ready && Has(t);
  if (ready) return r.run();
  std::lock_guard lock(r_lock_);
  resolutions_.push_back(std::move(r));
  return {};
}

Error Builder::Offer(Feature f) {
  {
    // This scope releases f_lock_ before Has takes it again below; holding it there would
    // deadlock.
    std::unique_lock lock(f_lock_);
    features_.push_back(std::move(f));
  }
  std::vector<Resolution> ready;
  {
    std::lock_guard lock(r_lock_);
    std::vector<Resolution> rest;
    for (auto& r : resolutions_) {
      bool all = true;
      for (auto t : r.deps) all = all && Has(t);
      (all ? ready : rest).push_back(std::move(r));
    }
    resolutions_ = std::move(rest);
  }
  // No lock is held while a resolution runs: it may offer features itself.
  for (auto& r : ready) {
    if (Error err = r.run()) return err;
  }
  return {};
}

// A false result leaves the queue untouched, so MissingFeatures can still report it.
bool Builder::Resolved() {
  std::lock_guard lock(r_lock_);
  for (const auto& r : resolutions_) {
    if (r.must) return false;
  }
  resolutions_.clear();
  return true;
}

std::vector<Builder::Missing> Builder::MissingFeatures() const {
  std::vector<Missing> out;
  std::lock_guard lock(r_lock_);
  for (const auto& r : resolutions_) {
    if (!r.must) continue;
    Missing m{.callback = TypeName(*r.fn_type), .types = {}};
    for (size_t i = 0; i < r.deps.size(); ++i) {
      if (!Has(r.deps[i])) m.types.push_back(TypeName(*r.dep_types[i]));
    }
    out.push_back(std::move(m));
  }
  return out;
}

void Builder::AddComponent(common::Member obj) { components_.push_back(std::move(obj)); }

}  // namespace quarl::buildclient
