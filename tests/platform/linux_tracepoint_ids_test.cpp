#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/linux/tracepoint_ids.h"

namespace brevant::platform::linux_backend {
namespace {

std::string own_mounts() {
  std::ifstream in("/proc/self/mountinfo");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Root finds the exec tracepoint whether or not the machine mounted the tracing file system, and
// the machine's mounts stay as they were.
TEST(TracepointIds, FindsTheExecTracepointAndLeavesTheMountsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "the tracing file system is root's";
  std::string before = own_mounts();
  std::optional<uint64_t> id = tracepoint_id("sched", "sched_process_exec");
  EXPECT_TRUE(id.has_value());
  EXPECT_EQ(own_mounts(), before);
  EXPECT_FALSE(tracepoint_id("sched", "no_such_tracepoint").has_value());
  EXPECT_EQ(own_mounts(), before);
}

}  // namespace
}  // namespace brevant::platform::linux_backend
