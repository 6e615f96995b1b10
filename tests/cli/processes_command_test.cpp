/*
 * Checks the processes command, which prints one JSON row per process: id, parent id, name,
 * program path and start. It is pointed at a fixture folder, at planted files and at the live
 * /proc, and the rows must come in ascending order. Entries that cannot be read as a process are
 * skipped without an error, and a folder that cannot be listed gives empty output and status 0.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/json.h"
#include "support/run_cli.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

using testing::run_cli;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ProcessesCommand, ListsAFixtureFolderInAscendingOrder) {
  // Sub-folders 1, 2, 10, 42 and 4294967295 are processes; 0042 names 42 again; self, 12a and
  // 4294967296 are no process numbers; 7 has a short stat line and 3 is a plain file.
  auto run = run_cli({"processes", BREVANT_FIXTURES "/proc", "ignored"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // 10 follows 2, so the order is by number, not by text. The name keeps its inner parentheses, so
  // the stat line cannot be split at the first closing one. The last start is the largest unsigned
  // 64-bit value and must not be rounded through a floating-point number.
  EXPECT_EQ(run.out,
            "[1,0,\"systemd\",\"/usr/lib/systemd/systemd\",5]\n"
            "[2,0,\"kthreadd\",\"\",0]\n"
            "[10,2,\"my (odd) name\",\"/opt/app/\",12345]\n"
            "[42,10,\"python3.11\",\"/usr/bin/python3.11\",999]\n"
            "[4294967295,1,\"big\",\"\",18446744073709551615]\n");
}

TEST(ProcessesCommand, AFolderThatCannotBeListedPrintsNothing) {
  testing::TempFolder folder;
  std::string file = folder.write("plain", "x");
  for (const std::string& where : {folder.file("missing"), file}) {
    auto run = run_cli({"processes", where});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
}

TEST(ProcessesCommand, PlantedFilesInAFolderAreReadOnlyAsFarAsTheLiveReaderReads) {
  testing::TempFolder dir;
  // The parent is the 4th field of a stat line, 1 here, and the start is the 22nd, 99 here.
  const std::string line = "5 (x) S 1 5 5 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 99 1 1";
  dir.write("5/stat", line);
  // A FIFO would block a plain read; a huge file would be read whole.
  std::filesystem::create_directories(dir.file("6"));
  ASSERT_EQ(mkfifo(dir.file("6/stat").c_str(), 0600), 0);
  dir.write("7/stat", line);
  std::filesystem::resize_file(dir.file("7/stat"), 200u * 1024 * 1024);  // a NUL tail
  // If the command blocks on the FIFO, timeout ends it after 20 seconds and the status check fails
  // instead of the test hanging.
  auto run = testing::run_program("timeout", {"20", BREVANT_BINARY, "processes", dir.path()});
  EXPECT_EQ(run.status, 0) << run.err;
  // The second row says 7 although its stat text starts with 5: the id comes from the folder name.
  // Folder 6, with the FIFO, gives no row.
  EXPECT_EQ(run.out, "[5,1,\"x\",\"\",99]\n[7,1,\"x\",\"\",99]\n");
}

TEST(ProcessesCommand, ListsTheLiveProcFolderByDefault) {
  auto run = run_cli({"processes"});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // The test process is alive during the run and is the parent of the command, so both have to be
  // listed.
  const auto own = static_cast<uint64_t>(::getpid());
  const std::string binary = std::filesystem::canonical(BREVANT_BINARY).string();
  uint64_t previous = 0;
  bool saw_test = false, saw_command = false;
  for (const std::string& line : lines_of(run.out)) {
    auto row = parse_json(line);
    ASSERT_TRUE(row && row->is_array() && row->size() == 5) << line;
    uint64_t pid = row->at(0).get<uint64_t>();
    EXPECT_GT(pid, previous) << "ascending, each once";
    previous = pid;
    if (pid == own) {
      saw_test = true;
      EXPECT_EQ(row->at(1).get<uint64_t>(), static_cast<uint64_t>(::getppid()));
      EXPECT_EQ(row->at(3).get<std::string>(),
                std::filesystem::read_symlink("/proc/self/exe").string());
    }
    if (row->at(1).get<uint64_t>() == own && row->at(3).get<std::string>() == binary) {
      saw_command = true;
      EXPECT_EQ(row->at(2).get<std::string>(), "brevant");
    }
  }
  EXPECT_TRUE(saw_test);
  EXPECT_TRUE(saw_command) << "the command lists itself";
}

}  // namespace
}  // namespace brevant
