/*
 * Keeps two kinds of window, each pairing a hash map for lookup with a `SetOrder` of pointers to
 * that map's nodes. Setting a known entry updates its time and renews its place; a new one goes
 * into the map first and then into the order. Dropping runs the other way: the order gives up the
 * node before the map erases it. Copies replay the entries, because the pointers are good only for
 * the map they were taken from.
 */
#include "watch/state/web_windows.h"

#include <algorithm>
#include <utility>

namespace brevant {
namespace {

// The nodes of an order, the one set longest ago first.
template <class Node>
std::vector<const Node*> in_order(const SetOrder<Node>& order) {
  std::vector<const Node*> nodes;
  order.for_each([&](const Node& node) { nodes.push_back(&node); });
  return nodes;
}

}  // namespace

TextTimes::TextTimes(const TextTimes& other) : hash_(other.hash_) {
  other.order_.for_each([&](const Map::value_type& entry) { set(entry.first, entry.second.time); });
}

TextTimes& TextTimes::operator=(const TextTimes& other) {
  // The copy is finished before the move assignment starts, so a failed allocation leaves this
  // object as it was. Moving hands over the map itself, so the node pointers in the order stay
  // valid.
  if (this != &other) *this = TextTimes(other);
  return *this;
}

void TextTimes::make_map() const {
  times_ = std::make_unique<Map>(0, hash_);
}

void TextTimes::set(std::string_view text, double now) {
  Map& times = map();
  if (auto it = times.find(text); it != times.end()) {
    it->second.time = now;
    order_.renew(*it);
    return;
  }
  auto it = times.emplace(std::string(text), Entry{now}).first;
  try {
    order_.add(*it);
  } catch (...) {
    times.erase(it);
    throw;
  }
}

void TextTimes::drop_oldest() {
  // A node can come only from an existing map, so `times_` is not null here.
  if (const auto* oldest = order_.take_oldest()) times_->erase(times_->find(oldest->first));
}

bool TextTimes::operator==(const TextTimes& other) const {
  // Only live places are listed, so setting a, b, a equals setting b, a when the final times
  // match.
  auto mine = in_order(order_), theirs = in_order(other.order_);
  return std::equal(mine.begin(), mine.end(), theirs.begin(), theirs.end(),
                    [](const Map::value_type* a, const Map::value_type* b) {
                      return a->first == b->first && a->second.time == b->second.time;
                    });
}

NumberPatterns::NumberPatterns(const NumberPatterns& other) : hash_(other.hash_) {
  other.order_.for_each([&](const Numbers::value_type& entry) {
    set(*entry.second.pattern, entry.first, entry.second.time);
  });
}

NumberPatterns& NumberPatterns::operator=(const NumberPatterns& other) {
  if (this != &other) *this = NumberPatterns(other);
  return *this;
}

void NumberPatterns::make_map() const {
  patterns_ = std::make_unique<Map>(0, hash_);
}

void NumberPatterns::set(std::string_view pattern, std::string_view number, double now) {
  Map& patterns = map();
  auto numbers = patterns.find(pattern);
  if (numbers != patterns.end()) {
    if (auto it = numbers->second.find(number); it != numbers->second.end()) {
      it->second.time = now;
      order_.renew(*it);
      return;
    }
  } else {
    numbers = patterns.emplace(std::string(pattern), Numbers(0, hash_)).first;
  }
  // Should the number not fit, nothing is left half made: no pattern without a number.
  try {
    // The place 0 is provisional until `add` assigns one. The pointer to the pattern's key
    // survives rehashing, which moves no nodes.
    auto it = numbers->second.emplace(std::string(number), Entry{now, 0, &numbers->first}).first;
    try {
      order_.add(*it);
    } catch (...) {
      numbers->second.erase(it);
      throw;
    }
  } catch (...) {
    // A pattern that already held other numbers must stay.
    if (numbers->second.empty()) patterns.erase(numbers);
    throw;
  }
  ++held_;
}

void NumberPatterns::drop_oldest() {
  const auto* oldest = order_.take_oldest();
  if (oldest == nullptr) return;
  // The pattern's key is read through the entry, so this lookup must precede both erasures.
  auto numbers = patterns_->find(*oldest->second.pattern);
  numbers->second.erase(numbers->second.find(oldest->first));
  if (numbers->second.empty()) patterns_->erase(numbers);
  --held_;
}

std::size_t NumberPatterns::most_numbers() const {
  std::size_t most = 0;
  if (!patterns_) return 0;
  for (const auto& [pattern, numbers] : *patterns_) most = std::max(most, numbers.size());
  return most;
}

bool NumberPatterns::operator==(const NumberPatterns& other) const {
  auto mine = in_order(order_), theirs = in_order(other.order_);
  return std::equal(mine.begin(), mine.end(), theirs.begin(), theirs.end(),
                    [](const Numbers::value_type* a, const Numbers::value_type* b) {
                      // Patterns are compared by text, since each object points to its own keys.
                      return *a->second.pattern == *b->second.pattern && a->first == b->first &&
                             a->second.time == b->second.time;
                    });
}

}  // namespace brevant
