// The clean-up record file of one case, read and changed under the state folder's lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace brevant {

enum class RecordState { missing, record, damaged, unreadable };

struct RecordRead {
  RecordState state = RecordState::missing;
  std::vector<Json> steps;  // of a record
};

// A record is one JSON object whose "steps" is an array; anything else that can be read is
// damaged. A file that exists but cannot be read is unreadable.
RecordRead read_cleanup_record(const std::string& path);

// Under the state folder's lock: reads the case's record (missing: no steps; damaged: renamed
// aside first, then no steps; unreadable: nothing happens), lets `change` edit the steps and
// writes them back with "at" = now, or removes the record when none is left. The number of steps
// in the record afterwards, or why it was not written.
Result<std::size_t> change_cleanup_record(
    std::string_view state_folder, std::string_view case_id, double now,
    const std::function<void(std::vector<Json>& steps)>& change);

// Puts `replacement` in the place of the last step equal to `step`, and then makes `step` the
// replacement; an error when the record holds no such step or could not be written.
Status replace_cleanup_step(std::string_view state_folder, std::string_view case_id, Json& step,
                            Json replacement, double now);

}  // namespace brevant
