// The search for what would start a case's programs again, and its disabling: Startup-folder
// items are quarantined, Run values removed, tasks disabled and services stopped and disabled.
#include <algorithm>

#include "base/state_files.h"
#include "base/unicode.h"
#include "clean_win/clean_win.h"
#include "clean_win/paths.h"
#include "platform/platform.h"
#include "win/win.h"

namespace brevant {
namespace {

// These limits bound the work on a machine with very full folders; entries past them are not
// looked at.
constexpr std::size_t kStartupFolderEntries = 100;
constexpr std::size_t kUserFolders = 200;
// 256 KiB from the start of each Startup item; a mention further in is not seen.
constexpr std::size_t kExaminedBytes = 262144;
constexpr uint32_t kQueryLimitSeconds = 90;

// Starts by closing the list that persistence_query_script opens. Hit lowers the text it examines
// but not the names in $n, so those must arrive in lower case; Contains is a plain substring test
// without wildcards.
constexpr std::string_view kQueryHead =
    "); $o=@(); function Hit($v){ $s=([string]$v).ToLower(); foreach($p in $n){ "
    "if($s.Contains($p)){ return $true } }; return $false };";
// The order counts: the first two pieces fill $keys, the third walks it, and the last prints what
// gathered in $o. Findings share five fields, which disable_finding reads by name. Run values are
// read unexpanded, so "%APPDATA%" stays as written and can be put back that way. The break gives a
// task one finding however many of its actions match. The cut to 12 counts Run values, tasks and
// services together, in that order.
constexpr std::string_view kQueryPieces[] = {
    R"($keys=@('HKLM:\Software\Microsoft\Windows\CurrentVersion\Run','HKLM:\Software\Microsoft\Windows\CurrentVersion\RunOnce','HKLM:\Software\WOW6432Node\Microsoft\Windows\CurrentVersion\Run');)",
    R"(foreach($u in @(Get-ChildItem Registry::HKEY_USERS -ErrorAction SilentlyContinue)){ foreach($t in 'Run','RunOnce'){ $keys+=('Registry::'+$u.Name+'\Software\Microsoft\Windows\CurrentVersion\'+$t) } };)",
    R"(foreach($k in $keys){ $i=Get-Item -LiteralPath $k -ErrorAction SilentlyContinue; if($i){ foreach($name in $i.GetValueNames()){ $v=$i.GetValue($name,$null,'DoNotExpandEnvironmentNames'); if(Hit $v){ $o+=[pscustomobject]@{Type='run';Key=$k;Name=$name;Value=[string]$v;ValueKind=[string]$i.GetValueKind($name)} } } } };)",
    R"(foreach($t in @(Get-ScheduledTask -ErrorAction SilentlyContinue)){ if([string]$t.State -ne 'Disabled'){ foreach($a in @($t.Actions)){ if(Hit ([string]$a.Execute+' '+[string]$a.Arguments)){ $o+=[pscustomobject]@{Type='task';Key=[string]$t.TaskPath;Name=[string]$t.TaskName;Value='';ValueKind=''}; break } } } };)",
    R"(foreach($s in @(Get-CimInstance Win32_Service -ErrorAction SilentlyContinue)){ if([string]$s.StartMode -ne 'Disabled' -and (Hit $s.PathName)){ $o+=[pscustomobject]@{Type='service';Key='';Name=[string]$s.Name;Value=[string]$s.StartMode;ValueKind=''} } };)",
    R"(@($o | Select-Object -First 12) | ConvertTo-Json -Compress)",
};

std::string join_all(std::string folder, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) folder = join_path(folder, name);
  return folder;
}

// The common Startup folder, then each user's, as far as they name places here.
std::vector<std::string> startup_folders(const CleanupContext& context) {
  std::vector<std::string> folders;
  std::string program_data = program_data_place(context);
  if (is_absolute_place(program_data)) {
    folders.push_back(
        join_all(program_data, {"Microsoft", "Windows", "Start Menu", "Programs", "StartUp"}));
  }
  std::string users = join_path(context.drive_root, "Users");
  // The common folder, if one was found, is still returned.
  if (!is_absolute_place(users)) return folders;
  for (const std::string& user : read_folder_limited(users, kUserFolders)) {
    // Looked at without following links, so a link among the user folders is passed over and its
    // target is not scanned through it.
    auto info = platform::files().stat(user, false);
    if (!info || info->kind != platform::FileKind::directory) continue;
    folders.push_back(join_all(
        user, {"AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs", "Startup"}));
  }
  return folders;
}

// Encodes text as UTF-16 with the low byte first, the form in which Windows shortcuts hold much of
// their text: "a" becomes 61 00.
std::string utf16le_bytes(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  auto unit = [&out](uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  while (pos < text.size()) {
    char32_t c = next_char(text, pos);
    // Characters past U+FFFF need two units. For U+1F600, v is 0xF600, which gives 0xD83D and
    // 0xDE00.
    if (c >= 0x10000) {
      uint32_t v = static_cast<uint32_t>(c) - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(static_cast<uint32_t>(c));
    }
  }
  return out;
}

// Expects members already in lower case and none of them empty, since an empty text is found in
// any content. The content is taken by value because it is lowered in place.
bool mentions_a_member(std::string content, const std::vector<std::string>& members) {
  // Works byte by byte, so it lowers ASCII letters in UTF-8 and UTF-16 text alike: in 41 00 only
  // the 41 changes, and the length stays the same.
  for (char& c : content) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const std::string& member : members) {
    if (content.find(member) != std::string::npos) return true;
    if (content.find(utf16le_bytes(member)) != std::string::npos) return true;
  }
  return false;
}

void scan_startup_folders(const CleanupContext& context, std::string_view case_id,
                          const std::vector<std::string>& members, std::vector<CleanupStep>& steps,
                          double now) {
  for (const std::string& folder : startup_folders(context)) {
    for (const std::string& item : read_folder_limited(folder, kStartupFolderEntries)) {
      // Comes before the read, so links and subfolders are dropped without their content being
      // opened.
      if (!is_plain_file(item)) continue;
      std::vector<std::string_view> parts = path_components(item);
      // Windows keeps a folder's display settings in desktop.ini; it starts nothing.
      if (parts.empty() || to_lower(parts.back()) == "desktop.ini") continue;
      auto content = platform::files().read_range(item, 0, kExaminedBytes);
      // An item that cannot be read is left where it is, like one that mentions no member.
      if (!content || !mentions_a_member(std::move(*content), members)) continue;
      if (auto step = quarantine_startup_item(context.state_folder, case_id, item, now)) {
        steps.push_back(std::move(*step));
      }
    }
  }
}

// The fields change meaning with the type: "Key" is a registry key for a Run value and the folder
// path for a task, and "Value" is the command text for a Run value but the start mode for a
// service.
std::optional<CleanupStep> disable_finding(const CleanupContext& context, std::string_view case_id,
                                           const Json& finding, double now) {
  std::optional<std::string> type = json_text(finding, "Type");
  std::optional<std::string> name = json_text(finding, "Name");
  // A registry key's default value has an empty name, so such a finding ends here and is not
  // disabled.
  if (!type || !name || name->empty()) return std::nullopt;
  std::string key = json_text(finding, "Key").value_or("");
  std::string value = json_text(finding, "Value").value_or("");
  if (*type == "run") {
    // A missing "ValueKind" compares unequal and counts as plain text.
    bool expand = json_text(finding, "ValueKind") == "ExpandString";
    return disable_run_value(context, case_id, key, *name, value, expand, now);
  }
  if (*type == "task") return disable_task(context, case_id, key, *name, now);
  if (*type == "service") return disable_service(context, case_id, *name, value, now);
  return std::nullopt;
}

}  // namespace

