/*
 * Runs the command line against a temporary state folder and compares exit status, output and
 * files. One part feeds `cases` a store with good and malformed records and checks the printed
 * columns. The other runs the four verdict commands, with good ids, bad ids and several at once,
 * and checks the JSON lists they write.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "support/run_cli.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

using testing::run_cli;
using testing::TempFolder;

const std::string kId = "0123456789abcdef0123456789abcdef";

TEST(CasesCommand, PrintsTheNewestRecordsInColumns) {
  TempFolder dir;
  std::string store;
  // With the four records below the store holds 39, and 30 are printed, so the first line is
  // record 9. Newest means last in the file: the record with time -5 still comes after the one
  // with 1700000000.
  for (int i = 0; i < 35; ++i) {
    store += R"({"at":)" + std::to_string(i) + R"(,"key":"k)" + std::to_string(i) +
             R"(","level":"SUSPECT","name":"n","actions":[],"signals":[]})"
             "\n";
  }
  store +=
      R"({"at":1700000000,"key":")" + kId +
      R"(","level":"HOSTILE","name":"evil.exe","actions":["paused","stopped"],"signals":["a","b"]})"
      "\n";
  store += R"({"at":-5,"key":"k2","level":"CLEAR","name":"x","held":"learning","signals":[]})"
           "\n";
  store += R"({"at":1.5,"level":"VERYLONGLEVEL","name":"y","held":"here first","signals":"no"})"
           "\n";
  // The key is a number and prints as empty. Of the signals only the text "s" is shown.
  store += R"({"at":3,"key":7,"held":"","signals":[1,"s"]})"
           "\n";
  dir.write("cases.jsonl", store);
  auto run = run_cli({"--state-dir", dir.path(), "cases"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(run.out.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines[0], "9  k9  SUSPECT  n  [flagged]  ");
  EXPECT_EQ(lines[26], "1700000000  " + kId + "  HOSTILE  evil.exe  [paused,stopped]  a, b");
  EXPECT_EQ(lines[27], "-5  k2  CLEAR    x  [flagged, left running while learning]  ");
  // A time that is not a whole number prints as 0, and the missing key leaves four spaces. The
  // level column is eight wide plus a space, so a longer level is not cut and pushes the rest
  // along.
  EXPECT_EQ(lines[28], "0    VERYLONGLEVEL y  [flagged, left running for you to judge]  ");
  // The 15 spaces are two, an empty key, two, eight for the level, one, an empty name and two.
  EXPECT_EQ(lines[29], "3" + std::string(15, ' ') + "[flagged]  s");
}

TEST(CasesCommand, EmptyOrMissingStorePrintsNothing) {
  TempFolder dir;
  auto run = run_cli({"--state-dir", dir.file("none"), "cases"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  // --state-dir= reads cases.jsonl from the current folder.
  dir.write("cases.jsonl", R"({"at":1,"key":"k","level":"SUSPECT","name":"n"})"
                           "\n");
  run = run_cli({"--state-dir=", "cases"}, {.working_folder = dir.path()});
  EXPECT_EQ(run.out, "1  k  SUSPECT  n  [flagged]  \n");
}

TEST(VerdictCommands, WriteFilesAndPrintSentences) {
  struct Case {
    std::string word;
    std::string sentence;
    std::string file;
    std::string content;
  };
  const std::string noted = "Noted. The agent applies it within a few seconds.\n";
  const Case cases[] = {
      {"trust", noted, "trusted.json", "[\"" + kId + "\"]"},
      {"stop", noted, "decisions.json", R"([{"action":"stop","key":")" + kId + "\"}]"},
      {"release", noted, "decisions.json", R"([{"action":"release","key":")" + kId + "\"}]"},
      {"confirm",
       "Noted: that was an attack. If the program runs again, the agent will not leave it alone.\n",
       "confirmed.json", "[\"" + kId + "\"]"},
  };
  for (const Case& c : cases) {
    // A new folder for each command, so the lists hold just the one entry.
    TempFolder dir;
    std::string state = dir.file("state/inner");  // missing: created by the command
    // A further word after the id is accepted and has no effect.
    auto run = run_cli({"--state-dir", state, c.word, kId, "ignored"});
    EXPECT_EQ(run.status, 0) << c.word << run.err;
    EXPECT_EQ(run.out, c.sentence);
    EXPECT_EQ(dir.read("state/inner/" + c.file), c.content) << c.word;
  }
}

TEST(VerdictCommands, RefuseMissingOrMalformedIds) {
  TempFolder dir;
  for (std::string word : {"trust", "stop", "release", "confirm"}) {
    auto run = run_cli({"--state-dir", dir.path(), word});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "brevant: Give the case id: brevant " + word + " <case>\n");
    // The right length but in capitals, which is not accepted as a case id.
    run = run_cli({"--state-dir", dir.path(), word, "0123456789ABCDEF0123456789ABCDEF"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "brevant: Give the case id shown by `cases` (32 characters).\n");
  }
  EXPECT_FALSE(dir.exists("decisions.json"));
  EXPECT_FALSE(dir.exists("confirmed.json"));
}

TEST(VerdictCommands, ConcurrentTrustsLoseNothing) {
  TempFolder dir;
  constexpr int kRounds = 12;
  constexpr int kParallel = 4;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> runs;
    for (int p = 0; p < kParallel; ++p) {
      // The round and the number are copied because the loop goes on changing them while the
      // threads run.
      runs.emplace_back([&, round, p] {
        char id[40];
        // Gives the ids 0 to 47, each used once, so a lost update shows as a missing element. The
        // buffer has room for 32 digits and the closing zero.
        std::snprintf(id, sizeof id, "%032x", round * kParallel + p);
        auto run = run_cli({"--state-dir", dir.path(), "trust", id});
        EXPECT_EQ(run.status, 0) << run.err;
      });
    }
    for (auto& r : runs) r.join();
  }
  auto trusted = *parse_json(dir.read("trusted.json"));
  auto decisions = *parse_json(dir.read("decisions.json"));
  EXPECT_EQ(trusted.size(), static_cast<std::size_t>(kRounds * kParallel));
  // Trusting a case adds to this list as well, so both files have to end with 12 * 4 = 48
  // elements.
  EXPECT_EQ(decisions.size(), static_cast<std::size_t>(kRounds * kParallel));
}

}  // namespace
}  // namespace brevant
