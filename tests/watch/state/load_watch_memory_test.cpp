/*
 * Writes the agent's memory files into a temporary folder, loads them into a new WatchState and
 * compares the tables that result. The paused cases, the baseline with the seen detections, the
 * habits and the startup baseline each come from a file of their own. A missing or unusable file
 * leaves its table empty, and for the startup baseline it also sets baseline_new. Files must be
 * written before loaded() runs, because a state shows the folder as it was at that call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <limits>

#include "fakes/fake_platform.h"
#include "support/case_ids.h"
#include "support/links.h"
#include "support/temp_folder.h"
#include "watch/state/watch_state.h"

namespace brevant {
namespace {

using testing::id;
using testing::TempFolder;

// A well-formed case key: 32 lower-case hex digits. The paused test derives a key that is too
// short from it.
const std::string kKey = "0123456789abcdef0123456789abcdef";

class LoadWatchMemory : public ::testing::Test {
 protected:
  // Starts from a new context on each call, so nothing from an earlier load in the same test can
  // show up in the result.
  WatchState loaded(bool clean = true) {
    WatchState state = new_watch_context(nullptr, true, "", 0, "");
    load_watch_memory(state, dir.path(), clean);
    return state;
  }
  std::vector<PausedEntry> paused_from(std::string_view text) {
    dir.write("kestrane-paused.json", text);
    return loaded().paused_loaded;
  }

  fakes::FakePlatform fake;
  TempFolder dir;
};

TEST_F(LoadWatchMemory, NoFilesGiveEmptyTablesAndANewStartupBaseline) {
  WatchState state = loaded(false);
  EXPECT_EQ(state.state_folder, dir.path());
  EXPECT_FALSE(state.clean);
  EXPECT_TRUE(state.paused_loaded.empty() && state.baseline.empty() &&
              state.seen_detections.empty() && state.habits.empty());
  ASSERT_TRUE(state.startup_baseline);
  EXPECT_EQ(state.startup_baseline->path, dir.file("kestrane-startup.json"));
  EXPECT_TRUE(state.startup_baseline->fingerprints.empty());
  // Tells a startup baseline that has yet to be made from one that was read and is empty.
  EXPECT_TRUE(state.startup_baseline->baseline_new);
}

TEST_F(LoadWatchMemory, PausedEntriesAreTakenOnlyWhenWholeAndWellFormed) {
  // 100 characters; the JSON escape \u0001 is one control character.
  const std::string name100 = std::string(78, 'n') + "<\\u0001" + std::string(20, 'z');
  // Keys of 31 characters, in upper case or with a "g" are refused. One bad member drops its whole
  // case: id(1) has a pair without a start, id(2) a negative pid, id(5) a pid written as 1.0, and
  // id(6) an object in place of the list. Missing members are accepted, as in id(4), and so is a
  // value that is no object, as in id(7); both give an entry with defaults.
  std::vector<PausedEntry> entries =
      paused_from("{\"" + kKey +
                  "\":{\"at\":1700000000.5,\"held\":true,\"name\":\"cmd.exe\","
                  "\"members\":[[1234,9007199254740993],[7,5]]},"
                  "\"" +
                  kKey.substr(1) +
                  "\":{\"members\":[[1,1]]},"
                  "\"" +
                  std::string(32, 'A') +
                  "\":{\"members\":[[1,1]]},"
                  "\"0123456789abcdef0123456789abcdeg\":{\"members\":[[1,1]]},"
                  "\"" +
                  id(1) +
                  "\":{\"members\":[[100,5],[200]]},"
                  "\"" +
                  id(2) +
                  "\":{\"members\":[[-1,5]]},"
                  "\"" +
                  id(3) +
                  "\":{\"members\":[[4294967396,-7],[5,1e30],[6,5.7],[7,18446744073709551616],"
                  "[8,18446744073709551615,\"more\"]],\"held\":\"yes\",\"name\":\"" +
                  name100 +
                  "\"},"
                  "\"" +
                  id(4) +
                  "\":{\"at\":\"soon\"},"
                  "\"" +
                  id(5) +
                  "\":{\"members\":[[1.0,5]]},"
                  "\"" +
                  id(6) +
                  "\":{\"members\":{\"a\":[1,5]}},"
                  "\"" +
                  id(7) + "\":[]}");
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Entries come out in key order, so kKey is last although the file has it first. In id(3) the
  // pid 4294967396 keeps its low 32 bits, 100; the start -7 becomes 0, 5.7 becomes 5, and starts
  // too large become the maximum. The name has "<" and the control character replaced by spaces
  // and is cut from 100 to 80 characters. The start 9007199254740993 is 2^53 + 1, which a double
  // cannot hold, so it must be read as an integer.
  EXPECT_EQ(entries,
            (std::vector<PausedEntry>{
                PausedEntry{id(3),
                            {{100, 0}, {5, max}, {6, 5}, {7, max}, {8, max}},
                            std::string(78, 'n') + "  ",
                            0,
                            false,
                            // A third element: the member's group of origin.
                            {{{8, max}, "more"}}},
                PausedEntry{id(4), {}, "", 0, false, {}},
                PausedEntry{id(7), {}, "", 0, false, {}},
                PausedEntry{
                    kKey, {{1234, 9007199254740993ull}, {7, 5}}, "cmd.exe", 1700000000.5, true, {}},
            }));
}

TEST_F(LoadWatchMemory, OnlyARegularPausedFileOfAtMost199999BytesIsRead) {
  const std::string entry = "{\"" + kKey + "\":{\"members\":[[10,20]]}}";
  // Spaces after the object are valid JSON, so the padding changes the size alone: 199999 bytes
  // load, and one more space makes the same content refused.
  const std::string fits = entry + std::string(199999 - entry.size(), ' ');
  EXPECT_EQ(paused_from(fits).size(), 1u);
  EXPECT_TRUE(paused_from(fits + " ").empty());
  EXPECT_TRUE(paused_from("[1]").empty());
  EXPECT_TRUE(paused_from("{").empty());

  // A link is not followed, even to a good file.
  std::filesystem::remove(dir.file("kestrane-paused.json"));
  // The target holds an entry that loads when read directly, so an empty result can only come from
  // the link. The old file had to go first, as a link cannot be made under a name in use.
  const std::string target = dir.write("elsewhere.json", entry);
  if (!testing::make_symlink(target, dir.file("kestrane-paused.json")))
    GTEST_SKIP() << testing::kNoLinksReason;
  EXPECT_TRUE(loaded().paused_loaded.empty());
}

TEST_F(LoadWatchMemory, AFifoInPlaceOfAMemoryFileIsPassedOverAtOnce) {
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a plain open of any of the four would hang the load.
  for (const char* name : {"kestrane-paused.json", "kestrane-baseline.json", "kestrane-habits.json",
                           "kestrane-startup.json"})
    ASSERT_EQ(::mkfifo(dir.file(name).c_str(), 0600), 0) << name;
  const auto before = std::chrono::steady_clock::now();
  WatchState state = loaded();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_TRUE(state.paused_loaded.empty() && state.baseline.empty() && state.habits.empty());
  EXPECT_TRUE(state.startup_baseline->baseline_new);
}

TEST_F(LoadWatchMemory, TheBaselineAndTheSeenDetections) {
  // Without "last", a.exe takes its "first" value, 5, for both; the number among its remotes is
  // skipped. For b.exe, remotes that are no list count as none. c.exe and d.exe are dropped
  // because "first" is missing or is text. The "#detections" entry fills seen_detections and stays
  // out of the baseline.
  dir.write("kestrane-baseline.json",
            R"({"a.exe":{"first":5,"remotes":["x",2,"y"]},)"
            R"("b.exe":{"first":1.5,"last":9,"remotes":"x"},)"
            R"("c.exe":{"last":9,"remotes":["x"]},)"
            R"("d.exe":{"first":"5"},)"
            R"("#detections":{"first":0,"last":0,"remotes":["a",1,"b"]}})");
  WatchState state = loaded();
  EXPECT_EQ(state.baseline, (std::map<std::string, BaselineEntry>{
                                {"a.exe", {{"x", "y"}, 5, 5}},
                                {"b.exe", {{}, 1.5, 9}},
                            }));
  EXPECT_EQ(state.seen_detections, (std::set<std::string>{"a", "b"}));

  dir.write("kestrane-baseline.json", R"({"a.exe":{"first":5}})");
  EXPECT_TRUE(loaded().seen_detections.empty());
  dir.write("kestrane-baseline.json", R"(["a.exe"])");
  EXPECT_TRUE(loaded().baseline.empty());
}

TEST_F(LoadWatchMemory, Habits) {
  // The number inside the bash list is skipped, sh is dropped because its value is no list, and
  // zsh stays with an empty set.
  dir.write("kestrane-habits.json",
            R"({"bash":["00000000000000aa",1,"00000000000000bb"],"sh":"x","zsh":[]})");
  EXPECT_EQ(loaded().habits, (std::map<std::string, std::set<std::string>>{
                                 {"bash", {"00000000000000aa", "00000000000000bb"}}, {"zsh", {}}}));
}

// Here one bad part fails the whole file, where the other loaders skip just that part: a value
// that is not text, a byte order mark, or anything but white space after the object. With a
// repeated key the last value wins.
TEST_F(LoadWatchMemory, TheStartupBaselineIsReadStrictly) {
  struct Case {
    std::string text;
    std::optional<std::map<std::string, std::string>> map;  // nothing: the file fails
  };
  const std::vector<Case> cases{
      {"{\"k\":\"v\"}\n", std::map<std::string, std::string>{{"k", "v"}}},
      {" \t\r\n{\"k\":\"a\",\"k\":\"b\"} \n", std::map<std::string, std::string>{{"k", "b"}}},
      {"{}", std::map<std::string, std::string>{}},
      {R"({"k":"v","n":1})", std::nullopt},
      {"\xEF\xBB\xBF{\"k\":\"v\"}", std::nullopt},
      {"{\"k\":\"v\"} trailing", std::nullopt},
      {"{\"k\":\"v\"}{}", std::nullopt},
      {"[]", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    dir.write("kestrane-startup.json", c.text);
    WatchState state = loaded();
    ASSERT_TRUE(state.startup_baseline);
    // "{}" and a failed file both give an empty map, so only this flag tells them apart.
    EXPECT_EQ(state.startup_baseline->baseline_new, !c.map) << c.text;
    EXPECT_EQ(state.startup_baseline->fingerprints,
              c.map.value_or(std::map<std::string, std::string>{}))
        << c.text;
  }
}

}  // namespace
}  // namespace brevant
