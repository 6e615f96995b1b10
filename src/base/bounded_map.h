// A map or set that a long run cannot grow without end: it keeps at most `kLimit` entries and,
// to take a new one beyond that, forgets the entry placed longest ago. Placing a key again (an
// insert of a key already there, or a write through `operator[]`) makes it the newest. Lookups
// and iteration are those of std::map, in key order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <type_traits>
#include <utility>

namespace brevant {

// The value of a set's entries.
struct NoValue {
  bool operator==(const NoValue&) const = default;
};

template <class Key, class Value, std::size_t kLimit>
class BoundedMap {
  static_assert(kLimit > 0);

 public:
  using Entries = std::map<Key, Value>;
  using const_iterator = typename Entries::const_iterator;

  BoundedMap() = default;
  // A set from its keys, oldest first.
  BoundedMap(std::initializer_list<Key> keys)
    requires std::is_same_v<Value, NoValue>
  {
    for (const Key& key : keys) insert(key);
  }
  // A map from its entries, oldest first.
  BoundedMap(std::initializer_list<std::pair<const Key, Value>> entries)
    requires(!std::is_same_v<Value, NoValue>)
  {
    for (const auto& [key, value] : entries) (*this)[key] = value;
  }

  // Places the key as the newest; the bool tells whether it was not there before.
  std::pair<const_iterator, bool> insert(const Key& key)
    requires std::is_same_v<Value, NoValue>
  {
    auto [at, added] = entries_.try_emplace(key);
    place(key);
    return {at, added};
  }
  template <class Iterator>
  void insert(Iterator first, Iterator last)
    requires std::is_same_v<Value, NoValue>
  {
    for (; first != last; ++first) insert(*first);
  }

  // The key's value, made when missing; the key becomes the newest.
  Value& operator[](const Key& key) {
    Value& value = entries_[key];
    place(key);
    return value;
  }

  std::size_t erase(const Key& key) {
    auto placed = places_.find(key);
    if (placed == places_.end()) return 0;
    order_.erase(placed->second);
    places_.erase(placed);
    return entries_.erase(key);
  }
  // Erases the keys the predicate picks; how many went.
  template <class Predicate>
  std::size_t erase_if(Predicate picks) {
    std::size_t erased = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (picks(it->first)) {
        Key key = it->first;  // a copy: the entry goes
        erased += erase(key);
      }
      it = next;
    }
    return erased;
  }
  void clear() {
    entries_.clear();
    places_.clear();
    order_.clear();
  }

  const_iterator find(const Key& key) const { return entries_.find(key); }
  const Value& at(const Key& key) const { return entries_.at(key); }
  bool contains(const Key& key) const { return entries_.contains(key); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  static constexpr std::size_t limit() { return kLimit; }

  // Equal when they hold the same keys with the same values, in whatever order placed.
  friend bool operator==(const BoundedMap& a, const BoundedMap& b) {
    return a.entries_ == b.entries_;
  }

 private:
  // Makes the key, already in `entries_`, the newest, and forgets the oldest beyond the limit.
  void place(const Key& key) {
    auto [placed, added] = places_.try_emplace(key, next_);
    if (!added) {
      order_.erase(placed->second);
      placed->second = next_;
    }
    order_.emplace(next_++, key);
    while (entries_.size() > kLimit) {
      Key oldest = order_.begin()->second;  // a copy: the entry goes
      erase(oldest);
    }
  }

  Entries entries_;
  std::map<Key, uint64_t> places_;  // each key's place in `order_`
  std::map<uint64_t, Key> order_;   // by place: the oldest first
  uint64_t next_ = 0;
};

template <class Key, std::size_t kLimit>
using BoundedSet = BoundedMap<Key, NoValue, kLimit>;

}  // namespace brevant
