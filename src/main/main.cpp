// The program's entry: answers version and the two hidden commands as the first argument and
// hands every other command line to the dispatcher.
#include "main/main.h"

#include <cerrno>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.h"

namespace brevant {
namespace {

Result<int> run_entry(const std::vector<std::string>& args) {
  Result<int> result = 0;
  if (!args.empty() && args[0] == "version") {
    result = command_version("", {});
  } else if (!args.empty() && args[0] == "processes") {
    result = command_processes(Args(args).subspan(1));
  } else if (!args.empty() && args[0] == "score") {
    result = command_score(Args(args).subspan(1));
  } else {
    return run_command_line(args);  // checks its own output
  }
  return with_output_checked(std::move(result));
}

}  // namespace
}  // namespace brevant

int main(int argc, char** argv) {
  using namespace brevant;
  Result<int> result = 0;
  if (platform::system().prepare_standard_streams()) {
    note_standard_output_lost(std::error_code(EBADF, std::generic_category()).message());
  }
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    result = run_entry(args);
  } catch (const std::bad_alloc&) {
    // Outside input (a huge or deeply built file) must not end the program with an abort.
    result = fail("there is not enough memory to finish the command.");
  }
  if (!result) {
    print_error_line("brevant: " + result.error());
    return 1;
  }
  return *result;
}
