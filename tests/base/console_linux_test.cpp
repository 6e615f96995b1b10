/*
 * Redirects standard output to a temporary file, lets four threads print through print_line, then
 * restores the output and reads the file back. Each thread repeats its own letter, so a mixed line
 * shows in its length or its letters.
 */
#include "base/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.h"

namespace brevant {
namespace {

using testing::TempFolder;

// Lines printed by several threads at once each come out whole, with their own line break.
TEST(ConsoleLines, LinesFromSeveralThreadsNeverMix) {
  TempFolder dir;
  std::string path = dir.file("out.txt");
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  // Text buffered earlier must leave before the switch, or it would land in the file and be
  // counted.
  std::fflush(stdout);
  int saved = dup(1);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(file, 1), 1);
  // Descriptor 1 keeps the file open from here on.
  close(file);

  constexpr int kLines = 2000;
  const std::vector<std::string> texts = {std::string(300, 'a'), std::string(300, 'b'),
                                          std::string(300, 'c'), std::string(300, 'd')};
  std::vector<std::thread> printers;
  for (const std::string& text : texts) {
    printers.emplace_back([&text] {
      for (int i = 0; i < kLines; ++i) print_line(text);
    });
  }
  for (std::thread& printer : printers) printer.join();
  // Flushed before the restore, so that buffered lines still reach the file.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);

  std::istringstream printed(dir.read("out.txt"));
  int count = 0;
  for (std::string line; std::getline(printed, line); ++count) {
    ASSERT_TRUE(line.size() == 300 && line.find_first_not_of(line[0]) == std::string::npos)
        << "line " << count << ": " << line.substr(0, 80);
  }
  // Lost lines would pass the loop above, so the total of 4 times 2000 is checked as well.
  EXPECT_EQ(count, static_cast<int>(texts.size()) * kLines);
}

}  // namespace
}  // namespace brevant
