/*
 * Checks the conversions to FILETIME, a count of 100 ns steps since 1601, from Unix times and from
 * two 32-bit halves.
 */
#include "platform/filetime.h"

#include <gtest/gtest.h>

namespace brevant::platform {
namespace {

TEST(Filetime, CountsFromUnixTimesAndFromHalves) {
  struct Case {
    int64_t seconds;
    int64_t nanoseconds;
    int64_t filetime;
  };
  // Seconds are scaled by 10,000,000 and added to the 1970 offset: 946684800 gives
  // 9466848000000000 + 116444736000000000 = 125911584000000000.
  const Case unix_times[] = {
      {0, 0, 116444736000000000},
      {946684800, 0, 125911584000000000},          // 2000-01-01
      {946684800, 123456789, 125911584001234567},  // below 100 ns is cut
      {-1, 0, 116444735990000000},                 // before 1970
      {-11644473600, 0, 0},                        // 1601-01-01
  };
  for (const Case& c : unix_times) {
    EXPECT_EQ(filetime_from_unix(c.seconds, c.nanoseconds), c.filetime) << c.seconds;
  }
  EXPECT_EQ(filetime_from_halves(0, 0), 0u);
  EXPECT_EQ(filetime_from_halves(0, 0xFFFFFFFF), 0xFFFFFFFFu);
  // The first argument is the high half.
  EXPECT_EQ(filetime_from_halves(0x01BF53EB, 0x256D4000), 125911584000000000u);  // 2000-01-01
  EXPECT_EQ(filetime_from_halves(0xFFFFFFFF, 0xFFFFFFFF), UINT64_MAX);
}

}  // namespace
}  // namespace brevant::platform
