#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "platform/linux/recorded_pids.h"

namespace brevant::platform::linux_backend {
namespace {

using Kind = TaskEvent::Kind;

// The list after a first listing of {1, 10, 20} and the records read since, with each process
// whose end is read standing as `seen` says (gone when not named), then what a second listing
// shows: the list it leaves, and whether it found a process the records never told of.
TEST(RecordedPids, KeepsTheListFromTheRecordsUntilTheNextListing) {
  struct Case {
    const char* label;
    std::vector<TaskEvent> changes;
    std::map<uint32_t, EndSeen> seen;
    std::vector<uint32_t> kept;  // the list after the changes
    std::vector<uint32_t> listed, after;
    bool matched;
    std::vector<uint32_t> relisted;  // the list after the second listing
  };
  const Case cases[] = {
      {"a process made, one ended",
       {{Kind::made, 30}, {Kind::ended, 10}},
       {},
       {1, 20, 30},
       {1, 20, 30},
       {},
       true,
       {1, 20, 30}},
      {"the main thread ended with threads left; another thread executed a program",
       {{Kind::ended, 10}, {Kind::ended, 20}, {Kind::executed, 20}},
       {{10, EndSeen::runs_on}, {20, EndSeen::runs_on}},
       {1, 10, 20},
       {1, 10, 20},
       {},
       true,
       {1, 10, 20}},
      {"an ended process its parent has not collected: neither listed nor missed",
       {{Kind::ended, 10}},
       {{10, EndSeen::ended_alone}},
       {1, 20},
       {1, 10, 20},
       {},
       true,
       {1, 20}},
      {"its id given to a new process, which /proc shows",
       {{Kind::ended, 10}, {Kind::made, 10}},
       {{10, EndSeen::runs_on}},
       {1, 10, 20},
       {1, 10, 20},
       {},
       true,
       {1, 10, 20}},
      {"made on one processor and ended on another, the end read first",
       {{Kind::ended, 30}, {Kind::made, 30}},
       {},
       {1, 10, 20},
       {1, 10, 20},
       {},
       true,
       {1, 10, 20}},
      {"an execution of an id the list lacks adds it",
       {{Kind::executed, 40}},
       {},
       {1, 10, 20, 40},
       {1, 10, 20, 40},
       {},
       true,
       {1, 10, 20, 40}},
      {"made while the folder was read: told by the records after it",
       {},
       {},
       {1, 10, 20},
       {1, 10, 20, 50},
       {50},
       true,
       {1, 10, 20, 50}},
      {"a process no record told of",
       {{Kind::made, 30}},
       {},
       {1, 10, 20, 30},
       {1, 10, 20, 30, 60},
       {},
       false,
       {1, 10, 20, 30, 60}},
      {"one the list kept that the listing shows gone",
       {{Kind::ended, 10}},
       {{10, EndSeen::runs_on}},
       {1, 10, 20},
       {1, 20},
       {},
       true,
       {1, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RecordedPids recorded([&c](uint32_t pid) {
      auto it = c.seen.find(pid);
      return it == c.seen.end() ? EndSeen::gone : it->second;
    });
    const std::vector<uint32_t> first = {1, 10, 20};
    EXPECT_TRUE(recorded.take_listing(first, {}, {}, true));
    recorded.apply(c.changes);
    EXPECT_EQ(recorded.pids(), c.kept);
    std::vector<TaskEvent> after;
    for (uint32_t pid : c.after) after.push_back({Kind::made, pid});
    EXPECT_EQ(recorded.take_listing(c.listed, {}, after, true), c.matched);
    EXPECT_EQ(recorded.pids(), c.relisted);
    EXPECT_TRUE(recorded.follows());
  }
}

// After records were lost the list no longer follows them: what they tell is not applied, and
// the next listing finds nothing missing; a listing whose later records were lost leaves it so.
TEST(RecordedPids, RecordsLostLeaveTheListToTheNextListing) {
  RecordedPids recorded([](uint32_t) { return EndSeen::gone; });
  EXPECT_FALSE(recorded.follows());
  EXPECT_TRUE(recorded.take_listing(std::vector<uint32_t>{1, 10}, {}, {}, true));
  recorded.lose();
  std::vector<TaskEvent> changes = {{Kind::made, 30}, {Kind::ended, 10}};
  recorded.apply(changes);
  EXPECT_EQ(recorded.pids(), (std::vector<uint32_t>{1, 10}));
  EXPECT_TRUE(recorded.take_listing(std::vector<uint32_t>{1, 30, 70}, changes, {}, false));
  EXPECT_EQ(recorded.pids(), (std::vector<uint32_t>{1, 30, 70}));
  EXPECT_FALSE(recorded.follows());
  EXPECT_TRUE(recorded.take_listing(std::vector<uint32_t>{1, 30, 70, 80}, {}, {}, true));
  EXPECT_TRUE(recorded.follows());
}

}  // namespace
}  // namespace brevant::platform::linux_backend
