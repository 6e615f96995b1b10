#include "platform/fill_in_chunks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace brevant::platform {
namespace {

TEST(FillInChunks, AsksForTheRestUntilFullAndStopsAtTheFirstError) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunk_limits;  // what each call may fill at most, in turn
    std::size_t failing_call;               // the call that fails; past the last: none
    bool filled;
    std::vector<std::size_t> asked;  // what each call was asked for
    std::string contents;            // call 0 writes 'a', call 1 'b', ...
  };
  const Case cases[] = {
      {0, {}, 9, true, {}, ""},
      {10, {100}, 9, true, {10}, "aaaaaaaaaa"},
      {10, {3, 3, 100}, 9, true, {10, 7, 4}, "aaabbbcccc"},
      {10, {0, 4, 100}, 9, true, {10, 10, 6}, "bbbbcccccc"},  // a call that filled nothing
      {10, {4, 100}, 1, false, {10, 6}, "aaaa......"},
      {10, {100}, 0, false, {10}, ".........."},
  };
  for (const Case& c : cases) {
    std::string buffer(c.size, '.');
    std::vector<std::size_t> asked;
    auto chunk = [&](unsigned char* at, std::size_t wanted) -> Result<std::size_t> {
      const std::size_t call = asked.size();
      asked.push_back(wanted);
      if (call == c.failing_call) return fail("the source failed");
      const std::size_t n = std::min(wanted, c.chunk_limits.at(call));
      std::fill(at, at + n, static_cast<unsigned char>('a' + call));
      return n;
    };
    Status status =
        fill_in_chunks(reinterpret_cast<unsigned char*>(buffer.data()), buffer.size(), chunk);
    EXPECT_EQ(status.has_value(), c.filled) << c.contents;
    EXPECT_EQ(status ? "" : status.error(), c.filled ? "" : "the source failed");
    EXPECT_EQ(asked, c.asked) << c.contents;
    EXPECT_EQ(buffer, c.contents);
  }
}

}  // namespace
}  // namespace brevant::platform