// A folder that cannot be listed gives the same empty result as one with nothing in it.
std::vector<std::string> read_folder_limited(const std::string& folder, std::size_t limit) {
  auto entries = platform::files().list_directory(folder);
  if (!entries) return {};
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (platform::DirEntry& entry : *entries) names.push_back(std::move(entry.name));
  // Sorted before the cut, so which entries survive the limit depends on their names and not on
  // the order of the listing.
  std::sort(names.begin(), names.end());
  if (names.size() > limit) names.resize(limit);
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const std::string& name : names) paths.push_back(join_path(folder, name));
  return paths;
}

// Without members the list becomes "$n=@()", Hit is false for everything and the query finds
// nothing.
std::string persistence_query_script(const std::vector<std::string>& members) {
  std::string script = "$n=@(";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) script += ",";
    script += q(members[i]);
  }
  script += kQueryHead;
  for (std::string_view piece : kQueryPieces) {
    script += " ";
    script += piece;
  }
  return script;
}

void find_and_disable_persistence(const CleanupContext& context, std::string_view case_id,
                                  const std::vector<std::string>& members,
                                  std::vector<CleanupStep>& steps, double now) {
  // Both searches compare against lowered text, so a member with a capital letter left in it would
  // never match.
  std::vector<std::string> lowered;
  lowered.reserve(members.size());
  for (const std::string& member : members) lowered.push_back(to_lower(member));
  scan_startup_folders(context, case_id, lowered, steps, now);
  for (const Json& finding :
       run_powershell(persistence_query_script(lowered), kQueryLimitSeconds)) {
    // A step that could not be recorded comes back as a failed step and is listed too; an empty
    // result, as for the program's own task or service, adds nothing.
    if (auto step = disable_finding(context, case_id, finding, now)) steps.push_back(*step);
  }
}

}  // namespace brevant
