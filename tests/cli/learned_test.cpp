/*
 * Runs the verdict commands (stop, confirm, trust, release) and learned against a temporary state
 * folder and pins the printed text exactly. A verdict looks up its case in cases.jsonl, is added
 * to verdicts.jsonl, and may change the weights and signal pairs that learned prints later. The
 * tests also plant stored files by hand, damaged or oddly typed ones included, so the strings here
 * fix the stored formats too. The learning period is printed first, then the verdict counts, then
 * what was learned or the enrolment.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/json.h"
#include "support/run_cli.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

using testing::run_cli;
using testing::TempFolder;

const std::string kSettled = "Settled in: acting on everything it judges hostile.\n";
const std::string kNoted = "Noted. The agent applies it within a few seconds.\n";
const std::string kConfirmed =
    "Noted: that was an attack. If the program runs again, the agent will not leave it alone.\n";

// Case ids here are one character repeated 32 times.
std::string id(char c) {
  return std::string(32, c);
}

// Uses the system clock, since settled.json stores the end of the learning period as seconds since
// the epoch.
double seconds_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One line of cases.jsonl. The signals go in as raw JSON, so callers pass a whole array.
std::string case_line(const std::string& key, const std::string& signals) {
  return R"({"at":1700000000,"key":")" + key + R"(","level":"HOSTILE","name":"x.exe","signals":)" +
         signals + "}\n";
}

TEST(LearnedCommand, NothingLearnedYet) {
  TempFolder dir;
  for (const std::string& state : {dir.path(), dir.file("missing")}) {
    auto run = run_cli({"--state-dir", state, "learned"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, kSettled + "Your verdicts: 0 mine, 0 attack.\n");
  }
  // Reading from a state folder that does not exist must not create it.
  EXPECT_FALSE(dir.exists("missing"));
}

TEST(LearnedCommand, VerdictsOnCasesAreLearnedAndShown) {
  TempFolder dir;
  // Cases a and b share the same pair of signals, so two attack verdicts can add up for one shape;
  // c has a single signal of its own.
  dir.write("cases.jsonl", case_line(id('a'), R"(["runs_from_temp","unusual_port"])") +
                               case_line(id('b'), R"(["runs_from_temp","unusual_port"])") +
                               case_line(id('c'), R"(["tor_routing"])"));
  auto run = run_cli({"--state-dir", dir.path(), "stop", id('a')});
  EXPECT_EQ(run.out, kNoted);  // one attack teaches nothing yet
  // The stop before this counted as the first attack verdict. The second one on the same shape
  // raises each signal by one point and makes the two together a sign of attack.
  run = run_cli({"--state-dir", dir.path(), "confirm", id('b')});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            kConfirmed +
                "Learned: weight runs_from_temp +0 -> +1.\n"
                "Learned: weight unusual_port +0 -> +1.\n"
                "Learned: runs_from_temp with unusual_port is now a sign of attack here.\n");

  // Two earlier verdicts of the owner on programs of that kind: the third lowers it.
  dir.write("verdicts.jsonl",
            dir.read("verdicts.jsonl") +
                R"({"at":1,"how":"trust","key":"m1","shape":["tor_routing"],"verdict":"mine"})"
                "\n"
                R"({"at":1,"how":"trust","key":"m2","shape":["tor_routing"],"verdict":"mine"})"
                "\n");
  // With m1 and m2 this is the third verdict of mine on tor_routing alone, which takes its weight
  // from 0 to -1.
  run = run_cli({"--state-dir", dir.path(), "trust", id('c')});
  EXPECT_EQ(run.out, kNoted + "Learned: weight tor_routing +0 -> -1.\n");

  // A case the store does not hold is handed over but not learned.
  run = run_cli({"--state-dir", dir.path(), "release", id('d')});
  EXPECT_EQ(run.out, kNoted);

  run = run_cli({"--state-dir", dir.path(), "learned"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The three mine verdicts are m1, m2 and c, the two attack verdicts a and b; the release of the
  // unknown case d adds none.
  EXPECT_EQ(run.out, kSettled +
                         "Your verdicts: 3 mine, 2 attack.\n"
                         "  runs_from_temp counts one point more here\n"
                         "  tor_routing counts one point less here\n"
                         "  unusual_port counts one point more here\n"
                         "  runs_from_temp together with unusual_port is a sign of attack here\n");
}

TEST(LearnedCommand, LearningFailuresLeaveTheVerdictStanding) {
  TempFolder dir;
  dir.write("cases.jsonl", case_line(id('a'), R"(["fresh_file"])"));
  // A folder in place of verdicts.jsonl means the verdict cannot be appended there.
  std::filesystem::create_directories(dir.file("verdicts.jsonl"));
  auto run = run_cli({"--state-dir", dir.path(), "confirm", id('a')});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kConfirmed);
  EXPECT_EQ(run.err, "");
  // The decision itself was still stored, and the command succeeds without a word about learning.
  EXPECT_EQ(dir.read("confirmed.json"), "[\"" + id('a') + "\"]");
}

TEST(LearnedCommand, ShowsEveryStoredMemberAsStored) {
  TempFolder dir;
  // Odd values are printed, not rejected. The attack count 1.5 shows as 0. Among these policy
  // values 1, -1 and 2 have wording of their own, while -2, 7 and the string "1" all come out as
  // two points less. A shape member that is absent or not a string prints as empty text, which
  // gives the doubled spaces below, and so does a refusal that is not a string.
  dir.write("learned.json", R"({"verdicts":{"mine":4,"attack":1.5},
      "policy":{"fresh_file":1,"beaconing":-2,"web_fuzzing":2,"llm_api_host":-1,"odd":"1","big":7},
      "shapes":[["fan_out","tor_routing"],5,["only"],[1,"x"]],
      "refused":["fan_out to -1: runs_from_temp + fan_out would no longer be reported",false]})");
  auto run = run_cli({"--state-dir", dir.path(), "learned"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(
      run.out,
      kSettled +
          "Your verdicts: 4 mine, 0 attack.\n"
          "  beaconing counts two points less here\n"
          "  big counts two points less here\n"
          "  fresh_file counts one point more here\n"
          "  llm_api_host counts one point less here\n"
          "  odd counts two points less here\n"
          "  web_fuzzing counts two points more here\n"
          "  fan_out together with tor_routing is a sign of attack here\n"
          "   together with  is a sign of attack here\n"
          "  only together with  is a sign of attack here\n"
          "   together with x is a sign of attack here\n"
          "  not learned: fan_out to -1: runs_from_temp + fan_out would no longer be reported\n"
          "  not learned: \n");
}

TEST(LearnedCommand, TheLearningPeriodAndTheProgramsHeldInIt) {
  struct Case {
    std::string settled;
    std::string lines;
  };
  const std::string held3 = R"(["a","b","c"])";
  const std::string held_line =
      "3 program(s) met while settling in are reported but left running until you judge them: "
      "brevant cases\n";
  // Cuts down to whole seconds, so the time left when the command runs is slightly below ahead.
  auto until = [](double ahead) {
    return std::to_string(static_cast<long long>(seconds_now() + ahead));
  };
  // Hours are rounded up: 5400 seconds ahead is a little under 1.5 hours by then and prints 2, and
  // 3600 prints 1. Held programs are counted by array length, 3 here; an empty array prints no
  // line, and the line stays after the period has ended. Strings in held and until count as
  // absent, and an until of 1e300 is printed in full digits rather than overflowing an integer.
  const Case cases[] = {
      {R"({"held":[],"until":)" + until(5400) + "}",
       "Still learning this machine for about 2 more hour(s). Attacks are stopped as always.\n"},
      {R"({"held":)" + held3 + R"(,"until":)" + until(3600) + "}",
       "Still learning this machine for about 1 more hour(s). Attacks are stopped as always.\n" +
           held_line},
      {R"({"held":)" + held3 + R"(,"until":)" + until(-60) + "}", kSettled + held_line},
      {R"({"held":"abc","until":"99999999999"})", kSettled},
      {R"({"until":1e300})",
       "Still learning this machine for about "
       "2777777777777778068840829010768002917219036893585002005640196055833024747689965624617805"
       "8427108725596973000009399460516654275180120337205019133464540966618676938189383545468511"
       "6777456465499800932482791381111281052618846045072320876637206449709892873292296780681268"
       "770480646224470678700576655540224"
       " more hour(s). Attacks are stopped as always.\n"},
      {"not json", kSettled},
  };
  for (const Case& c : cases) {
    TempFolder dir;
    dir.write("settled.json", c.settled);
    auto run = run_cli({"--state-dir", dir.path(), "learned"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.lines + "Your verdicts: 0 mine, 0 attack.\n") << c.settled;
  }
}

TEST(LearnedCommand, EnrolledMachinesAndDamagedCredentials) {
  TempFolder dir;
  dir.write("agent.json",
            R"({"server":"https://fleet.test","token":")" + std::string(64, 'e') + "\"}");
  auto run = run_cli({"--state-dir", dir.path(), "learned"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            kSettled +
                "Your verdicts: 0 mine, 0 attack.\n"
                "This machine is enrolled: weights and attack signs come from its service.\n");
  // The period and the counts are already printed when the damaged credential is found, so output
  // and an error appear in the same run.
  dir.write("agent.json", "{");
  run = run_cli({"--state-dir", dir.path(), "learned"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, kSettled + "Your verdicts: 0 mine, 0 attack.\n");
  EXPECT_EQ(run.err, "brevant: The saved credential is damaged. Enrol again.\n");
}

TEST(LearnedCommand, ResetForgetsEverything) {
  TempFolder dir;
  // Reset does not need the files to parse: this line is not JSON.
  dir.write("verdicts.jsonl", "x\n");
  dir.write("learned.json", R"({"policy":{"fan_out":-1}})");
  dir.write("settled.json", R"({"held":[],"until":0})");
  auto run = run_cli({"--state-dir", dir.path(), "learned", "--reset"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Everything learned from your verdicts was forgotten.\n");
  EXPECT_FALSE(dir.exists("verdicts.jsonl"));
  EXPECT_FALSE(dir.exists("learned.json"));
  EXPECT_TRUE(dir.exists("settled.json"));  // the learning period is not a verdict
  // This second reset, and the one below on a state folder that does not exist, find nothing to
  // remove and still succeed.
  run = run_cli({"--state-dir", dir.path(), "learned", "--reset"});
  EXPECT_EQ(run.status, 0);
  run = run_cli({"--state-dir", dir.file("missing"), "learned", "--reset"});
  EXPECT_EQ(run.status, 0);
  EXPECT_FALSE(dir.exists("missing"));

  // A file that cannot be removed is an error, not a false "forgotten".
  std::filesystem::create_directories(dir.file("learned.json/inner"));
  // The inner folder makes learned.json a folder with content, so removing it fails.
  run = run_cli({"--state-dir", dir.path(), "learned", "--reset"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("brevant: " + dir.file("learned.json") + " cannot be removed: "))
      << run.err;
}

}  // namespace
}  // namespace brevant
