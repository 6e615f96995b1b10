// Program files and their quarantine: which files a clean-up may move, and the move itself, which
// never replaces or loses a file.
#include <chrono>
#include <set>

#include "base/environment.h"
#include "base/state_files.h"
#include "base/unicode.h"
#include "clean_win/clean_win.h"
#include "clean_win/paths.h"
#include "platform/platform.h"

namespace brevant {
namespace {

constexpr int kMoveAttempts = 6;
constexpr std::chrono::milliseconds kMoveWait{300};
constexpr std::size_t kSafeNameChars = 80;
// Taken names are skipped; this many in a row means something else is wrong.
constexpr std::size_t kNamesTried = 1000;

// x without its trailing separators, then the platform's separator.
std::string prefix_form(std::string_view x) {
  while (!x.empty() && (x.back() == '\\' || x.back() == '/')) x.remove_suffix(1);
  std::string out(x);
  out += platform::system().path_separator();
  return out;
}

bool lies_under(const std::string& normalized, const std::string& root_normalized) {
  return normalized.starts_with(prefix_form(root_normalized));
}

// The four quarantine roots that name a place on this platform.
std::vector<std::string> quarantine_roots(const CleanupContext& context) {
  const std::string& drive = context.drive_root;
  std::string windows = env_text("SystemRoot").value_or(join_path(drive, "Windows"));
  std::vector<std::string> roots = {
      join_path(drive, "Users"),
      program_data_place(context),
      join_path(windows, "Temp"),
      join_path(drive, "PerfLogs"),
  };
  std::erase_if(roots, [](const std::string& root) { return !is_absolute_place(root); });
  return roots;
}

// The normalised state folder, program folder and program file.
std::vector<std::string> exclusion_forms(const CleanupContext& context) {
  std::vector<std::string> texts = {context.state_folder};
  if (std::optional<std::string> own = platform::system().own_path()) {
    texts.push_back(parent_text(*own));
    texts.push_back(*own);
  }
  std::vector<std::string> forms;
  for (const std::string& text : texts) {
    if (!text.empty()) forms.push_back(normalized_path(text));
  }
  return forms;
}

bool is_eligible(const std::string& candidate, const std::vector<std::string>& exclusions,
                 const CleanupContext& context) {
  std::string n = normalized_path(candidate);
  for (const std::string& excluded : exclusions) {
    if (n == excluded || lies_under(n, excluded)) return false;
  }
  bool under_root = false;
  for (const std::string& root : quarantine_roots(context)) {
    if (lies_under(n, normalized_path(root))) {
      under_root = true;
      break;
    }
  }
  return under_root && is_plain_file(candidate);
}

std::string numbered_name(std::size_t count, std::string_view safe_name) {
  std::string number = std::to_string(count);
  if (number.size() < 2) number.insert(0, 2 - number.size(), '0');
  return number + "-" + std::string(safe_name);
}

// The first name from `count` on that nothing in the folder holds.
Result<std::string> free_target(const std::string& folder, std::size_t& count,
                                std::string_view safe_name) {
  for (std::size_t tried = 0; tried < kNamesTried; ++tried, ++count) {
    std::string target = join_path(folder, numbered_name(count, safe_name));
    auto info = platform::files().stat(target, false);
    if (!info) return fail(info.error());
    if (info->kind == platform::FileKind::missing) return target;
  }
  return fail("no free name in the quarantine folder " + folder);
}

// The source as it is now: a regular file reached through no link.
Result<bool> examine_source(const std::string& path) {
  if (!is_plain_file(path)) return fail(path + " is not a regular file.");
  auto info = platform::files().stat(path, false);
  if (!info) return fail(info.error());
  return info->read_only;
}

// One move: a rename that replaces nothing, else a copy and the removal of the source. When the
// source cannot be removed the copy goes again, so the file stays whole in one place.
Status move_once(const std::string& path, const std::string& target) {
  platform::FileSystem& files = platform::files();
  if (files.rename_no_replace(path, target)) return {};
  if (Status copied = files.copy_file_exclusive(path, target); !copied) return copied;
  if (Status removed = files.remove_file(path); !removed) {
    (void)files.remove_file(target);
    return removed;
  }
  return {};
}

}  // namespace

std::string normalized_path(std::string_view path) {
  if (path.empty() || path.starts_with("\\\\?\\")) return to_lower(path);
  auto full = platform::files().full_path(std::string(path));
  return to_lower(full ? std::string_view(*full) : path);
}

bool is_absolute_place(std::string_view path) {
  if (platform::system().path_separator() == '/') return path.starts_with('/');
  if (path.starts_with("\\\\")) return true;
  return path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

std::vector<std::string> quarantine_eligible_files(const CleanupContext& context,
                                                   const std::vector<std::string>& paths) {
  std::vector<std::string> exclusions = exclusion_forms(context);
  std::set<std::string> candidates;
  for (const std::string& path : paths) {
    if (!path.empty()) candidates.insert(path);
  }
  std::vector<std::string> eligible;
  for (const std::string& candidate : candidates) {
    if (eligible.size() == kEligibleFilesCap) break;
    if (is_eligible(candidate, exclusions, context)) eligible.push_back(candidate);
  }
  return eligible;
}

std::string quarantine_safe_name(std::string_view path) {
  std::vector<std::string_view> parts = path_components(path);
  if (parts.empty()) return "file";
  std::string_view last = parts.back();
  if (last == "." || last == "..") return "file";
  if (parts.size() == 1 && last.size() == 2 && last[1] == ':') return "file";  // a drive
  std::string text = decode_lossy(last);
  std::string safe;
  std::size_t pos = 0;
  for (std::size_t n = 0; n < kSafeNameChars && pos < text.size(); ++n) {
    char32_t c = next_char(text, pos);
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_';
    safe += kept ? static_cast<char>(c) : '_';
  }
  return safe.empty() ? "file" : safe;
}

Result<CleanupStep> quarantine_file(std::string_view state_folder, std::string_view case_id,
                                    const std::string& path, std::string_view kind) {
  platform::FileSystem& files = platform::files();
  std::string folder = quarantine_folder(state_folder, case_id);
  if (Status made = files.create_directories(folder, true); !made) return fail(made.error());
  std::string safe_name = quarantine_safe_name(path);
  auto entries = files.list_directory(folder);
  if (!entries) return fail(entries.error());
  std::size_t count = entries->size();

  Status moved = fail("not tried");
  std::string target;
  bool read_only = false;
  for (int attempt = 1; attempt <= kMoveAttempts; ++attempt) {
    if (attempt > 1) platform::clock().sleep_for(kMoveWait);
    auto source = examine_source(path);
    if (!source) return fail(source.error());
    read_only = *source;
    auto free = free_target(folder, count, safe_name);
    if (!free) return fail(free.error());
    target = *free;
    moved = move_once(path, target);
    if (moved) break;
  }
  if (!moved) return fail(moved.error());
  (void)files.set_read_only(target, true);
  return CleanupStep{{"do", "moved"},  {"kind", std::string(kind)},     {"where", path},
                     {"kept", target}, {"mode", read_only ? 292 : 438}, {"uid", 0},
                     {"gid", 0}};
}

}  // namespace brevant
