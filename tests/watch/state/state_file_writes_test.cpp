#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "base/state_files.h"
#include "support/case_ids.h"
#include "watch/state/paused_world.h"

namespace brevant {
namespace {

using testing::id;

constexpr double kNow = 1700000000.5;

class StateFileWrites : public testing::PausedWorld {
 protected:
  StateFileWrites() {
    run(100);
    run(101);
    run(102);
  }

  // Runs `change` on the state with its writes deferred into a batch of its own.
  StateFileBatch deferred(const std::function<void(WatchState&)>& change) {
    StateFileBatch batch;
    DeferStateFiles defer(state, batch);
    change(state);
    return batch;
  }
  // Writes a batch the way a holder does once it has let the lock go.
  void write(const StateFileBatch& batch) {
    for (const StateFileOutcome& outcome : write_state_file_batch(batch))
      note_state_file(state, outcome);
  }
  std::optional<std::string> file_now() {
    if (!dir.exists("kestrane-paused.json")) return std::nullopt;
    return paused_file();
  }
};

// Pauses the program `pid` (as started by `run`) as case `n`.
void pause(WatchState& state, int n, uint32_t pid) {
  add_paused_members(state, id(n), {{pid, 133000000000000000ull + pid}}, "tool.exe", kNow);
}
void release(WatchState& state, int n) {
  std::vector<ProcessEntry> rows = list_processes();
  finish_paused(state, id(n), FinishHow::release, rows, kNow, false);
}

// Each series of changes, deferred and written after, leaves the file (and what the state knows
// of it) exactly as writing at once after each change does. The paused-programs file is on disk
// already while the holder works, so what it pauses is on record; only its flush waits.
TEST_F(StateFileWrites, ADeferredBatchLeavesTheFileAsWritingAtOnceDoes) {
  struct Case {
    const char* label;
    std::function<void(WatchState&)> change;
  };
  const Case cases[] = {
      {"one pause", [](WatchState& s) { pause(s, 1, 100); }},
      {"two cases, one joined twice",
       [](WatchState& s) {
         pause(s, 1, 100);
         pause(s, 2, 101);
         pause(s, 1, 102);
       }},
      {"paused then released: no file",
       [](WatchState& s) {
         pause(s, 1, 100);
         release(s, 1);
       }},
      {"one of two released",
       [](WatchState& s) {
         pause(s, 1, 100);
         pause(s, 2, 101);
         release(s, 1);
       }},
  };
  for (const Case& c : cases) {
    testing::TempFolder at_once_dir;
    WatchState at_once = new_watch_context(nullptr, true, std::string(64, '0'), 0, "c:\\windows\\");
    at_once.state_folder = at_once_dir.path();
    c.change(at_once);

    std::filesystem::remove(dir.file("kestrane-paused.json"));
    state = new_watch_context(nullptr, true, std::string(64, '0'), 0, "c:\\windows\\");
    state.state_folder = dir.path();
    StateFileBatch batch = deferred(c.change);
    std::optional<std::string> at_once_text;
    if (at_once_dir.exists("kestrane-paused.json"))
      at_once_text = at_once_dir.read("kestrane-paused.json");
    EXPECT_EQ(file_now(), at_once_text) << c.label;
    for (const StateFileWrite& write : batch.writes) EXPECT_TRUE(write.flush_only) << c.label;

    write(batch);
    if (at_once_dir.exists("kestrane-paused.json")) {
      EXPECT_EQ(file_now(), at_once_dir.read("kestrane-paused.json")) << c.label;
    } else {
      EXPECT_EQ(file_now(), std::nullopt) << c.label;
    }
    EXPECT_EQ(state.paused_file_written, at_once.paused_file_written) << c.label;
  }
}

// Two holders took snapshots of settled.json one after the other; whichever writes first, the
// file ends with the newer one.
TEST_F(StateFileWrites, AnOlderSnapshotNeverReplacesANewerOne) {
  struct Case {
    const char* label;
    bool newer_first;  // the newer batch is written first
    bool newer_removes;
  };
  const Case cases[] = {
      {"older written first", false, false},
      {"newer written first", true, false},
      {"older first, newer removes the file", false, true},
      {"newer removes the file and is written first", true, true},
  };
  const std::string settled = join_path(dir.path(), "settled.json");
  for (const Case& c : cases) {
    std::filesystem::remove(settled);
    state = new_watch_context(nullptr, true, std::string(64, '0'), 0, "c:\\windows\\");
    state.state_folder = dir.path();
    StateFileBatch older = deferred([&](WatchState& s) { store_state_file(s, settled, "older"); });
    StateFileBatch newer = deferred([&](WatchState& s) {
      store_state_file(s, settled, c.newer_removes ? std::nullopt : std::optional<std::string>("newer"));
    });
    std::vector<StateFileOutcome> first = write_state_file_batch(c.newer_first ? newer : older);
    std::vector<StateFileOutcome> second = write_state_file_batch(c.newer_first ? older : newer);

    EXPECT_EQ(second.size(), c.newer_first ? 0u : 1u) << c.label;
    if (c.newer_removes) {
      EXPECT_FALSE(dir.exists("settled.json")) << c.label;
    } else {
      EXPECT_EQ(dir.read("settled.json"), "newer") << c.label;
    }
  }
}

// Outcomes noted out of order: the newer snapshot's outcome stands.
TEST_F(StateFileWrites, TheNewerOutcomeStandsWhateverOrderTheyComeIn) {
  const std::string path = join_path(*state.state_folder, "kestrane-paused.json");
  note_state_file(state, {path, 7, false});
  note_state_file(state, {path, 6, true});
  EXPECT_FALSE(state.paused_file_written);
  note_state_file(state, {path, 8, true});
  EXPECT_TRUE(state.paused_file_written);
  // Another file's outcome says nothing of the paused-programs file.
  note_state_file(state, {join_path(*state.state_folder, "settled.json"), 9, false});
  EXPECT_TRUE(state.paused_file_written);
}

// A change written at once while an older deferred snapshot waits: the waiting one is dropped.
TEST_F(StateFileWrites, AWriteAtOnceOvertakesAWaitingSnapshot) {
  StateFileBatch waiting = deferred([](WatchState& s) { pause(s, 1, 100); });
  pause(state, 2, 101);  // written at once: both cases
  const std::string both = paused_file();
  write(waiting);
  EXPECT_EQ(paused_file(), both);
  EXPECT_NE(both.find(id(2)), std::string::npos);
}

// Within one batch only the last snapshot of each file is written; other files keep their own.
TEST_F(StateFileWrites, ABatchWritesTheLastSnapshotOfEachFileOnce) {
  StateFileBatch batch = deferred([](WatchState& s) {
    s.learning_until = 5;
    s.settled_held = {id(7)};
    write_settled_file(s);
    pause(s, 1, 100);
    s.settled_held = {id(8)};
    write_settled_file(s);
  });
  ASSERT_EQ(batch.writes.size(), 3u);
  EXPECT_TRUE(batch.writes[1].flush_only);
  std::vector<StateFileOutcome> outcomes = write_state_file_batch(batch);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].path, join_path(dir.path(), "settled.json"));
  EXPECT_EQ(outcomes[0].version, batch.writes[2].version);
  EXPECT_EQ(dir.read("settled.json"), R"({"held":[")" + id(8) + R"("],"until":5.0})");
  EXPECT_NE(paused_file().find(id(1)), std::string::npos);
}

