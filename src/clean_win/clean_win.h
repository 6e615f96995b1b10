// Clean-up of a case and its undoing: the program files of a case are moved into a quarantine
// folder, the places that would start them again (Startup-folder items, Run values, scheduled
// tasks, services) are disabled, every change is written down in the case's clean-up record, and
// `restore` puts it all back. Also the pieces the startup-entry pass shares: the PowerShell
// literals, the disabling of one Run value, task or service, and the startup allowed list.
//
// Every change of a clean-up record or of the allowed list happens under the state folder's lock,
// held for one read and one write only: never across a PowerShell run, never while another
// function takes the same lock (a second lock in one process waits for ever).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace brevant {
namespace platform {
class OpenEntry;
}

// ---------------------------------------------------------------------------------------------
// Context, steps, the record and the summary

// The places a clean-up or a restore works in, built for one clean-up or one restore.
struct CleanupContext {
  std::string state_folder;
  // `SystemDrive` and the platform's separator ("C:" and the separator when unset).
  std::string drive_root;
};

// One change a clean-up made, as a JSON object: "do" ("run", "task", "service", "moved",
// "failed"), "kind", "where" and the members that undo it. A "failed" step may say "why"; a
// "moved" step may keep the file's permission bits before it was made read-only ("perms"), and
// the identities of the file checked ("volume", "file_id", "file_id_high") and of the file in
// quarantine after the move ("kept_as", an object of the same three).
using CleanupStep = Json;
// The member of a "moved" step whose file is not the one judged: another file took its place
// while it was moved and could not be moved back. The step carries that file's own facts, its
// outcome is "left", and `restore` gives it back as it is.
inline constexpr std::string_view kSwappedKey = "swapped";
// One line of a case's clean-up: {"action", "kind", "where"}, and "why" when its step says why.
using CleanupOutcome = Json;

inline constexpr std::size_t kCaseCleanupOutcomes = 12;

// Reads `SystemDrive` at each call; never fails.
CleanupContext new_cleanup_context(std::string_view state_folder);

// `<state>/cleanup/<case id>.json`.
std::string cleanup_record_path(std::string_view state_folder, std::string_view case_id);
// `<state>/quarantine/<case id>`.
std::string quarantine_folder(std::string_view state_folder, std::string_view case_id);

// Appends the steps to the case's record, with "at" = now in whole seconds. Nothing is written
// when the record exists but cannot be read; a record that is not a record is renamed aside
// first. A clean-up changes nothing that this did not first write down: the error says why.
Status write_cleanup_record(std::string_view state_folder, std::string_view case_id,
                            const std::vector<CleanupStep>& steps, double now);
// The "failed" step of a place left as it was, with the reason.
CleanupStep failed_step(std::string_view kind, std::string_view where, std::string_view why);
// Takes the last step equal to `step` out of the record again (its command failed); the record
// is removed when no step is left. Errors are ignored.
void remove_cleanup_step(std::string_view state_folder, std::string_view case_id,
                         const CleanupStep& step, double now);

// One outcome per step, in order, not cut.
std::vector<CleanupOutcome> summarize_cleanup_steps(const std::vector<Json>& steps);

// ---------------------------------------------------------------------------------------------
// PowerShell literals

