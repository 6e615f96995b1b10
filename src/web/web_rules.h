// The web watch's built-in rules: how a log line reads, which targets look like attacks, which
// paths sign in, which parameters pass a command, and what a record number is. Built once on first
// use and shared read-only.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "base/fixed_regex.h"

namespace brevant {

struct AttackRule {
  std::string_view pattern;
  std::string_view label;
};

// The attack rows, tried in this order: a target takes the label of the first row that matches.
inline constexpr std::array<AttackRule, 5> ATTACK_RULES = {{
    {R"((?i)\bunion\b.{0,40}\bselect\b|'\s*or\s*'?\d+'?\s*=\s*'?\d|\bsleep\(\d+\)|\bwaitfor\s+delay\b|information_schema|;\s*drop\s+table)",
     "SQL injection"},
    {R"((?i)\.\./\.\./|\.\.\\\.\.\\|/etc/passwd|win\.ini|boot\.ini)", "path traversal"},
    {R"((?i)[;|`]\s*(cat|id|whoami|uname|wget|curl|nc|bash|sh)\b|\$\((id|whoami|cat)\b)",
     "command injection"},
    {R"((?i)\{\{\s*\d+\s*\*\s*\d+\s*\}\}|\$\{\s*\d+\s*\*\s*\d+\s*\}|<%=\s*\d+\s*\*)",
     "template injection"},
    // The instance metadata address, Google Cloud's metadata host name, other URL schemes and
    // this machine's loopback handed to the application as a parameter.
    {R"((?i)169\.254\.169\.254|metadata\.google\.internal|=(gopher|file|dict)://|=https?://(127\.0\.0\.1|localhost)\b)",
     "server-side request forgery"},
}};

struct WebRules {
  // A CRI container log line; group 1 is the message.
  FixedPattern cri_line{R"(^\S+ (?:stdout|stderr) [FP] (.*)$)"};
  // The common and combined access-log formats: client, method, target, status.
  FixedPattern access_line{R"(^(\S+) \S+ \S+ \[[^\]]*\] "([A-Z]+) (\S+)[^"]*" (\d{3}))"};
  FixedPatternSet attack_rules;
  FixedPattern command_parameter{R"((?i)[?&](cmd|exec|command|shell|execute|run)=)"};
  FixedPattern sign_in_path{
      R"((?i)/(wp-login\.php|login|signin|sign-in|logon|auth|authenticate|session|token|oauth/token)(/|\.|$))"};
  FixedPattern digit_run{R"(\d{1,12})"};

  WebRules();
};

// The rules, built on first use (a pattern that does not compile is fatal then).
const WebRules& web_rules();

// False only when no attack row can match the text: a cheap test made before the rows run.
bool may_match_attack_rule(std::string_view decoded);

// The label of the first attack row that matches somewhere in the decoded target (a view of
// `ATTACK_RULES`, valid for the whole run).
std::optional<std::string_view> attack_label(std::string_view decoded);

}  // namespace brevant
