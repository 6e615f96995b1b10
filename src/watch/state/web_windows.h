// The windows of one web client: lists of entries in the order they were added, and maps of texts
// to times that keep each text with the last time it was set, in the order the texts were last
// set. Either kind can give up its oldest entry without a search; the caller bounds the windows
// and prunes them by age.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <list>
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

// Text -> the last time it was set.
class TextTimes {
 public:
  struct Entry {
    double time = 0;
    std::list<std::string_view>::iterator place;  // its place in the order of setting
  };
  using Map = std::unordered_map<std::string, Entry, TextHash, std::equal_to<>>;

  explicit TextTimes(const TextHash& hash) : times_(0, hash) {}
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
    for (auto it = times_.begin(); it != times_.end();) {
      if (!stale(it->second.time)) {
        ++it;
        continue;
      }
      order_.erase(it->second.place);
      it = times_.erase(it);
    }
  }

  std::size_t size() const { return times_.size(); }
  bool empty() const { return times_.empty(); }
  // The texts and their times, in no particular order.
  const Map& times() const { return times_; }
  // The same texts with the same times, set in the same order.
  bool operator==(const TextTimes& other) const;

 private:
  Map times_;
  std::list<std::string_view>
      order_;  // views of the keys of `times_`, the one set longest ago first
};

// Address pattern -> (record number -> the last time it was asked for). The order of setting
// runs across all patterns: the window as a whole gives up the record number set longest ago.
class NumberPatterns {
 public:
  struct Place {
    std::string_view pattern, number;  // views of the keys of the maps
  };
  struct Entry {
    double time = 0;
    std::list<Place>::iterator place;
  };
  using Numbers = std::unordered_map<std::string, Entry, TextHash, std::equal_to<>>;
  using Map = std::unordered_map<std::string, Numbers, TextHash, std::equal_to<>>;

  explicit NumberPatterns(const TextHash& hash) : patterns_(0, hash) {}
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
    for (auto pattern = patterns_.begin(); pattern != patterns_.end();) {
      Numbers& numbers = pattern->second;
      for (auto it = numbers.begin(); it != numbers.end();) {
        if (!stale(it->second.time)) {
          ++it;
          continue;
        }
        order_.erase(it->second.place);
        it = numbers.erase(it);
      }
      pattern = numbers.empty() ? patterns_.erase(pattern) : std::next(pattern);
    }
  }

  // The record numbers held, under all patterns together.
  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  // The most record numbers held under one pattern.
  std::size_t most_numbers() const;
  const Map& patterns() const { return patterns_; }
  // The same numbers under the same patterns with the same times, set in the same order.
  bool operator==(const NumberPatterns& other) const;

 private:
  Map patterns_;
  std::list<Place> order_;  // the record number set longest ago first
};

}  // namespace brevant
