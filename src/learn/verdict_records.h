// Reading verdicts.jsonl back: its lines, and the verdict records learning counts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "learn/learn.h"

namespace brevant {

// The lines of the file's text without their line feeds, each kept as it is (empty and damaged
// lines included); a final line feed ends the last line.
std::vector<std::string> split_verdict_lines(std::string_view text);

// The newest verdict of each case, at the place of that verdict, oldest first, at most the
// newest 500. Lines that are no JSON, lack a text key or verdict, name no usable kind or give a
// verdict other than "mine" and "attack" are passed over.
std::vector<VerdictRecord> verdict_records(const std::vector<std::string>& lines);

}  // namespace brevant
