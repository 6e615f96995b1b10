#include "base/clip_text.h"
#include "win/win.h"

namespace brevant {
namespace {

constexpr std::size_t kKindChars = 40;
constexpr std::size_t kWhereChars = 200;
constexpr uint32_t kSearchLimit = 60;
// A bare drive such as "C:\" would match nearly every entry.
constexpr std::size_t kShortestPath = 4;

// The path becomes a quoted literal, and its wildcard characters are escaped, so that a path
// with "[" or "*" matches only itself inside the "-like" patterns below.
constexpr std::string_view kScriptHead =
    "$ErrorActionPreference='Stop'; [Console]::OutputEncoding=[Text.UTF8Encoding]::new(); "
    "$p=[WildcardPattern]::Escape('";

// Every Run value of the current user and of the machine whose data contains the path, then
// every scheduled task action whose program and arguments contain it; the first 6.
constexpr std::string_view kScriptTail =
    R"ps('); $o=@(); )ps"
    R"ps(foreach($k in 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Run',)ps"
    R"ps('HKLM:\Software\Microsoft\Windows\CurrentVersion\Run'){ )ps"
    R"ps($i=Get-ItemProperty -Path $k -ErrorAction SilentlyContinue; )ps"
    R"ps(if($i){ foreach($n in $i.PSObject.Properties){ if([string]$n.Value -like ('*'+$p+'*')){ )ps"
    R"ps($o+=[pscustomobject]@{Kind='startup entry';Where=($k+' : '+$n.Name)} } } } }; )ps"
    R"ps(foreach($t in @(Get-ScheduledTask -ErrorAction SilentlyContinue)){ )ps"
    R"ps(foreach($a in @($t.Actions)){ )ps"
    R"ps(if(([string]$a.Execute+' '+[string]$a.Arguments) -like ('*'+$p+'*')){ )ps"
    R"ps($o+=[pscustomobject]@{Kind='scheduled task';Where=($t.TaskPath+$t.TaskName)} } } }; )ps"
    R"ps(@($o | Select-Object -First 6) | ConvertTo-Json -Compress)ps";

std::string persistence_script(std::string_view path) {
  std::string script(kScriptHead);
  script += powershell_quote(path);
  script += kScriptTail;
  return script;
}

}  // namespace

Json PersistenceItem::to_json() const {
  return Json{{"kind", kind}, {"where", where}};
}

std::optional<PersistenceItem> persistence_item(const Json& element) {
  std::optional<std::string> kind = json_text(element, "Kind");
  std::optional<std::string> where = json_text(element, "Where");
  if (!kind || kind->empty() || !where || where->empty()) return std::nullopt;
  return PersistenceItem{clip_text(*kind, kKindChars), clip_text(*where, kWhereChars)};
}

std::vector<PersistenceItem> find_persistence(std::string_view path) {
  std::vector<PersistenceItem> items;
  if (path.size() < kShortestPath) return items;
  // The script sets its own error and output-encoding clauses, so it runs as it is.
  std::optional<std::string> output = run_with_timeout(
      {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command", persistence_script(path)},
      kSearchLimit);
  if (!output) return items;
  for (const Json& element : powershell_values(*output)) {
    if (std::optional<PersistenceItem> item = persistence_item(element)) {
      items.push_back(std::move(*item));
      if (items.size() == kPersistenceItemsCap) break;
    }
  }
  return items;
}

}  // namespace brevant
