#include "watch/state/web_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace brevant {
namespace {

const TextHash kHash(TextHash::Key{1, 2, 3, 4});

// One entry of a window as a plain list keeps it: the list is in the order of setting.
struct Held {
  std::string pattern, text;
  double time = 0;
};

// Drives a window and a plain list through the same long run of sets (most of them of a text
// set before, so that the order leaves stale places behind and sweeps them), drops of the oldest,
// drops by age (with the clock now and then going back, so that the stale entries are not all at
// the front) and copies; after each step the window holds what the list holds, in its order.
template <class Window, class Set>
void follow_a_plain_list(Set set, std::size_t patterns) {
  Window window(kHash);
  std::vector<Held> list;
  std::mt19937 random(11);
  double now = 1000;
  for (int step = 0; step < 20000; ++step) {
    unsigned roll = random() % 100;
    if (roll < 85) {
      now += (random() % 10 == 0) ? -7.0 : 0.25;
      Held held{"/p" + std::to_string(random() % patterns), std::to_string(random() % 60), now};
      std::erase_if(
          list, [&](const Held& h) { return h.pattern == held.pattern && h.text == held.text; });
      list.push_back(held);
      set(window, held);
    } else if (roll < 97) {
      if (!list.empty()) list.erase(list.begin());
      window.drop_oldest();
    } else {
      double cut = now - 5;
      auto stale = [cut](double time) { return time < cut; };
      std::erase_if(list, [&](const Held& h) { return stale(h.time); });
      window.drop_if(stale);
    }
    ASSERT_EQ(window.size(), list.size()) << "step " << step;
    if (step % 97 != 0) continue;
    Window expected(kHash);
    for (const Held& held : list) set(expected, held);
    ASSERT_EQ(window, expected) << "step " << step;
    Window copy = window;
    ASSERT_EQ(copy, window) << "step " << step;
  }
}

TEST(TextTimes, KeepsTheOrderOfSettingThroughSetsAgainDropsAndCopies) {
  follow_a_plain_list<TextTimes>(
      [](TextTimes& window, const Held& held) { window.set(held.text, held.time); }, 1);
}

TEST(NumberPatterns, KeepsTheOrderOfSettingAcrossPatternsThroughSetsAgainDropsAndCopies) {
  follow_a_plain_list<NumberPatterns>(
      [](NumberPatterns& window, const Held& held) {
        window.set(held.pattern, held.text, held.time);
      },
      4);
}

}  // namespace
}  // namespace brevant
