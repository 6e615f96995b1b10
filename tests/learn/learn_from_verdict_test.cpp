/*
 * Checks how verdicts on cases become learned weights, refusals and attack pairs. Each call to
 * learn_from_verdict adds a line to verdicts.jsonl and then writes learned.json from the recorded
 * history and the weights saved before. The order of calls therefore matters: a weight moves at
 * most one step per verdict, starting from where the last call left it. The fixture supplies one
 * state folder, and tests that need a second, unrelated history make another TempFolder.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_platform.h"
#include "learn/learn.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

using Messages = std::vector<std::string>;
using testing::TempFolder;

// The fraction shows that times are stored as whole seconds, cut and not rounded: the files hold
// 1700000000, not 1700000001.
constexpr double kNow = 1700000000.75;

Json case_record(const std::string& key, const std::vector<std::string>& signals) {
  return Json{{"key", key}, {"signals", signals}, {"level", "SUSPECT"}};
}

// shape_json goes in as it is, so it must already be the text of a JSON array. The word is fixed
// to trust even for attacks, as the counts follow the verdict field.
std::string verdict_line(const std::string& key, const std::string& shape_json, bool mine) {
  return R"({"at":1,"how":"trust","key":")" + key + R"(","shape":)" + shape_json +
         R"(,"verdict":")" + (mine ? "mine" : "attack") + "\"}";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  // Text after the last line feed is not returned as a line; it fails this check instead. An empty
  // text passes with no lines.
  EXPECT_EQ(start, text.size()) << "the file must end with a line feed";
  return lines;
}

class Learning : public ::testing::Test {
 protected:
  Messages learn(const std::string& key, const std::vector<std::string>& signals, bool mine,
                 std::string_view word = "trust") {
    auto messages = learn_from_verdict(dir.path(), case_record(key, signals), mine, word, kNow);
    // A failure is noted but does not stop the test; the caller goes on with an empty list.
    EXPECT_TRUE(messages) << messages.error();
    return messages.value_or(Messages{});
  }
  Json learned() const { return parse_json(dir.read("learned.json")).value_or(Json()); }

  // Declared before the folder, so the fake platform is in place when the folder is made and is
  // still there when it is destroyed.
  fakes::FakePlatform fake;
  TempFolder dir;
};

TEST_F(Learning, WritesTheVerdictLineAndTheLearnedFile) {
  // The repeated fan_out counts once, owner_trusted is left out of the shape, and the kinds are
  // stored sorted. One attack is too little to move a weight or form a pair.
  EXPECT_EQ(learn("k1", {"fan_out", "beaconing", "owner_trusted", "fan_out"}, false, "confirm"),
            Messages{});
  EXPECT_EQ(
      dir.read("verdicts.jsonl"),
      R"({"at":1700000000,"how":"confirm","key":"k1","shape":["beaconing","fan_out"],"verdict":"attack"})"
      "\n");
  EXPECT_EQ(
      dir.read("learned.json"),
      R"({"at":1700000000,"confirmed":["k1"],"policy":{},"refused":[],"shapes":[],"verdicts":{"attack":1,"mine":0}})");
}

TEST_F(Learning, CasesWithoutKeyOrUsableKindsRecordNothing) {
  // In turn: only kinds that are not learned from, no kinds, no signals, no key, a key that is not
  // text, and a case that is not an object.
  const Json cases[] = {
      case_record("k", {"owner_trusted", "installed_program", "learned_attack_shape"}),
      case_record("k", {}),
      Json{{"key", "k"}},
      Json{{"signals", {"beaconing"}}},
      Json{{"key", 5}, {"signals", {"beaconing"}}},
      Json::array({"beaconing"}),
  };
  for (const Json& c : cases) {
    auto messages = learn_from_verdict(dir.file("state"), c, true, "trust", kNow);
    ASSERT_TRUE(messages);
    EXPECT_TRUE(messages->empty());
  }
  // The folder did not exist before, so its absence shows that such cases succeed without writing
  // anything.
  EXPECT_FALSE(dir.exists("state"));
}

TEST_F(Learning, AWeightMovesOneStepPerVerdictTowardItsTarget) {
  // Mine tallies 1 to 7 of a kind no attack shape needs: -1 from three on, -2 from six on.
  const Messages expected[] = {
      {}, {}, {"weight tor_routing +0 -> -1"}, {}, {}, {"weight tor_routing -1 -> -2"}, {}};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(learn("k" + std::to_string(i), {"tor_routing"}, true), expected[i]) << i;
  }
  // The seventh verdict changes nothing: -2 was reached at the sixth.
  EXPECT_EQ(learned()["policy"], Json({{"tor_routing", -2}}));
  EXPECT_EQ(learned()["verdicts"], Json({{"attack", 0}, {"mine", 7}}));

  // Kinds seen only in attacks climb to +1 at two and +2 at four; once both verdicts have shown
  // a kind its target is 0 again.
  TempFolder other;
  std::vector<Messages> got;
  for (int i = 0; i < 4; ++i) {
    got.push_back(*learn_from_verdict(
        other.path(), case_record("a" + std::to_string(i), {"fresh_file"}), false, "stop", kNow));
  }
  EXPECT_EQ(got, (std::vector<Messages>{
                     {}, {"weight fresh_file +0 -> +1"}, {}, {"weight fresh_file +1 -> +2"}}));
  // The target drops from +2 to 0 at once, but the weight moves only one step towards it.
  EXPECT_EQ(
      *learn_from_verdict(other.path(), case_record("m", {"fresh_file"}), true, "trust", kNow),
      Messages{"weight fresh_file +2 -> +1"});
}

TEST_F(Learning, ALoweringThatWouldHideAnAttackShapeIsRefused) {
  EXPECT_EQ(learn("k1", {"beaconing", "fan_out"}, true), Messages{});
  EXPECT_EQ(learn("k2", {"beaconing", "fan_out"}, true), Messages{});
  // Both kinds reach three verdicts together, but only beaconing goes down. A refusal gives no
  // message; it is found only in learned.json.
  EXPECT_EQ(learn("k3", {"beaconing", "fan_out"}, true), Messages{"weight beaconing +0 -> -1"});
  EXPECT_EQ(
      dir.read("learned.json"),
      R"({"at":1700000000,"confirmed":[],"policy":{"beaconing":-1},"refused":["fan_out to -1: runs_from_temp + fan_out would no longer be reported"],"shapes":[],"verdicts":{"attack":0,"mine":3}})");

  // unusual_port is kept reportable by system_tool_misuse + unusual_port; the others go down.
  TempFolder other;
  std::vector<std::string> kinds = {"unusual_port", "user_writable_path", "tor_routing",
                                    "llm_api_host"};
  Messages third, sixth;
  for (int i = 1; i <= 6; ++i) {
    auto messages = learn_from_verdict(other.path(), case_record("k" + std::to_string(i), kinds),
                                       true, "trust", kNow);
    ASSERT_TRUE(messages);
    if (i == 3) third = *messages;
    if (i == 6) sixth = *messages;
  }
  EXPECT_EQ(third, (Messages{"weight user_writable_path +0 -> -1", "weight tor_routing +0 -> -1",
                             "weight llm_api_host +0 -> -1"}));
  // Six verdicts ask for -2, one step per threshold. unusual_port was stopped at the first step,
  // so its refusal below still reads "to -1".
  EXPECT_EQ(sixth, (Messages{"weight user_writable_path -1 -> -2", "weight tor_routing -1 -> -2",
                             "weight llm_api_host -1 -> -2"}));
  Json file = parse_json(other.read("learned.json")).value_or(Json());
  EXPECT_EQ(file["policy"],
            Json({{"llm_api_host", -2}, {"tor_routing", -2}, {"user_writable_path", -2}}));
  EXPECT_EQ(
      file["refused"],
      Json::array(
          {"unusual_port to -1: system_tool_misuse + unusual_port would no longer be reported"}));
}

TEST_F(Learning, AnAttackOfTheOwnerKeepsItsKindsReportable) {
  // tor_routing at +1 would drift back to 0, but the confirmed attack llm_api_host +
  // tor_routing would then fall from 5 points to WATCH.
  dir.write("learned.json", R"({"policy":{"tor_routing":1}})");
  // One attack with tor_routing is below the two needed for +1, so its target is 0 and the seeded
  // weight would step down. The confirmed case recorded by this very call already blocks that.
  EXPECT_EQ(learn("attack", {"tor_routing", "llm_api_host"}, false, "confirm"), Messages{});
  EXPECT_EQ(learned()["policy"], Json({{"tor_routing", 1}}));
  EXPECT_EQ(
      learned()["refused"],
      Json::array({"tor_routing to +0: llm_api_host + tor_routing would no longer be reported"}));
  // Without that attack the weight drifts back.
  TempFolder other;
  other.write("learned.json", R"({"policy":{"tor_routing":1}})");
  // The weight drifts although this case does not contain tor_routing: saved weights are
  // reconsidered at every verdict.
  EXPECT_EQ(
      *learn_from_verdict(other.path(), case_record("m", {"llm_api_host"}), true, "trust", kNow),
      Messages{"weight tor_routing +1 -> +0"});
}

TEST_F(Learning, OldWeightsDriftBackAndDamagedEntriesAreDropped) {
  dir.write("learned.json", R"({"policy":{"beaconing":2,"web_shell_file":2,"fresh_file":1.5,
      "unusual_port":5,"no_such_kind":1},"shapes":"damaged"})");
  // Only beaconing is reported, so the other entries were dropped and did not drift step by step.
  // web_shell_file goes although it has the same number as beaconing, and the damaged shapes do
  // not spoil the policy.
  EXPECT_EQ(learn("k1", {"tor_routing"}, true), Messages{"weight beaconing +2 -> +1"});
  EXPECT_EQ(learned()["policy"], Json({{"beaconing", 1}}));
  EXPECT_EQ(learn("k2", {"tor_routing"}, true), Messages{"weight beaconing +1 -> +0"});
  // A weight that reaches 0 leaves the policy; it is not stored as 0.
  EXPECT_EQ(learned()["policy"], Json::object());

  dir.write("learned.json", "[1, 2]");  // damaged: an empty working policy
  // This is the third trusted case with tor_routing. The tally survives the damaged learned.json
  // because it is counted from verdicts.jsonl.
  EXPECT_EQ(learn("k3", {"tor_routing"}, true), Messages{"weight tor_routing +0 -> -1"});
}

TEST_F(Learning, PairsOfAttackKindsBecomeSignsOfAttack) {
  EXPECT_EQ(learn("a1", {"runs_from_temp", "unusual_port"}, false, "stop"), Messages{});
  // The second attack brings both kinds and their pair to two. beaconing has been seen once, so it
  // gets neither a weight nor a pair.
  EXPECT_EQ(learn("a2", {"runs_from_temp", "unusual_port", "beaconing"}, false, "stop"),
            (Messages{"weight runs_from_temp +0 -> +1", "weight unusual_port +0 -> +1",
                      "runs_from_temp with unusual_port is now a sign of attack here"}));
  EXPECT_EQ(learned()["shapes"], Json::array({Json::array({"runs_from_temp", "unusual_port"})}));
  // Not announced again while learned.json lists it.
  EXPECT_EQ(learn("a3", {"runs_from_temp", "unusual_port"}, false, "stop"), Messages{});

  // Seen in four attacks and once in a program of the owner: not kept.
  TempFolder other;
  for (int i = 0; i < 4; ++i) {
    (void)learn_from_verdict(other.path(),
                             case_record("a" + std::to_string(i), {"fan_out", "fresh_file"}), false,
                             "stop", kNow);
  }
  (void)learn_from_verdict(other.path(), case_record("m", {"fan_out", "fresh_file", "tor_routing"}),
                           true, "trust", kNow);
  Json file = parse_json(other.read("learned.json")).value_or(Json());
  EXPECT_EQ(file["shapes"], Json::array());
}

TEST_F(Learning, AtMostTwentyPairsStrongestFirst) {
  // Two attacks over 7 kinds give 21 pairs; a third attack strengthens one of them.
  std::vector<std::string> kinds = {"beaconing",      "fan_out",     "fresh_file",  "llm_api_host",
                                    "runs_from_temp", "tor_routing", "unusual_port"};
  // The word stays trust while the flag says attack; the flag alone decides the verdict.
  learn("a1", kinds, false);
  learn("a2", kinds, false);
  learn("a3", {"tor_routing", "unusual_port"}, false);
  Json shapes = learned()["shapes"];
  ASSERT_EQ(shapes.size(), 20u);
  // This pair has three attacks and the other twenty have two each, which puts it first although
  // it is last in the alphabet.
  EXPECT_EQ(shapes[0], Json::array({"tor_routing", "unusual_port"}));
  EXPECT_EQ(shapes[1], Json::array({"beaconing", "fan_out"}));
  // Ties are in alphabetical order: the pairs starting with beaconing, fan_out, fresh_file and
  // llm_api_host take 6 + 5 + 4 + 3 = 18 places, from index 1 to 18. This one follows, and
  // runs_from_temp with unusual_port is cut.
  EXPECT_EQ(shapes[19], Json::array({"runs_from_temp", "tor_routing"}));  // the 21st is cut
}

TEST_F(Learning, TheNewestVerdictOfACaseCountsOnce) {
  // Counted one by one, nine trusted verdicts would bring tor_routing to -2. As one case they stay
  // below three and move nothing.
  for (int i = 0; i < 9; ++i) learn("same", {"tor_routing"}, true);
  learn("same", {"tor_routing"}, false, "confirm");  // trusted, then confirmed: an attack
  EXPECT_EQ(lines_of(dir.read("verdicts.jsonl")).size(), 10u);
  EXPECT_EQ(learned()["verdicts"], Json({{"attack", 1}, {"mine", 0}}));
  EXPECT_EQ(learned()["confirmed"], Json::array({"same"}));
  EXPECT_EQ(learned()["policy"], Json::object());
}

TEST_F(Learning, KeepsTheNewestThousandLinesDamagedOnesIncluded) {
  // With the 999 lines below this makes exactly 1000, so the next verdict pushes this one out.
  std::string seeded = verdict_line("oldest", R"(["tor_routing"])", false) + "\n";
  std::vector<std::string> kept;
  for (int i = 1; i < 1000; ++i) {
    // A third each of blank lines, lines that are not JSON, and verdicts ending in a carriage
    // return.
    std::string line = i % 3 == 0 ? ""
                       : i % 3 == 1
                           ? "not json " + std::to_string(i)
                           : verdict_line("m" + std::to_string(i), R"(["fan_out"])", true) + "\r";
    seeded += line + "\n";
    if (line.ends_with('\r')) line.pop_back();  // carried over without it
    kept.push_back(line);
  }
  dir.write("verdicts.jsonl", seeded);
  learn("newest", {"beaconing"}, true);
  std::vector<std::string> lines = lines_of(dir.read("verdicts.jsonl"));
  ASSERT_EQ(lines.size(), 1000u);
  // Blank and damaged lines keep their place in the file and use up part of the thousand.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), kept);
  EXPECT_NE(lines.back().find(R"("key":"newest")"), std::string::npos);
  // The oldest line aged out: its attack no longer counts; the lines with a carriage return do.
  EXPECT_EQ(learned()["verdicts"], Json({{"attack", 0}, {"mine", 334}}));
}

TEST_F(Learning, CountsTheNewestFiveHundredCases) {
  std::string seeded;
  for (int i = 0; i < 500; ++i) {
    seeded +=
        verdict_line("k" + std::to_string(i), R"(["beaconing","owner_trusted"])", false) + "\n";
  }
  dir.write("verdicts.jsonl", seeded);
  // This is the 501st case, so k0 falls out of the count and k1 becomes the oldest.
  learn("k500", {"beaconing"}, false, "confirm");
  Json file = learned();
  EXPECT_EQ(file["verdicts"], Json({{"attack", 500}, {"mine", 0}}));
  ASSERT_EQ(file["confirmed"].size(), 500u);
  // The seeded lines say trust in their how field and are listed as confirmed all the same,
  // because their verdict is attack.
  EXPECT_EQ(file["confirmed"][0], "k1");
  EXPECT_EQ(file["confirmed"][499], "k500");
}

TEST_F(Learning, WriteFailuresAreReturned) {
  // learned.json cannot be written: the verdict line stays and counts at the next verdict.
  std::filesystem::create_directories(dir.file("learned.json"));
  auto failed =
      learn_from_verdict(dir.path(), case_record("k1", {"fresh_file"}), false, "stop", kNow);
  EXPECT_FALSE(failed);
  EXPECT_EQ(lines_of(dir.read("verdicts.jsonl")).size(), 1u);
  std::filesystem::remove(dir.file("learned.json"));
  // The step to +1 needs two attacks, so this message proves that the line of k1 was counted
  // although its own call failed.
  EXPECT_EQ(learn("k2", {"fresh_file"}, false), Messages{"weight fresh_file +0 -> +1"});

  // verdicts.jsonl cannot be written: nothing is learned.
  fake.files.fail("write", "verdicts.jsonl");
  EXPECT_FALSE(
      learn_from_verdict(dir.path(), case_record("k3", {"fresh_file"}), false, "stop", kNow));
  // Cleared so that the next failure comes from the plain file alone.
  fake.files.clear_failures();
  EXPECT_EQ(lines_of(dir.read("verdicts.jsonl")).size(), 2u);
  // k1 and k2 only: the failed call for k3 left no trace in either file.
  EXPECT_EQ(learned()["verdicts"]["attack"], 2);

  // The state folder cannot be made: a file stands where it should be.
  dir.write("plain", "x");
  EXPECT_FALSE(learn_from_verdict(dir.file("plain/state"), case_record("k4", {"fresh_file"}), false,
                                  "stop", kNow));
}

TEST_F(Learning, VerdictsRecordedAtTheSameMomentAllCount) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 5; ++i) {
        // Every key is different, since verdicts on the same case would count once and hide a lost
        // one.
        auto key = "t" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(
            learn_from_verdict(dir.path(), case_record(key, {"fan_out"}), true, "trust", kNow));
      }
    });
  }
  // All writers must be done before the files are read.
  for (auto& thread : threads) thread.join();
  // 8 threads with 5 verdicts each. If two calls read the history at the same time and both wrote
  // it back, a line would be missing.
  EXPECT_EQ(lines_of(dir.read("verdicts.jsonl")).size(), 40u);
  // The last call to write learned.json must have seen the lines of all the others.
  EXPECT_EQ(learned()["verdicts"]["mine"], 40);
}

TEST_F(Learning, ResetForgetsBothFiles) {
  learn("k1", {"fan_out"}, true);
  ASSERT_TRUE(dir.exists("learned.json"));
  EXPECT_TRUE(reset_learned(dir.path()));
  EXPECT_FALSE(dir.exists("verdicts.jsonl"));
  EXPECT_FALSE(dir.exists("learned.json"));
  EXPECT_TRUE(reset_learned(dir.path()));                  // nothing left: still fine
  EXPECT_TRUE(reset_learned(dir.file("no/such/folder")));  // nothing ever learned

  // A removal that fails is reported, and the other file goes all the same.
  learn("k2", {"fan_out"}, true);
  std::filesystem::remove(dir.file("learned.json"));
  // A folder with something inside cannot be deleted as a file or as an empty folder, which forces
  // the removal to fail.
  std::filesystem::create_directories(dir.file("learned.json/inner"));
  auto reset = reset_learned(dir.path());
  ASSERT_FALSE(reset);
  // The error names the file that stayed behind, so the caller can tell which of the two it was.
  EXPECT_NE(reset.error().find("learned.json cannot be removed: "), std::string::npos)
      << reset.error();
  EXPECT_FALSE(dir.exists("verdicts.jsonl"));
}

}  // namespace
}  // namespace brevant
