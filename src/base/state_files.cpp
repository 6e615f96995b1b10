/*
 * Reads, replaces and removes files of the state folder through the platform layer. Writers fill a
 * randomly named temporary file and rename it over the target; `write_replace` also flushes the
 * file and its folder, while `replace_unflushed` leaves that to a later `flush_state_file`.
 * `lock_state_folder` needs an existing folder, and once it has the lock it clears out temporary
 * files whose writers never finished, known by their name and age.
 */
#include "base/state_files.h"

#include "base/random_hex.h"

namespace brevant {

// An empty folder gives the bare name, relative to the working directory. A '/' at the end counts
// as a separator on every platform, so "state/" and "a" give "state/a".
std::string join_path(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  char sep = platform::system().path_separator();
  std::string out(folder);
  if (out.back() != sep && out.back() != '/') out.push_back(sep);
  out.append(name);
  return out;
}

namespace {

// A FILETIME unit is 100 nanoseconds, so a second has 10,000,000 of them.
constexpr int64_t kStaleTemporaryAge = 60LL * 10000000;  // a minute in FILETIME units

// The folder part of a path ("" for a bare name).
std::string folder_of(const std::string& path) {
  char sep = platform::system().path_separator();
  // Where '/' is the separator, a backslash is an ordinary character in a name and must not split
  // the path.
  std::size_t at = path.find_last_of(sep == '/' ? std::string_view("/") : std::string_view("\\/"));
  if (at == std::string::npos) return "";
  // A separator at the very start is the root itself and is kept: "/a" gives "/", while "x/a"
  // gives "x".
  return path.substr(0, at == 0 ? 1 : at);
}

}  // namespace

// Strips the name from its end: ".tmp", then 12 hex digits, then what is left must be "agent-" or
// at least one character and a dot. "trusted.json.0123456789ab.tmp" leaves "trusted.json." and
// passes; ".0123456789ab.tmp" leaves "." and fails.
bool is_temporary_name(std::string_view name) {
  if (!name.ends_with(".tmp")) return false;
  name.remove_suffix(4);
  // Twelve digits and at least one character before them; a shorter name would make the
  // subtraction below wrap around.
  if (name.size() < 13) return false;
  std::string_view hex = name.substr(name.size() - 12);
  if (!is_lower_hex(hex, 12)) return false;
  name.remove_suffix(12);
  if (name == "agent-") return true;
  return name.size() >= 2 && name.back() == '.';
}

namespace {

// The bytes go to a temporary file beside the target (flushed to disk first when `sync`), which
// is then renamed over the target; on failure the temporary file is removed.
Status replace_through_temporary(const std::string& target, std::string_view bytes, bool sync) {
  // Six random bytes give the 12 digits that `is_temporary_name` looks for; change both together,
  // or leftovers will no longer be recognised.
  std::string temporary = target + "." + random_hex(6) + ".tmp";
  platform::FileSystem& files = platform::files();
  Status written = files.write_file(temporary, bytes, sync);
  // Renamed only after a complete write, so a failed write leaves the old target untouched.
  if (written) written = files.rename(temporary, target);
  if (!written) (void)files.remove_file(temporary);  // may not exist when the create failed
  return written;
}

}  // namespace

Result<std::optional<std::string>> read_state_file(const std::string& path) {
  auto bytes = platform::files().read_file_no_follow(path, kStateFileLimit, false);
  if (!bytes) return fail(path + " " + bytes.error());
  return bytes;
}

Result<std::optional<std::vector<std::string>>> read_state_lines(const std::string& path) {
  // One byte more than the limit shows whether the file was cut, and where.
  auto bytes = platform::files().read_file_no_follow(path, kStateFileLimit + 1, true);
  if (!bytes) return fail(path + " " + bytes.error());
  if (!*bytes) return std::optional<std::vector<std::string>>();
  std::string_view rest = **bytes;
  if (rest.size() > kStateFileLimit) {
    // The first line began before the window (or exactly at it): it is not whole.
    std::size_t end = rest.find('\n');
    // Drops everything up to the first newline. If the extra byte is itself that newline, only it
    // goes and the whole lines after it stay; a window with no newline gives no lines.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  std::vector<std::string> lines;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    // Without a newline `end` is npos and the rest becomes the last line. A newline at the end
    // adds no empty line: "a\r\n\nb\n" gives "a", "" and "b".
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return std::optional<std::vector<std::string>>(std::move(lines));
}

Status write_replace(const std::string& target, std::string_view bytes) {
  if (auto replaced = replace_through_temporary(target, bytes, true); !replaced) return replaced;
  // The rename changes the folder, so the folder is flushed after it. An error from here means
  // that the target already has its new bytes.
  return platform::files().sync_folder(folder_of(target));
}

Status replace_unflushed(const std::string& target, std::string_view bytes) {
  return replace_through_temporary(target, bytes, false);
}

Status flush_state_file(const std::string& target) {
  platform::FileSystem& files = platform::files();
  auto info = files.stat(target, false);
  // A missing target has nothing to flush, but the folder is still synced below, so that a removal
  // reaches the disk too.
  if (info && info->kind != platform::FileKind::missing) {
    if (auto flushed = files.sync_file(target); !flushed) return flushed;
  }
  return files.sync_folder(folder_of(target));
}

Result<std::unique_ptr<platform::FileLock>> lock_state_folder(std::string_view folder) {
  std::string path = join_path(folder, ".lock");
  auto lock = platform::files().lock_file(path);
  if (!lock) return fail(path + ": " + lock.error());
  // The age limit still matters under the lock, since the replacing functions here don't take it
  // themselves.
  remove_stale_temporaries(folder);
  return lock;
}

void remove_stale_temporaries(std::string_view folder) {
  platform::FileSystem& files = platform::files();
  std::string where = folder.empty() ? std::string(".") : std::string(folder);
  auto entries = files.list_directory(where);
  if (!entries) return;
  const int64_t now = platform::clock().filetime_now();
  for (const platform::DirEntry& entry : *entries) {
    if (entry.kind != platform::FileKind::file || !is_temporary_name(entry.name)) continue;
    std::string path = join_path(folder, entry.name);
    // The listing may be out of date by now, so the kind is checked again along with the time.
    auto info = files.stat(path, false);
    if (!info || info->kind != platform::FileKind::file) continue;
    if (!is_stale_temporary(entry.name, info->modified, now)) continue;
    (void)files.remove_file(path);
  }
}

// An age of exactly one minute is stale; a file dated in the future has a negative age and stays.
bool is_stale_temporary(std::string_view name, int64_t modified, int64_t now) {
  // A younger one: its writer may still be at work.
  return is_temporary_name(name) && now - modified >= kStaleTemporaryAge;
}

Status check_state_folder(std::string_view folder) {
  std::string path = folder.empty() ? std::string(".") : std::string(folder);
  Status checked = platform::files().check_private_folder(path);
  if (checked) return {};
  return fail("the state folder " + path + " " + checked.error() +
              "; use a folder that belongs to the user running brevant and that only its owner "
              "can write to.");
}

Status ensure_state_folder(std::string_view folder) {
  if (folder.empty()) return {};
  std::string path(folder);
  auto info = platform::files().stat(path, true);
  if (info && info->kind == platform::FileKind::directory) return {};
  return platform::files().create_directories(path, true);
}

// Succeeds when the path is gone, whoever removed it. If the file is still there, the caller gets
// the error of the removal, not of the second stat.
Status remove_if_present(const std::string& path) {
  platform::FileSystem& files = platform::files();
  auto before = files.stat(path, false);
  if (before && before->kind == platform::FileKind::missing) return {};
  Status removed = files.remove_file(path);
  if (removed) return {};
  // Someone else may have removed it meanwhile.
  auto after = files.stat(path, false);
  if (after && after->kind == platform::FileKind::missing) return {};
  return removed;
}

}  // namespace brevant
