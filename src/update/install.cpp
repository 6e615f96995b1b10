#include "base/random_hex.h"
#include "base/sha256.h"
#include "platform/platform.h"
#include "update/update.h"
#include "win/win.h"

namespace brevant {
namespace {

constexpr uint32_t kTestRunSeconds = 30;

UpdateFailed failed(std::string text) {
  return UpdateFailed{std::move(text)};
}

const UpdateEntry* program_entry(const UpdateList& list) {
  for (const UpdateEntry& entry : list.entries) {
    if (entry.name == kProgramFileName) return &entry;
  }
  return nullptr;
}

std::string sha256_hex(std::string_view bytes) {
  auto digest = sha256(bytes);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Writes the new file flushed to disk, executable like the running one.
Status write_new_file(const std::string& program, const std::string& path, std::string_view bytes) {
  platform::FileSystem& files = platform::files();
  (void)files.remove_file(path);
  Status written = files.write_file(path, bytes, true);
  if (written) written = files.copy_permissions(program, path);
  return written;
}

// The two renames that swap the program files; the process must not end between them.
UpdateOutcome swap_program_files(const std::string& program, const std::string& fresh,
                                 const std::string& old, const std::string& version) {
  std::lock_guard<std::mutex> hold(program_swap_guard());
  platform::FileSystem& files = platform::files();
  (void)files.remove_file(old);
  if (auto aside = files.rename(program, old); !aside) {
    return failed("the program file could not be moved aside: " + aside.error());
  }
  Status placed = files.rename(fresh, program);
  if (placed) return Installed{version};
  std::string text = "the program file could not be replaced: " + placed.error();
  if (!files.rename(old, program)) text += "; the previous version is at " + old;
  return failed(text);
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

UpdateOutcome apply_update(std::string_view base, const HttpLimits& limits) {
  UpdateCheck check = fetch_update_list(base, limits);
  if (!check) return failed(check.error());
  if (std::holds_alternative<NothingNewer>(*check)) return NothingNewer{};
  const UpdateList& list = std::get<UpdateList>(*check);
  std::optional<std::string> program = platform::system().own_path();
  if (!program) return failed("the path of the running program could not be read");
  const UpdateEntry* entry = program_entry(list);
  if (entry == nullptr) {
    return failed("the update list does not name a program file for this machine");
  }
  auto bytes = fetch_from_site(base, "/" + entry->name, kProgramFileCap, limits);
  if (!bytes) return failed(bytes.error());
  if (sha256_hex(*bytes) != entry->hash) {
    return failed(
        "the downloaded program file does not match the signed list: nothing was installed");
  }
  std::string fresh = make_sibling_path(*program, "new");
  if (auto written = write_new_file(*program, fresh, *bytes); !written) {
    return failed("the new program file could not be written: " + written.error());
  }
  std::optional<std::string> answer = run_with_timeout({fresh, "version"}, kTestRunSeconds);
  if (answer.value_or("") != "brevant " + list.version_text) {
    (void)platform::files().remove_file(fresh);
    return failed("the new program file did not run here: the installed one was kept");
  }
  return swap_program_files(*program, fresh, make_sibling_path(*program, "old"), list.version_text);
}

}  // namespace brevant
