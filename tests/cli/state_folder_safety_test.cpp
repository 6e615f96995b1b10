// The commands against a hostile state folder: another user's folder, links, FIFOs and deeply
// nested JSON in place of state files, lost output, left-over temporary files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/run_cli.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

namespace fs = std::filesystem;
using testing::run_cli;
using testing::run_program;
using testing::TempFolder;

// Shared by case_line() and kCommands, so trust, stop, release and confirm name the very case that
// the tests record. It has 32 lower-case hexadecimal digits.
const std::string kId = "0123456789abcdef0123456789abcdef";

// Every state file a command reads, and the commands (with a case id where they take one) that
// read them.
const std::vector<std::string> kStateFiles = {"cases.jsonl",    "trusted.json", "decisions.json",
                                              "confirmed.json", "learned.json", "verdicts.jsonl",
                                              "settled.json",   "agent.json"};
// The entries of two words are those that take a case id. The lock test below tells them apart by
// command.size() > 1, so a new entry must keep to that shape.
const std::vector<std::vector<std::string>> kCommands = {
    {"cases"},        {"trust", kId}, {"stop", kId}, {"release", kId},
    {"confirm", kId}, {"learned"},    {"status"}};

// Ends with a newline, as a record in a .jsonl file does, so a test can put further lines straight
// after it.
std::string case_line() {
  return R"({"at":1700000000,"key":")" + kId +
         R"(","level":"HOSTILE","name":"x.exe","signals":["runs_from_temp"]})"
         "\n";
}

// The option has to stand before the command word. The words are taken by value, so the shared
// kCommands entry stays as it was.
std::vector<std::string> with_state(const std::string& state, std::vector<std::string> words) {
  words.insert(words.begin(), {"--state-dir", state});
  return words;
}

