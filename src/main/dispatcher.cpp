#include <array>
#include <utility>

#include "base/environment.h"
#include "base/state_files.h"
#include "clean_win/clean_win.h"
#include "main/main.h"
#include "platform/platform.h"

namespace brevant {
namespace {

using Command = Result<int> (*)(const std::string&, Args);

constexpr std::array<std::pair<std::string_view, Command>, 13> kCommands{{
    {"run", command_run},
    {"update", command_update},
    {"enroll", command_enroll},
    {"status", command_status},
    {"forget", command_forget},
    {"learned", command_learned},
    {"cases", command_cases},
    {"trust", command_trust},
    {"stop", command_stop},
    {"release", command_release},
    {"confirm", command_confirm},
    {"restore", command_restore},
    {"version", command_version},
}};

Command find_command(std::string_view word) {
  for (const auto& [name, command] : kCommands) {
    if (name == word) return command;
  }
  return nullptr;
}

// The state folder when no option names it: KESTRANE_STATE_DIR, else Kestrane under
// ProgramData. An empty ProgramData is used as it is, giving the relative folder "Kestrane".
std::string default_state_folder() {
  if (auto dir = env_text("KESTRANE_STATE_DIR")) return *dir;
  std::optional<std::string> program_data = platform::environment().get("ProgramData");
  std::string base;
  if (program_data && program_data->empty()) {
    base = "";
  } else if (auto valid = env_text("ProgramData")) {
    base = *valid;
  } else {
    base = std::string(platform::system().default_program_data());
  }
  return join_path(base, "Kestrane");
}

// The folder as an absolute path, a relative one joined to the working folder: every path the
// commands write down (a clean-up's record names its quarantined files) then names the same place
// from any working folder.
Result<std::string> absolute_folder(const std::string& folder) {
  if (is_absolute_place(folder)) return folder;
  auto full = platform::files().full_path(folder.empty() ? "." : folder);
  if (!full) return fail("The state folder " + folder + " cannot be found: " + full.error());
  return *full;
}

// The state folder as given: the option, the environment or the default.
Result<std::string> given_state_folder(std::vector<std::string>& args) {
  if (args.empty() || !(args[0] == "--state-dir" || args[0].starts_with("--state-dir="))) {
    return default_state_folder();
  }
  auto value = option_value(args, "--state-dir");
  if (!value) return fail(value.error());
  args.erase(args.begin(), args.begin() + (args[0] == "--state-dir" ? 2 : 1));
  return value->value_or("");
}

}  // namespace

Result<std::string> settle_state_folder(std::vector<std::string>& args) {
  auto given = given_state_folder(args);
  if (!given) return fail(given.error());
  return absolute_folder(*given);
}

Result<int> with_output_checked(Result<int> result) {
  auto error = standard_output_error();
  if (!result || !error) return result;
  return fail("cannot write to standard output: " + *error);
}

Result<int> run_command_line(const std::vector<std::string>& args) {
  std::vector<std::string> rest = args;
  auto state = settle_state_folder(rest);
  if (!state) return fail(state.error());
  Command command = rest.empty() ? nullptr : find_command(rest[0]);
  if (command == nullptr) {
    print_error_line(usage_text());
    return 2;
  }
  if (command != command_version) {
    // Another user's folder, or one others can write to, could feed the commands planted files.
    if (auto checked = check_state_folder(*state); !checked) return fail(checked.error());
  }
  // The long-running watch keeps going without its output; every other command must say when
  // what it printed was lost.
  if (command == command_run) return command_run_restartable(*state, Args(rest).subspan(1), args);
  Result<int> result = command(*state, Args(rest).subspan(1));
  return with_output_checked(std::move(result));
}

Result<int> command_version(const std::string&, Args) {
  print_line("brevant " + std::string(kVersion));
  return 0;
}

}  // namespace brevant
