/*
 * Defines the shared search patterns. constinit makes them constant-initialized, so static
 * initializers elsewhere can refer to them. regex_match_texts returns group 1, which TASK_COMMAND
 * must therefore capture.
 */
#include "startup_win/startup_win.h"

namespace brevant {

constinit const FixedPattern QUOTED_PART(R"re("([^"]+)")re");
constinit const FixedPattern EXECUTABLE_PATH(
    R"re((?i)[a-z]:\\[^"<>|*?\r\n]*?\.(?:exe|dll|bat|cmd|ps1|vbs|vbe|js|jse|wsf|hta|scr|com|msi|lnk)\b)re");
constinit const FixedPattern ENV_TEMP_REF(R"re((?i)(?:%|\$env:)(?:temp|tmp|public)\b)re");
constinit const FixedPattern TASK_COMMAND(
    R"re((?s)<(?:Command|Arguments)>(.*?)</(?:Command|Arguments)>)re");

}  // namespace brevant
