// Startup entries: what starts by itself on a Windows machine (Startup-folder items, Run and
// RunOnce values, scheduled tasks, services), the startup pass that notices new and changed
// entries against its baseline, the reading of what an entry runs, and the judgement of a new
// entry, which in kill mode disables it at once.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/fixed_regex.h"
#include "base/json.h"
#include "clean_win/clean_win.h"
#include "watch/state/watch_state.h"

namespace brevant {

// ---------------------------------------------------------------------------------------------
// Startup entries

// A file in a Startup folder.
struct FolderItem {
  std::string file;
};

// A Run or RunOnce registry value.
struct RunValue {
  std::string
      registry_key;  // in PowerShell provider form, "HKLM:\..." or "Registry::HKEY_USERS\..."
  std::string value_name;
  std::string command;      // the value's data, unexpanded
  bool expandable = false;  // stored as REG_EXPAND_SZ
};

// A scheduled task's file under the Tasks folder.
struct TaskFile {
  std::string file;
  std::string task_path;  // the task's folder, beginning and ending with "\"
  std::string task_name;
};

// A Win32 service.
struct Service {
  std::string service_name;
  std::string image_path;   // unexpanded
  uint32_t start_type = 0;  // 0 to 3
};

struct StartupEntry {
  std::string key;          // identity; the pass compares it lower-cased
  std::string fingerprint;  // changes when the entry's content changes
  std::string_view kind;    // "startup folder item", "startup entry", "scheduled task", "service"
  std::variant<FolderItem, RunValue, TaskFile, Service> item;
};

// Every startup entry of the machine, in the order: Startup-folder items, Run values, task
// files, services. What cannot be read is left out; never fails.
std::vector<StartupEntry> list_startup_entries();

// The first 8 bytes of the SHA-256 of the text, as 16 lower-case hexadecimal digits.
std::string short_hash(std::string_view text);

// "<nanoseconds since 1970>:<size>" for a file's modification time (a FILETIME count); nothing
// for a time before 1970.
std::optional<std::string> modification_stamp(int64_t modified, uint64_t size);

// ---------------------------------------------------------------------------------------------
// What an entry runs

extern const FixedPattern QUOTED_PART;      // the text between a pair of double quotes
extern const FixedPattern EXECUTABLE_PATH;  // a drive-letter path to a program or script
extern const FixedPattern ENV_TEMP_REF;     // %TEMP%, $env:TMP, %PUBLIC% and the like
extern const FixedPattern TASK_COMMAND;     // a Command or Arguments element of a task's XML

// The command an entry runs; the empty text when nothing can be read.
std::string startup_command(const StartupEntry& entry);
// The same, with the reason when the file that holds it (a Startup-folder item, a task file)
// cannot be read: another program holds it (a lease being broken, a sharing lock), or any other
// failure. Never an empty text for a file that was not read.
Result<std::string> read_startup_command(const StartupEntry& entry);

// The first 262,144 bytes of a file as text for searching: its UTF-16 reading after a
// byte-order mark, else its UTF-8 reading, a line feed and its UTF-16 reading; control
// characters but the line feed dropped. The empty text when the file cannot be read.
std::string read_text_file(const std::string& path);
// The same, with the reason when the file cannot be read.
Result<std::string> read_text_file_checked(const std::string& path);

// The Command and Arguments texts of a task's XML joined by blanks; empty for a disabled task.
std::string task_commands(std::string_view xml);

// For each match of the pattern, left to right, the text of its group 1.
std::vector<std::string> regex_match_texts(const FixedPattern& pattern, std::string_view text);

// The paths a command may start: quoted parts, words and drive-letter program paths.
std::set<std::string> command_paths(std::string_view command);

// ---------------------------------------------------------------------------------------------
// The pass and the judgement

// One startup pass, at most every 5 seconds, with the watch-state lock held: records new and
// changed entries in the baseline, lets pass those the owner put back, judges up to 20 others.
// The cases it makes, in the order of their entries.
std::vector<Json> startup_pass(WatchState& state, double now);

// Judges one new or changed entry from its command; its case when it is SUSPECT or HOSTILE and
// not trusted. In kill mode with clean-up on it disables the entry and cleans up its programs.
std::optional<Json> judge_startup_entry(WatchState& state, const StartupEntry& entry,
                                        std::string_view command, double now);

// Disables one entry (removes the Run value, disables the task or service, quarantines the
// Startup-folder item); the step, already in the case's clean-up record, or nothing when nothing
// was done. The agent's own services and task are never touched.
std::optional<CleanupStep> clean_up_startup_entry(const CleanupContext& context,
                                                  const std::string& case_id,
                                                  const StartupEntry& entry, double now);

}  // namespace brevant