// A write that fails leaves no file, and the state says so: the cycle must not take the missing
// file for the owner's `forget` and drop the cases while their programs stay suspended.
TEST_F(StateFileWrites, AFailedWriteIsNotTakenForAWrittenFile) {
  fake.files.fail("rename", "kestrane-paused.json");
  write(deferred([](WatchState& s) { pause(s, 1, 100); }));
  EXPECT_FALSE(dir.exists("kestrane-paused.json"));
  EXPECT_FALSE(state.paused_file_written);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "no temporary file is left";
}

// Through the lock: the work's snapshots are written after it, also when the work fails.
TEST_F(StateFileWrites, HoldThenWriteWritesAfterTheLockAndEvenAfterAFailure) {
  PoisonLock<WatchState> shared(std::move(state));
  bool seen_during = true;
  bool held = hold_then_write_files(shared, false, [&](WatchState& s) {
    s.settled_held = {id(1)};
    write_settled_file(s);
    seen_during = dir.exists("settled.json");
    return true;
  });
  EXPECT_TRUE(held);
  EXPECT_FALSE(seen_during);
  EXPECT_NE(dir.read("settled.json").find(id(1)), std::string::npos);

  EXPECT_THROW(hold_then_write_files(shared, false,
                                     [&](WatchState& s) -> bool {
                                       s.settled_held = {id(2)};
                                       write_settled_file(s);
                                       throw std::runtime_error("cycle failed");
                                     }),
               std::runtime_error);
  EXPECT_NE(dir.read("settled.json").find(id(2)), std::string::npos);
  EXPECT_TRUE(shared.is_poisoned());
  // A poisoned lock: the work does not run and nothing is written.
  bool ran = false;
  EXPECT_FALSE(hold_then_write_files(shared, false, [&](WatchState&) { return ran = true; }));
  EXPECT_FALSE(ran);
}

// Several holders pausing and releasing at once: the file always ends as the state's last list.
TEST_F(StateFileWrites, ConcurrentPausesAndReleasesLeaveTheNewestList) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 12;
  for (int t = 0; t < kThreads; ++t)
    for (int r = 0; r < kRounds; ++r) run(1000 + t * 100 + r);
  PoisonLock<WatchState> shared(std::move(state));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&shared, t] {
      for (int r = 0; r < kRounds; ++r) {
        const int n = 100 + t * 100 + r;
        hold_then_write_files(shared, false, [&](WatchState& s) {
          pause(s, n, static_cast<uint32_t>(1000 + t * 100 + r));
          return true;
        });
        // Every case but each holder's last is released again.
        if (r + 1 < kRounds) {
          hold_then_write_files(shared, false, [&](WatchState& s) {
            release(s, n);
            return true;
          });
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  auto final_state = shared.lock();
  ASSERT_EQ(final_state->paused.size(), static_cast<std::size_t>(kThreads));
  Json expected = Json::object();
  for (const PausedEntry& entry : final_state->paused) expected[entry.key] = Json::object();
  auto file = parse_json(paused_file());
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), expected.size());
  for (const auto& [key, value] : expected.items()) EXPECT_TRUE(file->contains(key)) << key;
  EXPECT_TRUE(final_state->paused_file_written);
}

}  // namespace
}  // namespace brevant
