// The common and combined access-log formats, read by a scanner instead of the pattern: the
// pattern (`WebRules::access_line`) stays the rule, and the scanner gives exactly its groups on
// every valid UTF-8 text, only without running a regular expression on every line.
#pragma once

#include <optional>
#include <string_view>

namespace brevant {

struct AccessLineGroups {
  std::string_view client, method, target, status;
  bool operator==(const AccessLineGroups&) const = default;
};

// The four groups of the access-line pattern matched at the text's start; nothing when the
// pattern does not match. The text must be valid UTF-8.
std::optional<AccessLineGroups> scan_access_line(std::string_view text);

}  // namespace brevant
