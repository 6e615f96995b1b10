#include <algorithm>

#include "base/case_finding.h"
#include "base/case_id.h"
#include "base/clip_text.h"
#include "base/unicode.h"
#include "clean_win/clean_win.h"
#include "platform/platform.h"
#include "score/score.h"
#include "startup_win/startup_win.h"
#include "win/win.h"

namespace brevant {
namespace {

constexpr int64_t kRiskyPoints = 3;
constexpr int64_t kTempPoints = 3;
constexpr int64_t kFreshPoints = 2;
constexpr std::size_t kProgramFilesCap = 8;

// The temporary-folder pattern is written for "\"; where the separator is "/", paths are
// matched with it turned into "\".
bool in_temporary_folder(std::string_view path) {
  if (platform::system().path_separator() != '/') return USER_WRITABLE_DIR.search(path);
  std::string turned(path);
  std::replace(turned.begin(), turned.end(), '/', '\\');
  return USER_WRITABLE_DIR.search(turned);
}

// A path that names a place on its own: a drive letter where the separator is "\", an absolute
// path elsewhere.
bool names_a_drive_path(std::string_view path) {
  if (platform::system().path_separator() != '/') return path.size() >= 2 && path[1] == ':';
  return is_absolute_place(path);
}

// A regular file, itself no link, whose resolved path is still in a temporary folder (".."
// cannot lead a quarantine out of it).
bool is_program_file(const std::string& path) {
  auto info = platform::files().stat(path, false);
  if (!info || info->kind != platform::FileKind::file) return false;
  return in_temporary_folder(normalized_path(path));
}

struct TempFinding {
  bool runs_from_temp = false;
  std::vector<std::string> program_files;
  // Programs in a temporary folder whose names were not text where the entry names them (read
  // with U+FFFD in place of those bytes): the file cannot be found by that name, and is reported
  // as left.
  std::vector<std::string> unnamed_program_files;
};

// A path that shows U+FFFD where the entry held bytes that are not text.
bool shows_bytes_not_text(std::string_view path) {
  return path.find("\xEF\xBF\xBD") != std::string_view::npos;
}

TempFinding temporary_folder_test(std::string_view command) {
  TempFinding found;
  for (const std::string& path : command_paths(command)) {
    if (!in_temporary_folder(path)) continue;
    found.runs_from_temp = true;
    if (found.program_files.size() + found.unnamed_program_files.size() >= kProgramFilesCap ||
        !names_a_drive_path(path)) {
      continue;
    }
    if (is_program_file(path)) {
      found.program_files.push_back(path);
    } else if (shows_bytes_not_text(path) &&
               std::find(found.unnamed_program_files.begin(), found.unnamed_program_files.end(),
                         path) == found.unnamed_program_files.end()) {
      found.unnamed_program_files.push_back(path);
    }
  }
  if (!found.runs_from_temp) found.runs_from_temp = ENV_TEMP_REF.search(command);
  return found;
}

std::string joined_labels(const std::vector<std::string_view>& labels) {
  std::string out;
  for (std::string_view label : labels) {
    if (!out.empty()) out += ", ";
    out += label;
  }
  return out;
}

// The part of the key after its last "\" or "/"; "startup entry" when that is empty.
std::string case_name(std::string_view key) {
  std::size_t cut = key.find_last_of("\\/");
  std::string name = clip_text(cut == std::string_view::npos ? key : key.substr(cut + 1), 80);
  return name.empty() ? "startup entry" : name;
}

std::vector<Json> clean_up_entry(WatchState& state, const std::string& case_id,
                                 const StartupEntry& entry, const TempFinding& temp, double now) {
  CleanupContext context = new_cleanup_context(*state.state_folder);
  std::vector<Json> outcomes;
  // Each line once: the entry's own place may come up again in the search for what starts its
  // programs.
  auto add = [&outcomes](Json outcome) {
    if (std::find(outcomes.begin(), outcomes.end(), outcome) == outcomes.end()) {
      outcomes.push_back(std::move(outcome));
    }
  };
  if (is_case_id(case_id)) {
    if (auto step = clean_up_startup_entry(context, case_id, entry, now)) {
      outcomes = summarize_cleanup_steps({*step});
    }
    std::vector<CleanupStep> unnamed;
    for (const std::string& path : temp.unnamed_program_files) {
      unnamed.push_back(failed_step("program file", path, kNameNotTextWhy));
    }
    if (!unnamed.empty()) (void)write_cleanup_record(context.state_folder, case_id, unnamed, now);
    for (Json& outcome : summarize_cleanup_steps(unnamed)) add(std::move(outcome));
  }
  for (Json& outcome : clean_up_case(context, case_id, temp.program_files, {}, now)) {
    add(std::move(outcome));
  }
  if (outcomes.size() > kCaseCleanupOutcomes) outcomes.resize(kCaseCleanupOutcomes);
  return outcomes;
}

}  // namespace

std::optional<Json> judge_startup_entry(WatchState& state, const StartupEntry& entry,
                                        std::string_view command, double now) {
  std::vector<std::string_view> labels = matching_rule_labels(RISKY_COMMAND_RULES, command);
  TempFinding temp = temporary_folder_test(command);

  std::vector<Signal> signals;
  if (!labels.empty()) {
    add_signal(state.policy, signals, "risky_command_line", kRiskyPoints, "behaviour",
               "A new " + std::string(entry.kind) +
                   " was added that runs: " + joined_labels(labels) + ".");
  }
  if (temp.runs_from_temp) {
    add_signal(state.policy, signals, "runs_from_temp", kTempPoints, "identity",
               "A new " + std::string(entry.kind) +
                   " was added that starts a program kept in a temporary folder.");
  }
  if (signals.empty()) return std::nullopt;
  signals.push_back(Signal{"fresh_file", kFreshPoints, "identity",
                           "This startup entry was added while Kestrane was watching."});

  CaseFindingCommon common;
  for (const Signal& signal : signals) {
    common.score += signal.points;
    common.categories.push_back(signal.category);
  }
  std::sort(common.categories.begin(), common.categories.end());
  common.categories.erase(std::unique(common.categories.begin(), common.categories.end()),
                          common.categories.end());
  common.level = level_for(common.score, common.categories.size());
  common.key = make_case_id(state.salt, "startup:" + to_lower(entry.key));
  if (state.trusted_cases.contains(common.key)) return std::nullopt;
  if (common.level != "SUSPECT" && common.level != "HOSTILE") return std::nullopt;

  common.name = case_name(entry.key);
  common.path = clip_text(entry.key, 300);
  common.signals = signals;
  common.first_seen = now;
  common.observed_at = now;
  Json finding = case_finding_json(common);
  PersistenceItem item{clip_text(entry.kind, 40), clip_text(entry.key, 200)};
  finding["persistence"] = Json::array({item.to_json()});

  if (state.strength == 2 && state.act && state.clean && state.state_folder) {
    std::vector<Json> outcomes = clean_up_entry(state, common.key, entry, temp, now);
    if (!outcomes.empty()) finding["cleanup"] = outcomes;
  }
  return finding;
}

}  // namespace brevant
