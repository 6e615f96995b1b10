// The windows of one web client: lists of entries in the order they were added, and maps of texts
// to times that keep each text with the last time it was set, in the order the texts were last
// set. Either kind can give up its oldest entry without a search; the caller bounds the windows
// and prunes them by age. Counting a request is the hot path of the web pass: setting a time
// again costs a lookup and an append, and no entry has an allocation of its own beyond its node.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "watch/state/text_hash.h"

namespace brevant {

// Entries in the order they were added; the oldest can be dropped at no cost. (A deque would do
// the same but allocates even while empty, for every client.)
template <class T>
class EntryList {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;
  using iterator = const_iterator;

  void push_back(const T& entry) { items_.push_back(entry); }
  // Drops the oldest entry; the space is taken back once half the storage is dropped entries.
  void pop_front() {
    if (empty()) return;
    if (++first_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(first_));
      first_ = 0;
    }
  }
  // Drops every entry that `stale` says is out of the window, keeping the order of the rest.
  template <class Stale>
  void drop_if(Stale stale) {
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(first_));
    first_ = 0;
    std::erase_if(items_, stale);
  }

  std::size_t size() const { return items_.size() - first_; }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(first_); }
  const_iterator end() const { return items_.end(); }
  const T& operator[](std::size_t i) const { return items_[first_ + i]; }
  bool operator==(const EntryList& other) const {
    return std::equal(begin(), end(), other.begin(), other.end());
  }

 private:
  std::vector<T> items_;
  std::size_t first_ = 0;  // entries before it are dropped
};

// The order in which the entries of a node-based map were last set, the one set longest ago
// first. Setting an entry again appends one place and touches no other entry: its earlier place
// stays behind, stale because the entry no longer names it, and is skipped when reached or swept
// out once the stale places outnumber the live ones. `Node` is the map's value type, a pair whose
// `second.place` the order keeps. The order holds pointers to the map's nodes, which a node-based
// map never moves: the owner takes a node's places out (`take_oldest`, `sweep`) before it erases
// the node, and rebuilds the order when it copies the map.
template <class Node>
class SetOrder {
 public:
  SetOrder() = default;
  SetOrder(const SetOrder&) = delete;
  SetOrder& operator=(const SetOrder&) = delete;
  SetOrder(SetOrder&&) = default;
  SetOrder& operator=(SetOrder&&) = default;

  // Makes a node just put in the map the newest.
  void add(Node& node) { append(node); }

  // Makes a node already placed the newest (one already the newest stays where it is).
  void renew(Node& node) {
    if (node.second.place + 1 == appended_) return;
    append(node);
    if (++stale_ > kSweepAbove && stale_ * 2 > places_.size())
      sweep([](const Node&) { return false; });
  }

  // Takes the place of the node set longest ago out of the order and gives the node, for the
  // owner to erase; null when the order is empty.
  Node* take_oldest() {
    while (!places_.empty()) {
      Node* node = places_[0];
      bool live = node->second.place == front_place();
      places_.pop_front();
      if (live) return node;
      --stale_;
    }
    return nullptr;
  }

  // Takes out the places of every node `drop` picks (the owner erases those nodes next) and
  // every stale place; the rest keep their order.
  template <class Drop>
  void sweep(Drop drop) {
    uint64_t place = front_place();
    places_.drop_if([&](Node* node) { return node->second.place != place++ || drop(*node); });
    place = front_place();
    for (Node* node : places_) node->second.place = place++;
    stale_ = 0;
  }

  // Calls `visit` with each node, the one set longest ago first.
  template <class Visit>
  void for_each(Visit visit) const {
    uint64_t place = front_place();
    for (Node* node : places_) {
      if (node->second.place == place++) visit(static_cast<const Node&>(*node));
    }
  }

 private:
  // Stale places kept at the least before a sweep, so that a small window is not swept often.
  static constexpr std::size_t kSweepAbove = 32;

  // Places are numbered in the order they were appended.
  uint64_t front_place() const { return appended_ - places_.size(); }
  void append(Node& node) {
    places_.push_back(&node);  // first: should it fail, the node keeps its place
    node.second.place = appended_++;
  }

  EntryList<Node*> places_;  // the oldest first
  uint64_t appended_ = 0;
  std::size_t stale_ = 0;  // places that their node no longer names
};

