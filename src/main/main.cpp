// The program's entry: answers version and the two hidden commands as the first argument and
// hands every other command line to the dispatcher.
#include "main/main.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace brevant;
  std::vector<std::string> args(argv + 1, argv + argc);
  Result<int> result = 0;
  if (!args.empty() && args[0] == "version") {
    result = command_version("", {});
  } else if (!args.empty() && args[0] == "processes") {
    result = command_processes(Args(args).subspan(1));
  } else if (!args.empty() && args[0] == "score") {
    result = command_score(Args(args).subspan(1));
  } else {
    result = run_command_line(args);
  }
  if (!result) {
    print_error_line("brevant: " + result.error());
    return 1;
  }
  return *result;
}
