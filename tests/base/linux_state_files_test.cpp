// State file reading on Linux: a named pipe in a state file's place is refused without opening
// it (Windows has no named pipes in its file system's folders).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/state_files.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

TEST(StateFileReading, ANamedPipeIsNotRead) {
  testing::TempFolder dir;
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  auto read = read_state_file(dir.file("fifo"));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with(dir.file("fifo") + " ")) << read.error();
  EXPECT_FALSE(read_state_lines(dir.file("fifo")));
}

}  // namespace
}  // namespace brevant
