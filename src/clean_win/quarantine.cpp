// Program files and their quarantine: which files a clean-up may move, and the move itself, which
// never replaces or loses a file.
#include <chrono>
#include <set>

#include "base/environment.h"
#include "base/state_files.h"
#include "base/unicode.h"
#include "clean_win/clean_win.h"
#include "clean_win/identities.h"
#include "clean_win/moves.h"
#include "clean_win/paths.h"
#include "clean_win/record_file.h"
#include "clean_win/state_places.h"
#include "platform/held_files.h"
#include "platform/platform.h"

namespace brevant {
namespace {

constexpr int kMoveAttempts = 6;
constexpr std::chrono::milliseconds kMoveWait{300};
constexpr std::size_t kSafeNameChars = 80;
// Taken names are skipped; this many in a row means something else is wrong.
constexpr std::size_t kNamesTried = 1000;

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
    if (lies_under(n, excluded)) return false;
  }
  bool under_root = false;
  for (const std::string& root : quarantine_roots(context)) {
    std::string root_form = normalized_path(root);
    if (n != root_form && lies_under(n, root_form)) {
      under_root = true;
      break;
    }
  }
  return under_root && is_plain_file(candidate);
}

// The count, zero-padded to two digits, "-" and the safe name; never the form of a temporary
// that the start-up sweep removes ("<name>.<12 hex>.tmp"): such a name ends in "_tmp" instead.
std::string numbered_name(std::size_t count, std::string_view safe_name) {
  std::string number = std::to_string(count);
  if (number.size() < 2) number.insert(0, 2 - number.size(), '0');
  std::string name = number + "-" + std::string(safe_name);
  if (is_temporary_name(name)) name[name.size() - 4] = '_';
  return name;
}

// The first name from the count of entries on that nothing in the folder holds.
Result<std::string> free_target(platform::OpenFolder& folder, std::string_view safe_name) {
  auto entries = folder.list();
  if (!entries) return fail(entries.error());
  std::size_t count = entries->size();
  for (std::size_t tried = 0; tried < kNamesTried; ++tried, ++count) {
    std::string name = numbered_name(count, safe_name);
    auto info = folder.entry(name);
    if (!info) return fail(info.error());
    if (info->kind == platform::FileKind::missing) return name;
  }
  return fail("no free name in the quarantine folder " + folder.path());
}

// The case's quarantine folder, made for the agent alone when missing, held open.
Result<std::unique_ptr<platform::OpenFolder>> open_quarantine(std::string_view state_folder,
                                                              std::string_view case_id) {
  return open_state_place(state_folder, {"quarantine", case_id}, true);
}

// The source's folder held open (reached through no link), and the file itself held open, which
// must be a regular file outside the state folder.
struct Source {
  std::unique_ptr<platform::OpenFolder> folder;
  std::string name;
  std::unique_ptr<platform::OpenEntry> file;
  platform::EntryFacts facts;
  std::string folder_owner;
};

// How the file itself is reached: the file a held file's wait kept (`expected`), through what that
// wait opened (`opened`) when it did.
struct Expected {
  const FileIdentity* identity = nullptr;
  std::unique_ptr<platform::OpenEntry> opened;
};

// The file found at its name, opened (without waiting for a holder) unless the wait opened it.
std::expected<std::unique_ptr<platform::OpenEntry>, Unmoved> open_found_file(
    platform::OpenFolder& folder, const std::string& name, const std::string& path,
    Expected& expected) {
  platform::FileSystem& files = platform::files();
  auto found = files.find_entry(folder, name);
  if (!found) {
    // Something else at the name of a file waited for (a link, a FIFO) took its place.
    auto there = folder.entry(name);
    bool replaced = expected.identity != nullptr && there &&
                    there->kind != platform::FileKind::missing;
    std::string why = replaced ? std::string(kReplacedWhileHeldWhy) : found.error();
    return std::unexpected(Unmoved{path + ": " + why});
  }
  auto facts = (*found)->facts();
  if (!facts) return std::unexpected(Unmoved{path + ": " + facts.error()});
  FileIdentity identity = identity_of(*facts);
  if (expected.identity != nullptr && identity != *expected.identity) {
    return std::unexpected(Unmoved{path + ": " + std::string(kReplacedWhileHeldWhy)});
  }
  if (expected.opened) return std::move(expected.opened);
  auto file = files.open_found(**found, false);
  if (!file) {
    bool held = platform::is_held_by_another(file.error());
    return std::unexpected(Unmoved{path + ": " + file.error(), false, held, identity});
  }
  return std::move(*file);
}

