#pragma once

// A map that holds at most a fixed number of entries, safe from any thread. Past the bound the
// entry put longest ago goes; putting a key again counts as putting it anew. Reads never reorder,
// so two maps filled in step drop their entries in step.

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace quarl::hooks {

template <class K, class V>
class BoundedMap {
 public:
  explicit BoundedMap(size_t capacity) : capacity_(capacity) {}
  BoundedMap(const BoundedMap&) = delete;
  BoundedMap& operator=(const BoundedMap&) = delete;

  std::optional<V> Get(const K& key) const {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second->second;
  }

  // Returns the count right after the put, before anything past the bound is dropped, so a
  // caller can tell that the bound was reached.
  size_t Put(K key, V value) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
    order_.emplace_back(std::move(key), std::move(value));
    index_.emplace(order_.back().first, std::prev(order_.end()));
    const size_t grown = order_.size();
    while (order_.size() > capacity_) {
      index_.erase(order_.front().first);
      order_.pop_front();
    }
    return grown;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return order_.size();
  }

 private:
  using Entries = std::list<std::pair<K, V>>;
  mutable std::mutex mu_;
  const size_t capacity_;
  Entries order_;  // oldest first
  std::unordered_map<K, typename Entries::iterator> index_;
};

}  // namespace quarl::hooks