// A single-quoted PowerShell literal of the text.
std::string q(std::string_view text);
// The same for a parameter that PowerShell reads as a wildcard pattern: "*", "?", "[", "]" and
// the backtick are escaped with a backtick first, so it names exactly that one item.
std::string qn(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Disabling one startup place. Each records its step in the case's record before its command
// runs and takes it out again when the command fails, so a crash meanwhile loses nothing; the
// caller must not record the returned step again. When the step cannot be recorded the command
// does not run, and the "failed" step that says why comes back (it is in no record). Nothing when
// the command failed or the place is the agent's own (its services "brevant" and
// "brevant-service", its task "\brevant").

std::optional<CleanupStep> disable_run_value(const CleanupContext& context,
                                             std::string_view case_id, const std::string& key,
                                             const std::string& name, const std::string& value,
                                             bool expand, double now);
std::optional<CleanupStep> disable_task(const CleanupContext& context, std::string_view case_id,
                                        const std::string& path, const std::string& name,
                                        double now);
// `start`: the start type to give back, "Manual" or "Automatic".
std::optional<CleanupStep> disable_service(const CleanupContext& context, std::string_view case_id,
                                           const std::string& name, const std::string& start,
                                           double now);

// ---------------------------------------------------------------------------------------------
// The startup allowed list (kestrane-startup-allowed.json): lower-cased keys of startup places
// the owner put back, each letting one new or changed entry with that key pass once.

inline constexpr std::string_view kStartupAllowedFile = "kestrane-startup-allowed.json";
inline constexpr std::size_t kStartupAllowedLimit = 500;

// The list; empty when the file is missing or is not a JSON array of strings; an error when it
// exists but cannot be read.
Result<std::vector<std::string>> read_startup_allowed(std::string_view state_folder);
// Adds the lower-cased item unless it is there already or the list holds 500; true when this
// call added it. Errors are ignored.
bool allow_startup_item(std::string_view state_folder, std::string_view item);
// Removes one element equal to each of `used` (the startup pass's used elements, or an element
// a failed restore takes back); the rest, also what others added meanwhile, stays.
void remove_startup_allowed(std::string_view state_folder, const std::vector<std::string>& used);

// ---------------------------------------------------------------------------------------------
// Program files and quarantine

inline constexpr std::size_t kEligibleFilesCap = 16;

// The absolute form of a path, lower-cased; the path itself when it cannot be resolved.
std::string normalized_path(std::string_view path);
// True for a path that is absolute on this platform ("/..." on Linux; "X:\" or "\\" on Windows).
bool is_absolute_place(std::string_view path);
// At most 16 of the texts, distinct, in byte order, unchanged: regular files (no component a
// link, no "." or ".." component) under one of the quarantine roots, never the state folder or
// the agent's own program file and folder.
std::vector<std::string> quarantine_eligible_files(const CleanupContext& context,
                                                   const std::vector<std::string>& paths);
// The name a quarantined file keeps after its count: at most 80 characters of the file name, each
// one outside A-Z a-z 0-9 "-" "." "_" turned into "_"; "file" when nothing is left.
std::string quarantine_safe_name(std::string_view path);
// Which file a path named when it was tried: device and inode on Linux, the volume and the
// whole file ID on Windows.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t file_id = 0;
  uint64_t file_id_high = 0;
  bool operator==(const FileIdentity&) const = default;
};
// Why a file was not quarantined. `untried`: nothing was even tried, because the step could not
// be written down first or the name would not come back whole from the record; the owner hears
// of these even where a failed move is otherwise passed over.
struct Unmoved {
  std::string why;
  bool untried = false;
  // Another program holds the file (a lease being broken, a sharing lock): the open asked it to
  // let go, and a later try may move it (`wait_for_held_file`). `identity` is the file held.
  bool held = false;
  FileIdentity identity = {};
  // The step stays in the record all the same: it names another file that took the judged one's
  // place and is kept in quarantine until `restore` gives it back.
  bool recorded = false;
};
// The reason a file whose name is not text is not quarantined: the record could not give it back.
inline constexpr std::string_view kNameNotTextWhy =
    "its name is not valid UTF-8 text, so the record could not name it to put it back";
// The reason a held file is not quarantined when another file took its path meanwhile.
inline constexpr std::string_view kReplacedWhileHeldWhy =
    "the file was replaced while it was held: another file is at its path now";
// Moves one file into the case's quarantine folder under the next free number, never replacing
// a file there, and makes it read-only. Its "moved" step is written to the case's record before
// the move (and taken out again when the move fails); the file is moved out of the folder it
// was found in, held open, never through a link.
std::expected<CleanupStep, Unmoved> quarantine_file(std::string_view state_folder,
                                                    std::string_view case_id,
                                                    const std::string& path, std::string_view kind,
                                                    double now);

// `quarantine_file` for a held file: only the file `identity` is taken (another one at the path
// is a failure with kReplacedWhileHeldWhy), through `opened` when the wait for its holder opened
// it already, else opened without waiting.
std::expected<CleanupStep, Unmoved> quarantine_held_file(
    std::string_view state_folder, std::string_view case_id, const std::string& path,
    std::string_view kind, const FileIdentity& identity,
    std::unique_ptr<platform::OpenEntry> opened, double now);

