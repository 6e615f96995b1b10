/*
 * Supplies the command-line help as one string literal. The returned view points into static
 * storage, so it stays valid for the whole run and nobody has to free it.
 */
#include "main/main.h"

namespace brevant {

std::string_view usage_text() {
  // A raw literal keeps spaces and line breaks exactly as typed, so the columns are aligned by
  // hand and new lines must follow the same indent. The text starts right after the opening
  // parenthesis, without a blank line, and ends without a line break. A closing parenthesis
  // directly followed by a double quote would end it early.
  return R"(usage: brevant [--state-dir <folder>] <command>

  run [--mode report|pause|decide|kill] [--clean on|off] [--update on|off] [--learn <hours>]
                        watch this machine: report to the service if enrolled, otherwise protect it by itself.
                        While it runs it installs newer versions of itself, unless --update off.
                        A fresh install learns the machine for a day (--learn) before it acts on a program
                        that only looks suspicious; what is plainly an attack is stopped from the first second
  update [--check]      install the newest version now; --check only says whether there is one
  enroll --server <address> --key <key> [--label <name>] [--mode ...] [--patient]
                        join a Kestrane service
  cases                 without a service: list the latest cases on this machine
  trust <case>          without a service: this program is mine, leave it alone
  stop <case>           without a service: end a program the agent paused
  release <case>        without a service: let a program the agent paused continue
  restore <case>        put back everything cleaned up under a case
  confirm <case>        this was an attack: never leave that program running again
  learned [--reset]     what this machine has learned from your verdicts; --reset forgets it
  status                show whether this machine is enrolled
  forget                remove this machine's credential
  version)";
}

}  // namespace brevant
