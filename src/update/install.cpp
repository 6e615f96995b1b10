// Installing the newer version: one install at a time on the machine, and the running version
// is never lost, whatever another install, a full disk or a failed move does meanwhile.
#include "base/random_hex.h"
#include "base/sha256.h"
#include "platform/platform.h"
#include "update/update.h"
#include "win/win.h"

namespace brevant {
namespace {

constexpr uint32_t kTestRunSeconds = 30;
// How long an install waits for another one to end, and how often it looks meanwhile.
constexpr std::chrono::seconds kLockWait{30};
constexpr std::chrono::milliseconds kLockPoll{100};
// Pieces in which the program file is compared with a download, so it is never held twice.
constexpr std::size_t kComparePiece = 1 << 20;

UpdateFailed failed(std::string text) {
  return UpdateFailed{std::move(text)};
}

const UpdateEntry* program_entry(const UpdateList& list) {
  for (const UpdateEntry& entry : list.entries) {
    if (entry.name == kProgramFileName) return &entry;
  }
  return nullptr;
}

std::string hex_of(const Sha256Digest& digest) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Writes the new file flushed to disk, executable like the running one. A file that could not
// be written whole is taken away again, so a full disk is not left full.
Status write_new_file(const std::string& program, const std::string& path, std::string_view bytes) {
  platform::FileSystem& files = platform::files();
  (void)files.remove_file(path);
  Status written = files.write_file(path, bytes, true);
  if (written) written = files.copy_permissions(program, path);
  if (!written) (void)files.remove_file(path);
  return written;
}

bool same_file(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.kind == b.kind && a.size == b.size && a.modified == b.modified && a.created == b.created;
}

// The file at `path` holds exactly these bytes.
bool holds_bytes(const std::string& path, std::string_view bytes) {
  platform::FileSystem& files = platform::files();
  auto info = files.stat(path, false);
  if (!info || info->kind != platform::FileKind::file || info->size != bytes.size()) return false;
  for (std::size_t at = 0; at < bytes.size(); at += kComparePiece) {
    auto piece = files.read_range(path, at, kComparePiece);
    if (!piece || *piece != bytes.substr(at, kComparePiece)) return false;
  }
  return true;
}

// Another install may have finished while this one waited for the lock. The version this one
// started from is then at the old file's name, where moving the program file aside would delete
// it: nothing is moved. When the program file already is the download, the update is in place.
std::optional<UpdateOutcome> look_again(const std::string& program,
                                        const platform::FileInfo& started_from,
                                        std::string_view download, const std::string& version) {
  if (holds_bytes(program, download)) return Installed{version};
  auto now = platform::files().stat(program, false);
  if (!now || !same_file(*now, started_from)) {
    return failed("another update changed the program file meanwhile: nothing was installed");
  }
  return std::nullopt;
}

// Something is at the program path: the running version kept by a link, or the new one.
bool program_in_place(const std::string& program) {
  auto info = platform::files().stat(program, false);
  return info && info->kind != platform::FileKind::missing;
}

// Keeps the running version at the old file's name and renames the new file over the program
// path. Where keeping it moves it aside (Windows) the process must not end in between.
UpdateOutcome swap_program_files(const std::string& program, const std::string& fresh,
                                 const std::string& old, const std::string& version) {
  std::lock_guard<std::mutex> hold(program_swap_guard());
  platform::FileSystem& files = platform::files();
  (void)files.remove_file(old);
  if (auto kept = files.keep_program_file(program, old); !kept) {
    return failed("the program file could not be moved aside: " + kept.error());
  }
  Status placed = files.rename(fresh, program);
  if (placed) return Installed{version};
  std::string text = "the program file could not be replaced: " + placed.error();
  // Only a running version that was moved aside needs moving back.
  if (!program_in_place(program) && !files.rename(old, program)) {
    text += "; the previous version is at " + old;
  }
  return failed(text);
}

// The machine's install lock, waited for at most kLockWait: a null lock when another install
// still holds it then.
Result<std::unique_ptr<platform::FileLock>> take_install_lock(const std::string& path) {
  platform::Clock& clock = platform::clock();
  const auto deadline = clock.monotonic_now() + kLockWait;
  for (;;) {
    auto lock = platform::files().try_lock_private_file(path);
    if (!lock || *lock || clock.monotonic_now() >= deadline) return lock;
    clock.sleep_for(kLockPoll);
  }
}

// From the proven download to the end, with the machine's install lock held.
UpdateOutcome install_locked(const std::string& program, const platform::FileInfo& started_from,
                             SiteFile& file, const std::string& version) {
  if (auto settled = look_again(program, started_from, file.bytes, version)) return *settled;
  std::string fresh = make_sibling_path(program, "new");
  if (auto written = write_new_file(program, fresh, file.bytes); !written) {
    return failed("the new program file could not be written: " + written.error());
  }
  std::string().swap(file.bytes);  // the test run and the moves need the memory no more
  std::optional<std::string> answer = run_with_timeout({fresh, "version"}, kTestRunSeconds);
  if (answer.value_or("") != "brevant " + version) {
    (void)platform::files().remove_file(fresh);
    return failed("the new program file did not run here: the installed one was kept");
  }
  return swap_program_files(program, fresh, make_sibling_path(program, "old"), version);
}

// Downloads and proves the program file, then installs it once no other install runs. The lock
// is taken only now, so a slow update site holds up no other install.
UpdateOutcome download_and_install(std::string_view base, const HttpLimits& limits,
                                   const std::string& program,
                                   const platform::FileInfo& started_from, const UpdateEntry& entry,
                                   const std::string& version) {
  auto file = fetch_from_site(base, "/" + entry.name, kProgramFileCap, limits);
  if (!file) return failed(file.error());
  if (hex_of(file->sha256) != entry.hash) {
    return failed(
        "the downloaded program file does not match the signed list: nothing was installed");
  }
  std::string lock_path = install_lock_path(program);
  auto lock = take_install_lock(lock_path);
  if (!lock) {
    return failed("the install lock " + lock_path + " could not be taken: " + lock.error());
  }
  if (!*lock) return failed(std::string(kInstallBusy));
  return install_locked(program, started_from, *file, version);
}

}  // namespace

std::mutex& program_swap_guard() {
  static std::mutex* const guard = new std::mutex;
  return *guard;
}

std::string make_sibling_path(std::string_view program, std::string_view tag) {
  char separator = platform::system().path_separator();
  std::size_t cut = program.rfind(separator);
  std::string_view folder =
      cut == std::string_view::npos ? std::string_view() : program.substr(0, cut + 1);
  std::string_view name = cut == std::string_view::npos ? program : program.substr(cut + 1);
  if (name.empty()) name = "brevant";
  std::string sibling;
  if (name.size() >= 4 && name.ends_with(".exe")) {
    sibling = std::string(name.substr(0, name.size() - 4)) + "-" + std::string(tag) + ".exe";
  } else {
    sibling = std::string(name) + "." + std::string(tag);
  }
  return std::string(folder) + sibling;
}

std::string install_lock_path(std::string_view program) {
  return std::string(program) + ".lock";
}

UpdateOutcome apply_update(std::string_view base, const HttpLimits& limits) {
  // The file this install runs from, which another install may have moved aside since the start:
  // the program file must still be that file for this install to move it aside in turn.
  std::optional<std::string> program = platform::system().own_path();
  Result<platform::FileInfo> started_from = fail("");
  if (std::optional<std::string> running = platform::system().running_program_file()) {
    started_from = platform::files().stat(*running, true);
  }
  UpdateCheck check = fetch_update_list(base, limits);
  if (!check) return failed(check.error());
  if (std::holds_alternative<NothingNewer>(*check)) return NothingNewer{};
  const UpdateList& list = std::get<UpdateList>(*check);
  if (!program) return failed("the path of the running program could not be read");
  const UpdateEntry* entry = program_entry(list);
  if (entry == nullptr) {
    return failed("the update list does not name a program file for this machine");
  }
  if (!started_from) {
    return failed("the program file could not be looked at: " + started_from.error());
  }
  return download_and_install(base, limits, *program, *started_from, *entry, list.version_text);
}

}  // namespace brevant
