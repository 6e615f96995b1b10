/*
 * Puts a shell script named powershell.exe first on PATH and talks to it through files in one
 * folder. The script raises `count` and leaves its words in call-n; the class writes `output` and
 * the status files it reads, and reads the calls back.
 */
#include "support/stand_in_powershell.h"

#include <sys/stat.h>

#include <cstdlib>

namespace brevant::testing {

StandInPowerShell::StandInPowerShell() {
  // Call n (from 0) writes its words to call-n; it exits with status-n when that exists.
  std::string script =
      folder_.write("powershell.exe",
                    "#!/bin/sh\n"
                    "d=$(dirname \"$0\")\n"
                    "n=$(cat \"$d/count\")\n"
                    "echo $((n + 1)) > \"$d/count\"\n"
                    "printf '%s\\0' \"$@\" > \"$d/call-$n\"\n"
                    "cat \"$d/output\"\n"
                    "if [ -f \"$d/status-$n\" ]; then exit \"$(cat \"$d/status-$n\")\"; fi\n"
                    "exit \"$(cat \"$d/status\")\"\n");
  chmod(script.c_str(), 0755);
  // The script reads count, output and status on every call, so all three are there before PATH
  // leads to it.
  folder_.write("count", "0");
  answer("", 0);
  const char* path = std::getenv("PATH");
  old_path_ = path != nullptr ? path : "";
  // The old PATH stays behind the folder, since the script itself needs dirname and cat from it.
  setenv("PATH", (folder_.path() + ":" + old_path_).c_str(), 1);
}

StandInPowerShell::~StandInPowerShell() {
  setenv("PATH", old_path_.c_str(), 1);
}

void StandInPowerShell::answer(std::string_view output, int status) {
  folder_.write("output", output);
  folder_.write("status", std::to_string(status));
}

// Numbered on from the calls already made: after 2 calls, {1, 0} writes status-2 and status-3, and
// call 4 falls back to `status`.
void StandInPowerShell::statuses(const std::vector<int>& statuses) {
  int next = std::atoi(folder_.read("count").c_str());
  for (int status : statuses)
    folder_.write("status-" + std::to_string(next++), std::to_string(status));
}

std::string StandInPowerShell::args() const {
  std::vector<std::string> all = calls();
  return all.empty() ? std::string() : all.back();
}

std::vector<std::string> StandInPowerShell::calls() const {
  int count = std::atoi(folder_.read("count").c_str());
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(folder_.read("call-" + std::to_string(i)));
  return out;
}

std::string recorded_words(std::initializer_list<std::string> words) {
  std::string out;
  // The NUL is added as a character, matching the script's printf: "a" and "bc" give five bytes.
  for (const std::string& word : words) out += word + '\0';
  return out;
}

}  // namespace brevant::testing
