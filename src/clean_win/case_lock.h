// One restore of a case at a time: a lock file beside the case's clean-up record. A restore holds
// it from its first read of the record to its last write; the agent's move of a file it waited
// for, and `trust`'s end of those waits, hold it too, so neither falls between a restore's look
// at a step and its change of it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/platform.h"

namespace brevant {

// How long a restore (or `trust`) waits for another one of the same case.
inline constexpr std::chrono::seconds kCaseLockWait{30};

// `<case id>.lock` in the records' folder (cleanup/): never of the form of a temporary the start-up
// sweep removes, and no record.
std::string case_lock_name(std::string_view case_id);

// The case's lock, taken within `wait` (tried again every 100 ms); a null lock when another holder
// kept it all that time; an error when it cannot be taken at all (no records folder that is the
// agent's own, another file in its place).
Result<std::unique_ptr<platform::FileLock>> lock_case(std::string_view state_folder,
                                                      std::string_view case_id,
                                                      std::chrono::milliseconds wait);

}  // namespace brevant
