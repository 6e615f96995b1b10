/*
 * Supplies the PowerShell query for Defender detections and turns its JSON answer into
 * `DefenderDetection` records. The facts store runs the script through `run_powershell` and passes
 * the parsed values to `read_defender_answer`, whose result replaces the stored list. The property
 * names built in the script and the keys read below must stay the same, because a renamed one
 * would read as absent.
 */
#include "base/clip_text.h"
#include "win/win.h"

namespace brevant {
namespace {

constexpr std::size_t kNameChars = 120;
constexpr std::size_t kProcessChars = 80;
constexpr std::size_t kResourceChars = 300;

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// An absent key or a value that is not a JSON boolean counts as false.
bool member_flag(const Json& element, std::string_view key) {
  const Json* value = json_member(element, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

}  // namespace

// The detections (the first 50) joined with the threats they belong to: name, whether it ran,
// whether it is active.
const std::string_view kDefenderScript =
    R"ps($n=@{}; Get-MpThreat | ForEach-Object { )ps"
    R"ps($n[[string]$_.ThreatID]=@([string]$_.ThreatName,[bool]$_.DidThreatExecute,)ps"
    R"ps([bool]$_.IsActive) }; )ps"
    R"ps(@(Get-MpThreatDetection | Select-Object -First 50 | ForEach-Object { )ps"
    R"ps($k=[string]$_.ThreatID; $m=$n[$k]; )ps"
    R"ps([pscustomobject]@{Id=[string]$_.DetectionID;Name=[string]$m[0];)ps"
    R"ps(Executed=[bool]$m[1];Active=[bool]$m[2];)ps"
    R"ps(At=[int64]([DateTimeOffset]$_.InitialDetectionTime).ToUnixTimeSeconds();)ps"
    R"ps(Process=[string]$_.ProcessName;Resource=[string](@($_.Resources)[0])} }) )ps"
    R"ps(| ConvertTo-Json -Compress)ps";

// Cuts a leading scheme and one underscore after it: "file:_C:\a.exe" has four letters before the
// colon, loses five characters, then the underscore, and gives "C:\a.exe". The result is a view
// into the argument, so it must not outlive that text.
std::string_view without_scheme_prefix(std::string_view resource) {
  std::size_t letters = 0;
  while (letters < resource.size() && is_ascii_letter(resource[letters])) ++letters;
  // One letter and a colon is a drive, not a scheme.
  if (letters < 2 || letters >= resource.size() || resource[letters] != ':') return resource;
  resource.remove_prefix(letters + 1);
  if (resource.starts_with('_')) resource.remove_prefix(1);
  return resource;
}

std::vector<DefenderDetection> read_defender_answer(const std::vector<Json>& values) {
  std::vector<DefenderDetection> detections;
  for (const Json& element : values) {
    std::optional<std::string> id = json_text(element, "Id");
    // An element without an id is dropped; every other missing field has a fallback.
    if (!id || id->empty()) continue;
    DefenderDetection detection;
    detection.id = std::move(*id);
    std::string name = json_text(element, "Name").value_or("");
    detection.name = name.empty() ? "a threat" : clip_text(name, kNameChars);
    detection.executed = member_flag(element, "Executed");
    detection.active = member_flag(element, "Active");
    const Json* at = json_member(element, "At");
    // Without a readable integer, `at` keeps the default it was constructed with.
    if (std::optional<int64_t> seconds = at ? json_i64(*at) : std::nullopt) {
      detection.at = static_cast<double>(*seconds);
    }
    detection.process = clip_text(json_text(element, "Process").value_or(""), kProcessChars);
    std::string resource = json_text(element, "Resource").value_or("");
    // The prefix goes before the clipping, so it uses up none of the 300 characters.
    detection.resource = clip_text(without_scheme_prefix(resource), kResourceChars);
    detections.push_back(std::move(detection));
  }
  return detections;
}

}  // namespace brevant
