// Reading verdicts.jsonl back: the verdict records learning counts from its lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "learn/learn.h"

namespace brevant {

// The newest verdict of each case, at the place of that verdict, oldest first, at most the
// newest 500. Lines that are no JSON, lack a text key or verdict, name no usable kind or give a
// verdict other than "mine" and "attack" are passed over.
std::vector<VerdictRecord> verdict_records(const std::vector<std::string>& lines);

}  // namespace brevant