// Text -> the last time it was set.
class TextTimes {
 public:
  struct Entry {
    double time = 0;
    uint64_t place = 0;  // its place in the order of setting
  };
  using Map = std::unordered_map<std::string, Entry, TextHash, TextEqual>;

  explicit TextTimes(const TextHash& hash) : hash_(hash) {}
  TextTimes(const TextTimes& other);
  TextTimes& operator=(const TextTimes& other);
  TextTimes(TextTimes&&) = default;
  TextTimes& operator=(TextTimes&&) = default;

  // Sets the text's time to `now`; it becomes the text set last.
  void set(std::string_view text, double now);
  // Drops the text set longest ago (nothing when empty).
  void drop_oldest();
  // Drops every text whose time `stale` says is out of the window.
  template <class Stale>
  void drop_if(Stale stale) {
    auto out = [&](const Map::value_type& entry) { return stale(entry.second.time); };
    if (!times_ || std::none_of(times_->begin(), times_->end(), out)) return;
    order_.sweep(out);
    std::erase_if(*times_, out);
  }

  std::size_t size() const { return times_ ? times_->size() : 0; }
  bool empty() const { return size() == 0; }
  // The texts and their times, in no particular order.
  const Map& times() const { return map(); }
  // The same texts with the same times, set in the same order.
  bool operator==(const TextTimes& other) const;

 private:
  Map& map() const {
    if (!times_) make_map();
    return *times_;
  }
  void make_map() const;

  TextHash hash_;
  // Made at the first text: most clients never have one, and an empty map still costs its
  // making and unmaking for each of them.
  mutable std::unique_ptr<Map> times_;
  SetOrder<Map::value_type> order_;
};

// Address pattern -> (record number -> the last time it was asked for). The order of setting
// runs across all patterns: the window as a whole gives up the record number set longest ago.
class NumberPatterns {
 public:
  struct Entry {
    double time = 0;
    uint64_t place = 0;                    // its place in the order of setting
    const std::string* pattern = nullptr;  // the key of its pattern in the map of patterns
  };
  using Numbers = std::unordered_map<std::string, Entry, TextHash, TextEqual>;
  using Map = std::unordered_map<std::string, Numbers, TextHash, TextEqual>;

  explicit NumberPatterns(const TextHash& hash) : hash_(hash) {}
  NumberPatterns(const NumberPatterns& other);
  NumberPatterns& operator=(const NumberPatterns& other);
  NumberPatterns(NumberPatterns&&) = default;
  NumberPatterns& operator=(NumberPatterns&&) = default;

  // Sets the time of the record number under the pattern to `now`; it becomes the one set last.
  void set(std::string_view pattern, std::string_view number, double now);
  // Drops the record number set longest ago, and its pattern when that was its last number.
  void drop_oldest();
  // Drops every record number whose time `stale` says is out of the window, and every pattern
  // left without a number.
  template <class Stale>
  void drop_if(Stale stale) {
    if (!patterns_) return;
    auto out = [&](const Numbers::value_type& entry) { return stale(entry.second.time); };
    std::size_t dropping = 0;
    for (const auto& [pattern, numbers] : *patterns_) {
      dropping += static_cast<std::size_t>(std::count_if(numbers.begin(), numbers.end(), out));
    }
    if (dropping == 0) return;
    order_.sweep(out);
    for (auto pattern = patterns_->begin(); pattern != patterns_->end();) {
      std::erase_if(pattern->second, out);
      pattern = pattern->second.empty() ? patterns_->erase(pattern) : std::next(pattern);
    }
    held_ -= dropping;
  }

  // The record numbers held, under all patterns together.
  std::size_t size() const { return held_; }
  bool empty() const { return held_ == 0; }
  // The most record numbers held under one pattern.
  std::size_t most_numbers() const;
  const Map& patterns() const { return map(); }
  // The same numbers under the same patterns with the same times, set in the same order.
  bool operator==(const NumberPatterns& other) const;

 private:
  Map& map() const {
    if (!patterns_) make_map();
    return *patterns_;
  }
  void make_map() const;

  TextHash hash_;
  mutable std::unique_ptr<Map> patterns_;  // made at the first number, as for `TextTimes`
  SetOrder<Numbers::value_type> order_;
  std::size_t held_ = 0;
};

}  // namespace brevant