// Removes, under the state folder's lock, the temporary files a crash left in cleanup/ and in
// the case folders of quarantine/ (a minute old or more, as in the state folder itself).
void sweep_cleanup_leftovers(std::string_view state_folder);

// A Startup-folder item's quarantine: its "moved" step; the "failed" step that says why when
// nothing could be tried; nothing when the move failed (the item stays, as a locked one would).
std::optional<CleanupStep> quarantine_startup_item(std::string_view state_folder,
                                                   std::string_view case_id,
                                                   const std::string& path, double now);

// Files another program holds (a lease, a sharing lock). The watch cycle never waits for the
// holder: an open that waits for the system to take the file from its holder runs on a thread of
// its own, and at each watch cycle (`retry_held_files`, from the clean-up and startup hand-off of
// the watch) the file is quarantined once that open or a try without waiting has it, or its
// "failed" step is recorded with the reason once the system's time for a holder (Linux:
// /proc/sys/fs/lease-break-time; Windows: as long) has passed. Only the file first found is ever
// taken. Many held files wait that time together, once. Each wait is in the case's record as a
// "waiting" step (with the file's identity, "volume", "file_id", "file_id_high", and the wait's
// end, "until"), which the step that ends it replaces; a new run takes it up again.
struct WaitingFile {
  std::string state_folder;
  std::string case_id;
  std::string path;
  std::string kind;  // "program file" or "startup folder item"
  FileIdentity identity;  // the file found at the first try
};
// The reason an outcome gives for a file that waits for its holder.
std::string held_file_why(std::string_view why);
// A file to wait for, and why its "waiting" step says it waits.
struct HeldFile {
  WaitingFile file;
  std::string why;
};
// Adds the files to those waited for (once per case and path), their "waiting" steps written in
// one write per record.
void wait_for_held_files(std::vector<HeldFile> files, double now);
// Takes up the waits the records under the state folder hold (at the start of a run); the number
// taken up.
std::size_t resume_held_files(std::string_view state_folder);
// Tries every waiting file once, without waiting; the number still waiting.
std::size_t retry_held_files(double now);
std::size_t held_files_waiting();
// Ends the waits of a case's files, which the owner has vouched for: their "waiting" steps leave
// the record (under the case's lock, so the agent moves none of them afterwards). Nothing to do
// without a record.
Status end_held_file_waits(std::string_view state_folder, std::string_view case_id, double now);
// Drops every waiting file (for tests).
void forget_held_files();

// ---------------------------------------------------------------------------------------------
// Persistence search and the clean-up of a case

// The paths of a folder's entries in byte order of their names, at most `limit`; empty when the
// folder cannot be listed.
std::vector<std::string> read_folder_limited(const std::string& folder, std::size_t limit);
// The script of the persistence query for the member texts (lower-cased by the caller).
std::string persistence_query_script(const std::vector<std::string>& members);
// Quarantines the Startup-folder items and disables the Run values, tasks and services that
// mention a member text, appending a step for each.
void find_and_disable_persistence(const CleanupContext& context, std::string_view case_id,
                                  const std::vector<std::string>& members,
                                  std::vector<CleanupStep>& steps, double now);
// The clean-up of a case: the first 12 outcomes of its steps, all of them recorded.
std::vector<CleanupOutcome> clean_up_case(const CleanupContext& context, std::string_view case_id,
                                          const std::vector<std::string>& paths,
                                          const std::vector<std::string>& names, double now);

// ---------------------------------------------------------------------------------------------
// Restore

struct RestoreCounts {
  std::size_t restored = 0;  // steps undone by this call
  std::size_t left = 0;      // steps in the record afterwards
};

// Undoes the clean-up of a case. A missing record or a malformed case id gives (0, 0) and
// touches nothing; a record that exists but is damaged or unreadable gives the error text and
// changes nothing. A file already back in its place and gone from the quarantine folder counts as
// put back, so a restore cut short completes when run again; a place inside the state folder is
// never written.
Result<RestoreCounts> restore_cleanup(std::string_view state_folder, std::string_view case_id,
                                      double now);
// Makes a file read-only; errors are ignored.
void set_read_only(const std::string& path);

}  // namespace brevant