// Runs the program with a time limit, so a command that blocks fails the test instead of
// hanging it.
testing::CliRun run_limited(const std::vector<std::string>& args) {
  // The timeout program ends the command after 20 seconds and then exits with 124. Otherwise it
  // passes the command's own status on, which is why callers compare with 124 to detect a block.
  std::vector<std::string> words = {"20", BREVANT_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  return run_program("timeout", words);
}

// Owner 0 counts as the own user and giving a folder to user 65534 needs privilege, so this test
// expects to run as root. Under another user the chown assertion ends it.
TEST(StateFolderSafety, AnotherUsersFolderOrOneOthersCanWriteIsRefused) {
  struct Case {
    std::string label;
    uid_t owner;
    mode_t mode;
    std::string fault;  // empty: the folder is accepted
  };
  const Case cases[] = {
      {"own, owner only", 0, 0700, ""},
      {"own, others may read", 0, 0755, ""},
      {"another user's", 65534, 0700, "is owned by another user"},
      {"writable by the group", 0, 0770, "can be written by other users"},
      {"writable by everyone, sticky", 0, 01777, "can be written by other users"},
  };
  for (const Case& c : cases) {
    TempFolder dir;
    std::string state = dir.file("state");
    fs::create_directory(state);
    ASSERT_EQ(chown(state.c_str(), c.owner, 0), 0);
    // The bits are set apart from the creation because create_directory is subject to the umask.
    // Mode 0770 could otherwise arrive as 0750 and the case would test nothing.
    ASSERT_EQ(chmod(state.c_str(), c.mode), 0);
    for (const auto& command : kCommands) {
      auto run = run_cli(with_state(state, command));
      // In an accepted folder a command may still fail for reasons of its own, so just the
      // complaint about the folder is ruled out.
      if (c.fault.empty()) {
        EXPECT_EQ(run.err.find("the state folder"), std::string::npos) << c.label << run.err;
        continue;
      }
      EXPECT_EQ(run.status, 1) << c.label << " " << command[0];
      EXPECT_EQ(run.out, "") << c.label << " " << command[0];
      // The match stops at the semicolon, which leaves the wording of the advice after it open.
      EXPECT_TRUE(run.err.starts_with("brevant: the state folder " + state + " " + c.fault + "; "))
          << c.label << " " << command[0] << ": " << run.err;
    }
    // Looked at after the whole round of commands: a refusal has to come before the lock file is
    // made, or the program would already have written into a folder it does not accept.
    if (!c.fault.empty()) {
      EXPECT_FALSE(fs::exists(state + "/.lock")) << c.label;
    }
  }
  // The check follows the environment's folder too, and the version needs no folder.
  TempFolder dir;
  // The same open folder serves both runs below, once named by the environment and once by the
  // option.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  auto run = run_cli({"cases"}, {.env = {{"KESTRANE_STATE_DIR", dir.path()}}});
  EXPECT_EQ(run.status, 1);
  run = run_cli({"--state-dir", dir.path(), "version"});
  EXPECT_EQ(run.status, 0);
}

// One state file at a time becomes a link to the secret. The commands then run one after another
// in the same folder, so later ones also meet whatever earlier ones wrote there.
TEST(StateFolderSafety, NothingIsReadOrCreatedThroughALink) {
  // A root-only file full of lines that look like state: no command may copy any of it.
  TempFolder outside;
  // Both lines parse as JSON and use shapes that state files have, so a reader that followed the
  // link would find something to take over. Each holds the word "secret", which the search further
  // down looks for.
  std::string secret = outside.write(
      "secret", R"({"at":1,"how":"stop","key":"secret-key","shape":["fan_out"],"verdict":"attack"})"
                "\n" +
                    std::string(R"(["secret-element"])") + "\n");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const std::string before = outside.read("secret");
  for (const std::string& name : kStateFiles) {
    TempFolder dir;
    if (name != "cases.jsonl") {
      dir.write("cases.jsonl", case_line());
      // The scan below rejects any regular file that group or others can use, so the test's own
      // file has to be owner-only as well.
      fs::permissions(dir.file("cases.jsonl"), fs::perms::owner_read | fs::perms::owner_write);
    }
    fs::create_symlink(secret, dir.file(name));
    // The results are dropped on purpose: what counts is what the commands leave on disk.
    for (const auto& command : kCommands) (void)run_limited(with_state(dir.path(), command));
    EXPECT_EQ(outside.read("secret"), before) << name;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      // Reading through the planted link would find the secret itself and fail the test for no
      // reason.
      if (entry.is_symlink()) continue;
      EXPECT_EQ(dir.read(entry.path().filename().string()).find("secret"), std::string::npos)
          << name << " copied into " << entry.path();
      if (entry.is_regular_file()) {
        // Masking keeps the nine permission bits and the special ones. Mode 0644 then leaves 0044
        // for group and others and fails, while 0600 leaves nothing.
        auto perms = entry.status().permissions() & fs::perms::all;
        EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
            << entry.path() << " is readable by others";
      }
    }
  }
  // A dangling .lock link: the verdict commands fail, and nothing appears where it points.
  for (const auto& command : kCommands) {
    TempFolder dir;
    dir.write("cases.jsonl", case_line());
    // The target does not exist, so opening the lock with creation through the link would make the
    // file "planted".
    fs::create_symlink(outside.file("planted"), dir.file(".lock"));
    auto run = run_limited(with_state(dir.path(), command));
    EXPECT_NE(run.status, 124) << command[0];
    EXPECT_FALSE(fs::exists(outside.file("planted"))) << command[0];
    // The commands with a case id need the lock and must fail on it, with its path in the message.
    // For the others it is enough that they neither block nor create the target.
    if (command.size() > 1) {
      EXPECT_EQ(run.status, 1) << command[0];
      EXPECT_TRUE(run.err.starts_with("brevant: " + dir.file(".lock") + ": ")) << run.err;
    }
  }
}

