#pragma once

// A memory of the most recently used entries, bounded by a count, safe from any thread.

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace quarl::cache {

// With `kTwoWay` it also finds a key by its value (`GetKeyFromValue`); each value then names one
// key, the one it was last put under.
template <class K, class V, bool kTwoWay = false, class Hash = std::hash<K>>
class Lru {
 public:
  explicit Lru(size_t capacity) : capacity_(capacity) {}
  Lru(const Lru&) = delete;
  Lru& operator=(const Lru&) = delete;

  // The value of `key`, which becomes the most recently used entry.
  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    items_.splice(items_.begin(), items_, it->second);
    return it->second->second;
  }

  // The key last put with `value`, whose entry becomes the most recently used.
  std::optional<K> GetKeyFromValue(const V& value) requires kTwoWay {
    std::lock_guard lock(mu_);
    auto rit = reverse_.find(value);
    if (rit == reverse_.end()) return std::nullopt;
    auto it = index_.find(rit->second);
    if (it == index_.end()) return std::nullopt;
    items_.splice(items_.begin(), items_, it->second);
    return rit->second;
  }

  // Replaces the value of a known key, or adds the entry; either way it becomes the most recently
  // used. When the count then exceeds the capacity, the least recently used entry goes.
  void Put(K key, V value) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      if constexpr (kTwoWay) {
        ForgetValue(it->second->second, key);
        reverse_.insert_or_assign(value, key);
      }
      it->second->second = std::move(value);
      items_.splice(items_.begin(), items_, it->second);
      return;
    }
    if constexpr (kTwoWay) reverse_.insert_or_assign(value, key);
    items_.emplace_front(std::move(key), std::move(value));
    index_.emplace(items_.front().first, items_.begin());
    while (items_.size() > capacity_) {
      auto& last = items_.back();
      if constexpr (kTwoWay) ForgetValue(last.second, last.first);
      index_.erase(last.first);
      items_.pop_back();
    }
  }

  // Calls fn(key, value) from the most to the least recently used entry until it returns false.
  // It runs under the lock: fn must not use this Lru.
  template <class F>
  void ForEach(F&& fn) const {
    std::lock_guard lock(mu_);
    for (const auto& [k, v] : items_) {
      if (!fn(k, v)) return;
    }
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const noexcept { return capacity_; }

 private:
  using List = std::list<std::pair<K, V>>;
  struct NoReverse {};
  using Reverse = std::conditional_t<kTwoWay, std::unordered_map<V, K>, NoReverse>;

  // Drops value -> key unless the value has since been put under another key.
  void ForgetValue(const V& value, const K& key) requires kTwoWay {
    auto rit = reverse_.find(value);
    if (rit != reverse_.end() && rit->second == key) reverse_.erase(rit);
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  List items_;  // most recently used first
  std::unordered_map<K, typename List::iterator, Hash> index_;
  [[no_unique_address]] Reverse reverse_;
};

}  // namespace quarl::cache
