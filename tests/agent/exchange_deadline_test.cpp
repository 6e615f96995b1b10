// The deadline of one exchange covers the resolver and every connect, on the fake clock: a name
// whose addresses never answer cannot hold the caller past it.
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/silent_addresses.h"
#include "fakes/fake_basics.h"
#include "support/error_of.h"

namespace brevant {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kReached = "The service could not be reached: ";

// An empty deadline leaves the exchange bounded by the per-operation time-out alone.
HttpLimits limits_of(milliseconds operation, std::optional<seconds> deadline) {
  HttpLimits limits;
  limits.body_limit = 1000;
  limits.operation_timeout = operation;
  limits.deadline = deadline;
  return limits;
}

// Each connect may take the smaller of its own time-out and what the deadline has left. With 15
// seconds spent on resolving out of 120, three connects take 30 each and the fourth gets the
// remaining 15; the fifth address is not tried.
TEST(ExchangeDeadline, EveryAddressIsTriedWithinWhatIsLeft) {
  struct Case {
    std::string what;
    seconds resolving;
    std::optional<seconds> deadline;
    std::vector<milliseconds> timeouts;
    std::string error;
  };
  const std::vector<std::string> five = {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4",
                                         "192.0.2.5"};
  const milliseconds s30 = seconds(30);
  const Case cases[] = {
      {"the last address gets the rest",
       seconds(0),
       seconds(100),
       {s30, s30, s30, seconds(10)},
       kReached + "the answer took more than 100 seconds."},
      {"a slow resolver leaves less",
       seconds(15),
       seconds(120),
       {s30, s30, s30, seconds(15)},
       kReached + "the answer took more than 120 seconds."},
      {"a resolver past the deadline leaves nothing",
       seconds(121),
       seconds(120),
       {},
       kReached + "the answer took more than 120 seconds."},
      {"without a deadline each gets its time-out",
       seconds(0),
       std::nullopt,
       {s30, s30, s30, s30, s30},
       kReached + "Connection timed out (os error 110)"},
  };
  for (const Case& c : cases) {
    fakes::FakeClock clock;
    // Records the time-out handed to each connect, which shows both how many addresses were tried
    // and how the time was shared out.
    testing::SilentAddresses network(five, c.resolving);
    platform::Platform table = platform::native();
    table.clock = &clock;
    table.network = &network;
    platform::ScopedPlatform scope(table);
    const auto begin = clock.monotonic_now();
    auto got = send_http_request("https://fleet.test", "/v1/pulse", std::nullopt, std::nullopt,
                                 std::nullopt, limits_of(s30, c.deadline));
    EXPECT_EQ(testing::error_of(got), c.error) << c.what;
    // An empty list means that the resolver used up the deadline and no connect was begun.
    EXPECT_EQ(network.timeouts(), c.timeouts) << c.what;
    // The row with the slow resolver is left out because resolving alone takes 121 seconds of fake
    // time, already past its deadline of 120. In the other rows with a deadline the exchange must
    // end exactly on it, neither early nor late.
    if (c.deadline && c.resolving <= *c.deadline) {
      EXPECT_EQ(clock.monotonic_now() - begin, *c.deadline) << c.what;
    }
  }
}

}  // namespace
}  // namespace brevant