std::expected<Source, Unmoved> open_source(const std::string& path, std::string_view state_folder,
                                           Expected& expected) {
  auto place = split_place(path);
  if (!place) return std::unexpected(Unmoved{place.error()});
  platform::FileSystem& files = platform::files();
  auto folder = files.open_folder(place->folder, platform::FolderWay::no_links);
  if (!folder) return std::unexpected(Unmoved{folder.error()});
  if (lies_in_state_folder(**folder, state_folder)) {
    return std::unexpected(Unmoved{path + " lies inside the state folder."});
  }
  auto folder_facts = (*folder)->facts();
  if (!folder_facts) return std::unexpected(Unmoved{folder_facts.error()});
  auto file = open_found_file(**folder, place->name, path, expected);
  if (!file) return std::unexpected(std::move(file.error()));
  auto facts = (*file)->facts();
  if (!facts) return std::unexpected(Unmoved{facts.error()});
  // What the wait opened is the file expected, whatever lies at the name.
  if (expected.identity != nullptr && identity_of(*facts) != *expected.identity) {
    return std::unexpected(Unmoved{path + ": " + std::string(kReplacedWhileHeldWhy)});
  }
  return Source{std::move(*folder), std::move(place->name), std::move(*file), *facts,
                folder_facts->owner};
}

// The bits of a quarantined file: none to write or to run as its owner or group. A file with
// more names keeps its mode, since a change would reach its other names too.
uint32_t quarantined_bits(const platform::EntryFacts& facts) {
  constexpr uint32_t kTaken = 0222u | 04000u | 02000u;
  return facts.links > 1 ? facts.permissions : facts.permissions & ~kTaken;
}

constexpr uint32_t kSetIdBits = 04000u | 02000u;

// The digest of a set-id file's bytes, when no one can have changed them since its mode was read
// (a write by another user takes the bits away, but a digest of his bytes must not keep them);
// nothing when that cannot be told, and the bits are then not recorded.
Result<std::optional<std::string>> steady_digest(platform::OpenEntry& file,
                                                 const platform::EntryFacts& facts) {
  std::string digest;
  auto steady = platform::files().read_steady(file, [&]() -> Status {
    auto read = sha256_of_open(file);
    if (!read) return fail(read.error());
    digest = std::move(*read);
    return {};
  });
  if (!steady) return fail(steady.error());
  auto again = file.facts();
  bool same = *steady && again && again->permissions == facts.permissions &&
              again->size == facts.size && again->same_file(facts);
  if (!same) return std::optional<std::string>();
  return std::optional<std::string>(std::move(digest));
}

// Moves the file in at most six attempts, about 300 ms apart; the file that arrived. A copy's
// identity goes into the step before the copy bears its name.
Result<std::unique_ptr<platform::OpenEntry>> move_with_attempts(
    Source& source, platform::OpenFolder& quarantine, const std::string& target,
    const std::function<Status(const platform::EntryFacts&)>& before_naming) {
  MoveSource from{*source.folder, source.name, *source.file, source.facts};
  from.before_naming = before_naming;
  // A copy has one name, whatever the original has.
  platform::EntryFacts single = source.facts;
  single.links = 1;
  Result<std::unique_ptr<platform::OpenEntry>> moved = fail("not tried");
  for (int attempt = 1; attempt <= kMoveAttempts; ++attempt) {
    if (attempt > 1) platform::clock().sleep_for(kMoveWait);
    moved = move_checked(from, quarantine, target, quarantined_bits(single));
    // Another file in its place is not the file to move: no further attempt.
    if (moved || moved.error() == kSwappedWhy) break;
  }
  return moved;
}

// The "moved" step of the file checked, written before it moves: its facts, its identity, and the
// identity the file in quarantine has after a rename (the same file).
CleanupStep moved_step(const Source& source, const std::string& path, std::string_view kind,
                       const std::string& kept) {
  const platform::EntryFacts& facts = source.facts;
  CleanupStep step = {{"do", "moved"},
                      {"kind", std::string(kind)},
                      {"where", path},
                      {"kept", kept},
                      {"mode", (facts.permissions & 0222u) == 0 ? 292 : 438},
                      {"uid", 0},
                      {"gid", 0},
                      {"perms", facts.permissions},
                      {"owner", facts.owner},
                      {"group", facts.group},
                      {"folder_owner", source.folder_owner},
                      {"kept_as", identity_json(identity_of(facts))}};
  step.update(identity_json(identity_of(facts)));
  return step;
}