// A plain open of a FIFO for reading waits for a writer, and no process here opens the other end.
// A command that does so hangs until the time limit.
TEST(StateFolderSafety, AFifoInPlaceOfAStateFileBlocksNoCommand) {
  // The lock is opened by commands but is no state file, so it is added to a copy of the list. The
  // returned vector lives until the loop ends.
  for (const std::string& name : [] {
         auto names = kStateFiles;
         names.push_back(".lock");
         return names;
       }()) {
    TempFolder dir;
    if (name != "cases.jsonl") dir.write("cases.jsonl", case_line());
    ASSERT_EQ(mkfifo(dir.file(name).c_str(), 0600), 0);
    for (const auto& command : kCommands) {
      auto run = run_limited(with_state(dir.path(), command));
      EXPECT_NE(run.status, 124) << name << " blocked " << command[0];
      // A crash ends with some other status, so this catches it along with the block ruled out
      // above.
      EXPECT_TRUE(run.status == 0 || run.status == 1) << name << " " << command[0];
    }
  }
}

TEST(StateFolderSafety, DeeplyNestedJsonIsDamagedNotACrash) {
  // The brackets balance, so the depth alone is wrong with this text. A parser that recursed once
  // per level without a bound could run out of stack on it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& name : kStateFiles) {
    TempFolder dir;
    // In cases.jsonl the good record comes first and the deep text is a damaged second line, so
    // the case can still be found. Any other file consists of the deep text alone.
    dir.write(name, name == "cases.jsonl" ? case_line() + deep + "\n" : deep);
    if (name != "cases.jsonl") dir.write("cases.jsonl", case_line());
    for (const auto& command : kCommands) {
      auto run = run_cli(with_state(dir.path(), command));
      EXPECT_TRUE(run.status == 0 || run.status == 1)
          << name << " " << command[0] << " ended with " << run.status;
      // A damaged credential stops status and learned. In the other pairs of file and command the
      // damage must not keep the command from succeeding.
      if (name == "agent.json" && (command[0] == "status" || command[0] == "learned")) {
        EXPECT_EQ(run.err, "brevant: The saved credential is damaged. Enrol again.\n");
      } else {
        EXPECT_EQ(run.status, 0) << name << " " << command[0] << ": " << run.err;
      }
    }
  }
  // Sixty-four levels are still a value, so the same input to score is judged.
  auto run = run_cli({"score"},
                     {.input = R"({"view":)" + std::string(63, '[') + std::string(63, ']') + "}"});
  // The object is one level and the arrays add 63, which makes exactly 64. The input below is far
  // past that and gets the message that names the limit.
  EXPECT_EQ(run.status, 0) << run.err;
  run = run_cli({"score"}, {.input = deep});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "brevant: a JSON object: the value nests deeper than 64 levels\n");
}

TEST(StateFolderSafety, LostOutputIsAnError) {
  TempFolder dir;
  dir.write("cases.jsonl", case_line());
  const std::vector<std::vector<std::string>> commands = {{"version"},
                                                          {"--state-dir", dir.path(), "cases"},
                                                          {"--state-dir", dir.path(), "trust", kId},
                                                          {"score"}};
  struct Target {
    std::string redirect, error;
  };
  // Writing to /dev/full fails as on a full disk, while >&- closes the descriptor before the
  // program starts. The two cover a failed write and an output that was never open.
  const Target targets[] = {{">/dev/full", "No space left on device"},
                            {">&-", "Bad file descriptor"}};
  for (const Target& target : targets) {
    for (const auto& command : commands) {
      // sh -c 'exec "$0" "$@" >/dev/full' brevant <args>
      std::vector<std::string> words = {
          "-c", "exec \"$0\" \"$@\" " + target.redirect + " <<EOF\n{}\nEOF", BREVANT_BINARY};
      // The binary becomes $0 of the script and these words become $@. Because of exec the shell
      // is replaced, so status and error text are the program's own. The here-document gives score
      // an object to judge, which leaves the output as the thing that fails.
      words.insert(words.end(), command.begin(), command.end());
      auto run = run_program("/bin/sh", words);
      EXPECT_EQ(run.status, 1) << target.redirect << " " << command.back();
      EXPECT_EQ(run.err, "brevant: cannot write to standard output: " + target.error + "\n")
          << command.back();
    }
  }
}

