// The case record (one line of cases.jsonl), its console line, and the case store.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace brevant {

inline constexpr std::string_view kCaseStoreFile = "cases.jsonl";
inline constexpr std::string_view kOldCaseStoreFile = "cases.old.jsonl";
inline constexpr std::size_t kCaseStoreRotateBytes = 5242880;

// The ids of the signals whose points are a positive integer, in order.
std::vector<std::string> positive_signal_ids(const Json& signals);

// The record of a finding and its console line ("brevant: PAUSED name (LEVEL) case key: ids").
std::pair<Json, std::string> build_case_record(const Json& finding);

// Appends a record to the store of the state folder, first moving a store above 5 MiB to
// cases.old.jsonl. Failures lose the record silently: the caller prints the case anyway.
void append_case_record(std::string_view state_folder, const Json& record);

// The parsed records of the last n non-blank lines of the store, oldest first. A line that is
// not valid UTF-8 or not JSON is skipped on its own.
std::vector<Json> recent_cases(std::string_view state_folder, std::size_t n);

// The string elements of `object[member]` joined with `separator`; "" when there is no array.
std::string join_array_field(const Json& object, std::string_view member,
                             std::string_view separator);

}  // namespace brevant
