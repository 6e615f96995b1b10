// A stand-in program for the checks that run the agent against real processes under Wine. Copied
// under any name (a web server's, a shell's), it adds one byte to "<its own path>.ticks" about ten
// times a second for two minutes, so a check sees whether it runs or stands paused. Started as
//   NAME --start PROGRAM WORDS...
// it first starts PROGRAM with WORDS as its child, the way a web server starts a shell.
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  using namespace brevant;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--start") {
    std::vector<std::string> words(args.begin() + 1, args.end());
    if (words.empty()) {
      print_error_line("tick_child: --start needs a program");
      return 2;
    }
    if (Status started = platform::programs().start_detached(words); !started) {
      print_error_line("tick_child: " + started.error());
      return 1;
    }
  }
  std::optional<std::string> self = platform::system().own_path();
  if (!self) {
    print_error_line("tick_child: the program's own path is unknown");
    return 1;
  }
  std::ofstream ticks(*self + ".ticks", std::ios::binary | std::ios::app);
  for (int tick = 0; tick < 1200; ++tick) {
    ticks.put('.').flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}