TEST(StateFolderSafety, LearnedResetWithNothingToDeleteTakesNoLock) {
  TempFolder dir;
  dir.write("file", "x");
  fs::create_directory(dir.file("empty"));
  // Three kinds of path with nothing to delete: a regular file, a path that does not exist and an
  // empty folder. All report success, and the checks below show that nothing was created or
  // changed.
  for (const std::string& state : {dir.file("file"), dir.file("missing"), dir.file("empty")}) {
    auto run = run_cli({"--state-dir", state, "learned", "--reset"});
    EXPECT_EQ(run.status, 0) << state << ": " << run.err;
    EXPECT_EQ(run.out, "Everything learned from your verdicts was forgotten.\n");
  }
  EXPECT_FALSE(dir.exists("missing"));
  EXPECT_FALSE(dir.exists("empty/.lock"));
  EXPECT_EQ(dir.read("file"), "x");
}

TEST(StateFolderSafety, AKilledWritersTemporaryFileGoesWithTheNextWrite) {
  TempFolder dir;
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  // Both names have twelve lower-case hexadecimal digits just before .tmp, one after a dot and one
  // after a dash. One write of trusted.json has to clear both, also the one that belongs to
  // another file.
  const std::string stale[] = {"trusted.json.0123456789ab.tmp", "agent-00aa00aa00aa.tmp"};
  const std::string kept[] = {"trusted.json.abcdefabcdef.tmp",  // too new: a writer may be at it
                              "notes.tmp", "trusted.json.0123456789AB.tmp", "x.0123456789ab.tmpx"};
  for (const std::string& name : stale) {
    dir.write(name, "half");
    // The time is set after the write, since writing would make the file new again.
    fs::last_write_time(dir.file(name), old_time);
  }
  for (const std::string& name : kept) dir.write(name, "mine");
  // Starts at 1 so that kept[0] stays new: its name fits and its age alone spares it. The others
  // are old, so it is their names that spare them: no digits, upper-case digits, or another
  // ending.
  for (std::size_t i = 1; i < std::size(kept); ++i)
    fs::last_write_time(dir.file(kept[i]), old_time);
  auto run = run_cli({"--state-dir", dir.path(), "trust", kId});
  EXPECT_EQ(run.status, 0) << run.err;
  for (const std::string& name : stale) EXPECT_FALSE(dir.exists(name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(dir.exists(name)) << name;
  EXPECT_EQ(dir.read("trusted.json"), "[\"" + kId + "\"]");
}

TEST(StateFolderSafety, LinesThatAreNoRecordsAndCarriageReturnsAreLeftBehind) {
  TempFolder dir;
  // The first four lines are valid JSON but no objects, and the last is an object cut short. The
  // one record between them must still be listed.
  dir.write("cases.jsonl", "[1,2]\n\"text\"\n7\nnull\n" + case_line() + "{\"broken\n");
  auto run = run_cli({"--state-dir", dir.path(), "cases"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "1700000000  " + kId + "  HOSTILE  x.exe  [flagged]  runs_from_temp\n");

  dir.write("verdicts.jsonl",
            R"({"at":1,"how":"stop","key":"a","shape":["fan_out"],"verdict":"attack"})"
            "\r\n"
            R"({"at":2,"how":"stop","key":"b","shape":["fan_out"],"verdict":"attack"})"
            "\r\n");
  // The case from the first half is still in the folder, so confirm has something to confirm. Its
  // write is what cleans the line endings.
  run = run_cli({"--state-dir", dir.path(), "confirm", kId});
  EXPECT_EQ(run.status, 0) << run.err;
  std::string verdicts = dir.read("verdicts.jsonl");
  EXPECT_EQ(verdicts.find('\r'), std::string::npos) << verdicts;
  // Two old verdicts and the new one make three lines, so the carriage returns went without a
  // verdict being lost or split.
  EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), '\n'), 3);
}

}  // namespace
}  // namespace brevant
