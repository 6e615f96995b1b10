/*
 * Takes a case's lock by trying without blocking and sleeping between tries, until the lock is
 * held, a try fails with an error or the time is up.
 */
#include "clean_win/case_lock.h"

#include "base/state_files.h"
#include "clean_win/state_places.h"

namespace brevant {
namespace {

constexpr std::chrono::milliseconds kCaseLockRetry{100};

}  // namespace

std::string case_lock_name(std::string_view case_id) {
  return std::string(case_id) + ".lock";
}

Result<std::unique_ptr<platform::FileLock>> lock_case(std::string_view state_folder,
                                                      std::string_view case_id,
                                                      std::chrono::milliseconds wait) {
  // The records' folder is the agent's own, reached through no link; it is not made here.
  auto folder = open_state_place(state_folder, {"cleanup"}, false);
  if (!folder) return fail(folder.error());
  platform::Clock& clock = platform::clock();
  // Monotonic time keeps the wait the same length when the system clock is changed.
  const auto end = clock.monotonic_now() + wait;
  const std::string path = join_path((*folder)->path(), case_lock_name(case_id));
  while (true) {
    auto lock = platform::files().try_lock_private_file(path);
    if (!lock) return fail(path + ": " + lock.error());
    // The deadline is checked after a try, so a `wait` of zero still tries once. With 250 ms the
    // tries fall at about 0, 100, 200 and 300 ms, and the last returns the null lock.
    if (*lock || clock.monotonic_now() >= end) return lock;
    clock.sleep_for(kCaseLockRetry);
  }
}

}  // namespace brevant