// The step of another file that took the judged one's place, was moved into quarantine, and
// could not go back: its own facts, nothing of the judged file's, marked so.
CleanupStep swapped_step(const CleanupStep& step, const platform::EntryFacts& other) {
  CleanupStep swapped = step;
  swapped.erase("sha256");
  swapped[kSwappedKey] = true;
  swapped["why"] = std::string(kSwappedWhy) + "; the file found in its place is kept in " +
                   "quarantine, and restore gives it back as it is";
  swapped["mode"] = (other.permissions & 0222u) == 0 ? 292 : 438;
  swapped["perms"] = other.permissions;
  swapped["owner"] = other.owner;
  swapped["group"] = other.group;
  swapped["kept_as"] = identity_json(identity_of(other));
  swapped.update(identity_json(identity_of(other)));
  return swapped;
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

namespace {

std::expected<CleanupStep, Unmoved> quarantine_as(std::string_view state_folder,
                                                  std::string_view case_id,
                                                  const std::string& path, std::string_view kind,
                                                  Expected expected, double now) {
  // The record holds text: a name that is not would come back as another name.
  if (!is_valid_utf8(path)) return std::unexpected(Unmoved{std::string(kNameNotTextWhy), true});
  auto source = open_source(path, state_folder, expected);
  if (!source) return std::unexpected(std::move(source.error()));
  auto quarantine = open_quarantine(state_folder, case_id);
  if (!quarantine) return std::unexpected(Unmoved{quarantine.error()});
  auto target = free_target(**quarantine, quarantine_safe_name(path));
  if (!target) return std::unexpected(Unmoved{target.error()});

  const platform::EntryFacts& facts = source->facts;
  CleanupStep step = moved_step(*source, path, kind, join_path((*quarantine)->path(), *target));
  // Set-id bits go back only to the bytes quarantined: their digest is recorded with them.
  if ((facts.permissions & kSetIdBits) != 0) {
    auto digest = steady_digest(*source->file, facts);
    if (!digest) return std::unexpected(Unmoved{path + ": " + digest.error()});
    if (*digest) {
      step["sha256"] = **digest;
    } else {
      step["perms"] = facts.permissions & ~kSetIdBits;
    }
  }
  if (Status recorded = write_cleanup_record(state_folder, case_id, {step}, now); !recorded) {
    return std::unexpected(Unmoved{recorded.error(), true});
  }
  auto arrived = move_with_attempts(
      *source, **quarantine, *target, [&](const platform::EntryFacts& copy) -> Status {
        CleanupStep known = step;
        known["kept_as"] = identity_json(identity_of(copy));
        return replace_cleanup_step(state_folder, case_id, step, std::move(known), now);
      });
  if (!arrived) {
    // A file swapped in that could not go back stays recorded, as the file it is, so `restore`
    // gives it back and nothing of the judged file's.
    if (arrived.error() == kSwappedWhy) {
      auto other = platform::files().open_entry(**quarantine, *target);
      auto other_facts = other ? (*other)->facts() : Result<platform::EntryFacts>(fail(""));
      if (other_facts) {
        CleanupStep swapped = swapped_step(step, *other_facts);
        std::string why = swapped["why"];
        if (replace_cleanup_step(state_folder, case_id, step, std::move(swapped), now)) {
          Unmoved unmoved{why};
          unmoved.recorded = true;
          return std::unexpected(std::move(unmoved));
        }
      }
    }
    bool stays = arrived.error() == kSwappedWhy && (*quarantine)->entry(*target) &&
                 (*quarantine)->entry(*target)->kind != platform::FileKind::missing;
    if (!stays) remove_cleanup_step(state_folder, case_id, step, now);
    bool held = !stays && platform::is_held_by_another(arrived.error());
    return std::unexpected(Unmoved{arrived.error(), false, held});
  }
  (void)platform::files().set_open_permissions(**arrived, quarantined_bits(facts));
  return step;
}

}  // namespace

std::expected<CleanupStep, Unmoved> quarantine_file(std::string_view state_folder,
                                                    std::string_view case_id,
                                                    const std::string& path, std::string_view kind,
                                                    double now) {
  return quarantine_as(state_folder, case_id, path, kind, Expected{}, now);
}

std::expected<CleanupStep, Unmoved> quarantine_held_file(
    std::string_view state_folder, std::string_view case_id, const std::string& path,
    std::string_view kind, const FileIdentity& identity,
    std::unique_ptr<platform::OpenEntry> opened, double now) {
  return quarantine_as(state_folder, case_id, path, kind, Expected{&identity, std::move(opened)},
                       now);
}

std::optional<CleanupStep> quarantine_startup_item(std::string_view state_folder,
                                                   std::string_view case_id,
                                                   const std::string& path, double now) {
  constexpr std::string_view kKind = "startup folder item";
  auto step = quarantine_file(state_folder, case_id, path, kKind, now);
  if (step) return std::move(*step);
  if (step.error().untried) return failed_step(kKind, path, step.error().why);
  if (step.error().held) {
    wait_for_held_files({HeldFile{{std::string(state_folder), std::string(case_id), path,
                                   std::string(kKind), step.error().identity},
                                  held_file_why(step.error().why)}},
                        now);
  }
  return std::nullopt;
}

}  // namespace brevant
