// A recording stand-in powershell.exe, put first on PATH for the test's scope (and so for the
// programs it starts). Every call is logged with its words; each call prints the same output and
// exits with its own status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/temp_folder.h"

namespace brevant::testing {

class StandInPowerShell {
 public:
  StandInPowerShell();
  ~StandInPowerShell();
  StandInPowerShell(const StandInPowerShell&) = delete;
  StandInPowerShell& operator=(const StandInPowerShell&) = delete;

  // What every call prints, and the status of every call not given one by `statuses`.
  void answer(std::string_view output, int status);
  // The statuses of the next calls, in order.
  void statuses(const std::vector<int>& statuses);
  // The words of the last call, each followed by a NUL.
  std::string args() const;
  // The words of every call so far, in order, each word followed by a NUL.
  std::vector<std::string> calls() const;

 private:
  TempFolder folder_;
  std::string old_path_;
};

// Words as the stand-in records them.
std::string recorded_words(std::initializer_list<std::string> words);

}  // namespace brevant::testing
