#include "watch/state/web_windows.h"

#include <algorithm>
#include <utility>

namespace brevant {
namespace {

// Makes an entry the last of its order (a text set again right after itself stays in place).
template <class List>
void move_last(List& order, typename List::iterator place) {
  if (std::next(place) != order.end()) order.splice(order.end(), order, place);
}

}  // namespace

TextTimes::TextTimes(const TextTimes& other) : times_(0, other.times_.hash_function()) {
  for (std::string_view text : other.order_) set(text, other.times_.find(text)->second.time);
}

TextTimes& TextTimes::operator=(const TextTimes& other) {
  if (this != &other) *this = TextTimes(other);
  return *this;
}

void TextTimes::set(std::string_view text, double now) {
  if (auto it = times_.find(text); it != times_.end()) {
    it->second.time = now;
    move_last(order_, it->second.place);
    return;
  }
  // The place first: should the text not fit, nothing is left half made.
  auto place = order_.insert(order_.end(), std::string_view());
  try {
    auto it = times_.emplace(std::string(text), Entry{now, place}).first;
    *place = it->first;
  } catch (...) {
    order_.erase(place);
    throw;
  }
}

void TextTimes::drop_oldest() {
  if (order_.empty()) return;
  auto it = times_.find(order_.front());
  order_.pop_front();
  times_.erase(it);
}

bool TextTimes::operator==(const TextTimes& other) const {
  return std::equal(order_.begin(), order_.end(), other.order_.begin(), other.order_.end(),
                    [&](std::string_view a, std::string_view b) {
                      return a == b &&
                             times_.find(a)->second.time == other.times_.find(b)->second.time;
                    });
}

NumberPatterns::NumberPatterns(const NumberPatterns& other)
    : patterns_(0, other.patterns_.hash_function()) {
  for (const Place& p : other.order_) {
    set(p.pattern, p.number, other.patterns_.find(p.pattern)->second.find(p.number)->second.time);
  }
}

NumberPatterns& NumberPatterns::operator=(const NumberPatterns& other) {
  if (this != &other) *this = NumberPatterns(other);
  return *this;
}

void NumberPatterns::set(std::string_view pattern, std::string_view number, double now) {
  auto numbers = patterns_.find(pattern);
  if (numbers != patterns_.end()) {
    if (auto it = numbers->second.find(number); it != numbers->second.end()) {
      it->second.time = now;
      move_last(order_, it->second.place);
      return;
    }
  }
  // The place first: should the number not fit, nothing is left half made.
  auto place = order_.insert(order_.end(), Place{});
  try {
    if (numbers == patterns_.end()) {
      numbers =
          patterns_.emplace(std::string(pattern), Numbers(0, patterns_.hash_function())).first;
    }
    auto it = numbers->second.emplace(std::string(number), Entry{now, place}).first;
    *place = Place{numbers->first, it->first};
  } catch (...) {
    order_.erase(place);
    if (numbers != patterns_.end() && numbers->second.empty()) patterns_.erase(numbers);
    throw;
  }
}

void NumberPatterns::drop_oldest() {
  if (order_.empty()) return;
  auto numbers = patterns_.find(order_.front().pattern);
  auto it = numbers->second.find(order_.front().number);
  order_.pop_front();
  numbers->second.erase(it);
  if (numbers->second.empty()) patterns_.erase(numbers);
}

std::size_t NumberPatterns::most_numbers() const {
  std::size_t most = 0;
  for (const auto& [pattern, numbers] : patterns_) most = std::max(most, numbers.size());
  return most;
}

bool NumberPatterns::operator==(const NumberPatterns& other) const {
  auto time_of = [](const Map& map, const Place& p) {
    return map.find(p.pattern)->second.find(p.number)->second.time;
  };
  return std::equal(order_.begin(), order_.end(), other.order_.begin(), other.order_.end(),
                    [&](const Place& a, const Place& b) {
                      return a.pattern == b.pattern && a.number == b.number &&
                             time_of(patterns_, a) == time_of(other.patterns_, b);
                    });
}

}  // namespace brevant
