/*
 * Exercises hold_while_settling, which tells whether a case that turned hostile by score is held,
 * and write_settled_file, which stores the held keys. A hold during the learning period puts the
 * key into settled_held and writes settled.json when the set has changed. Once the period is over,
 * that set decides who stays held. hold_reasons records why a case was held, and the tests read it
 * beside the file to see which path was taken.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "fakes/fake_platform.h"
#include "support/case_ids.h"
#include "support/temp_folder.h"
#include "watch/state/watch_state.h"

namespace brevant {
namespace {

using testing::id;
using testing::TempFolder;

constexpr double kUntil = 1700003600.5;
// Only the opening words, up to "level", decide whether a reason counts as hostile by score; what
// follows them is free text.
constexpr std::string_view kHostile = "it reached the hostile level on destinations, identity";

class Settling : public ::testing::Test {
 protected:
  Settling() {
    state = new_watch_context(nullptr, true, "salt", 2, "");
    state.state_folder = dir.path();
    state.learning_until = kUntil;
  }
  std::string settled() const { return dir.read("settled.json"); }

  fakes::FakePlatform fake;
  TempFolder dir;
  WatchState state;
};

TEST_F(Settling, HoldsHostileByScoreWhileLearningAndAfterForThoseMetThen) {
  const double learning = kUntil - 10;
  EXPECT_TRUE(hold_while_settling(state, id(1), kHostile, learning));
  EXPECT_EQ(state.hold_reasons[id(1)], "learning");
  EXPECT_EQ(settled(), R"({"held":[")" + id(1) + R"("],"until":1700003600.5})");

  // Held again without rewriting the file.
  std::filesystem::remove(dir.file("settled.json"));
  // The file was removed so that a rewrite would show: the key is already in the set, so there is
  // nothing new to store.
  EXPECT_TRUE(hold_while_settling(state, id(1), kHostile, learning));
  EXPECT_FALSE(dir.exists("settled.json"));

  // A second key: the whole set, by bytes.
  EXPECT_TRUE(hold_while_settling(state, id(0), kHostile, learning));
  EXPECT_EQ(settled(), R"({"held":[")" + id(0) + R"(",")" + id(1) + R"("],"until":1700003600.5})");

  // After the learning period (its end included) only keys met during it stay held.
  state.hold_reasons.clear();
  // The reasons were just cleared, so it is settled_held that keeps this key held, now under
  // another reason.
  EXPECT_TRUE(hold_while_settling(state, id(1), kHostile, kUntil));
  EXPECT_EQ(state.hold_reasons[id(1)], "here first");
  EXPECT_FALSE(hold_while_settling(state, id(2), kHostile, kUntil + 1));
  EXPECT_FALSE(state.hold_reasons.contains(id(2)));
  EXPECT_EQ(state.settled_held.size(), 2u);
}

TEST_F(Settling, RuleReasonsAndConfirmedCasesAreNeverHeld) {
  const double learning = kUntil - 10;
  // The match is case-sensitive and needs the whole opening phrase at the start of the reason.
  const std::string_view never[] = {
      "a credential theft command is running",
      "it reached the hostile leve",  // one character short
      "It reached the hostile level on identity",
      "",
  };
  for (std::string_view reason : never) {
    EXPECT_FALSE(hold_while_settling(state, id(1), reason, learning)) << reason;
  }
  EXPECT_TRUE(hold_while_settling(state, id(3), "it reached the hostile level", learning));
  state.confirmed_cases.insert(id(3));
  // The key is already in settled_held from the call above, so confirmation has to outrank both
  // the learning period and an earlier hold.
  EXPECT_FALSE(hold_while_settling(state, id(3), kHostile, learning));
  EXPECT_FALSE(hold_while_settling(state, id(3), kHostile, kUntil + 1));
  // The refused calls add no reason and leave the one from the successful hold in place.
  EXPECT_EQ(state.hold_reasons.size(), 1u);

  // No learning period at all: nothing new is held.
  state.learning_until = 0;
  EXPECT_FALSE(hold_while_settling(state, id(4), kHostile, 1));
}

TEST_F(Settling, KeepsAtMostTwoThousandKeysButHoldsEveryProgram) {
  for (int i = 0; i < 2000; ++i) state.settled_held.insert(id(i));
  std::filesystem::remove(dir.file("settled.json"));
  // The limit applies to the remembered keys, not to the decision: with the set full the program
  // is still held, but as the set does not change, no file is written.
  EXPECT_TRUE(hold_while_settling(state, id(5000), kHostile, kUntil - 1));
  EXPECT_EQ(state.hold_reasons[id(5000)], "learning");
  EXPECT_EQ(state.settled_held.size(), 2000u);
  EXPECT_FALSE(state.settled_held.contains(id(5000)));
  EXPECT_FALSE(dir.exists("settled.json"));
  // After the period the key that did not fit is not held.
  EXPECT_FALSE(hold_while_settling(state, id(5000), kHostile, kUntil));

  // Freeing one place lets the same key in, and the file then lists 2000 keys with this one sorted
  // last, at index 1999.
  state.settled_held.erase(id(0));
  EXPECT_TRUE(hold_while_settling(state, id(5000), kHostile, kUntil - 1));
  Json file = parse_json(settled()).value_or(Json());
  EXPECT_EQ(file["held"].size(), 2000u);
  EXPECT_EQ(file["held"][1999], id(5000));
}

TEST_F(Settling, AFailedWriteStillHoldsAndTheNextWriteCarriesEverything) {
  fake.files.fail("write", "settled");
  EXPECT_TRUE(hold_while_settling(state, id(1), kHostile, kUntil - 1));
  EXPECT_FALSE(dir.exists("settled.json"));
  fake.files.clear_failures();
  // The failed write left id(1) in the set, and a write stores the whole set, so this one brings
  // both keys to disk.
  EXPECT_TRUE(hold_while_settling(state, id(2), kHostile, kUntil - 1));
  EXPECT_EQ(settled(), R"({"held":[")" + id(1) + R"(",")" + id(2) + R"("],"until":1700003600.5})");
  // No leftover temporary files.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    files += 1;
    (void)entry;
  }
  EXPECT_EQ(files, 1);
}

TEST_F(Settling, SettledFileForms) {
  state.settled_held.clear();
  state.learning_until = 0;
  write_settled_file(state);
  EXPECT_EQ(settled(), R"({"held":[],"until":0.0})");
  // JSON has no infinity, so an endless learning period is written as null.
  state.learning_until = INFINITY;
  write_settled_file(state);
  EXPECT_EQ(settled(), R"({"held":[],"until":null})");
  // Without a state folder nothing is written, and the program is still held.
  state.state_folder.reset();
  state.learning_until = kUntil;
  std::filesystem::remove(dir.file("settled.json"));
  EXPECT_TRUE(hold_while_settling(state, id(1), kHostile, 0));
  EXPECT_FALSE(dir.exists("settled.json"));
}

}  // namespace
}  // namespace brevant
