/*
 * Looks up options in a command's arguments and fills gaps from environment variables or fixed
 * defaults. The lookup keeps an absent option apart from an empty one, so a fallback applies only
 * when the option was not given. These functions keep no state and leave the arguments unchanged.
 */
#include "base/environment.h"
#include "main/main.h"

namespace brevant {

Result<std::optional<std::string>> option_value(Args args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == name) {
      // The next argument is taken as the value whatever it looks like, and the first match wins.
      if (i + 1 >= args.size()) return fail(std::string(name) + " needs a value.");
      return std::optional<std::string>(args[i + 1]);
    }
    // The size test guards the index, and the '=' test keeps "--learn" from matching
    // "--learned=1". "--mode=" gives a present, empty value.
    if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
      return std::optional<std::string>(std::string(arg.substr(name.size() + 1)));
    }
  }
  return std::optional<std::string>();
}

Result<std::string> mode_option(Args args) {
  auto found = option_value(args, "--mode");
  if (!found) return fail(found.error());
  // The word is checked after the fallback, so a wrong KESTRANE_MODE gives the same error as a
  // wrong --mode.
  std::string mode = found->value_or(env_text("KESTRANE_MODE").value_or("kill"));
  if (mode == "report" || mode == "pause" || mode == "decide" || mode == "kill") return mode;
  return fail("--mode is one of: report, pause, decide, kill.");
}

namespace {

std::optional<std::string> or_env(std::optional<std::string> value, std::string_view variable) {
  if (value) return value;
  return env_text(variable);
}

}  // namespace

std::optional<std::string> enroll_key_fallback(std::optional<std::string> value) {
  return or_env(std::move(value), "KESTRANE_ENROLL_KEY");
}
std::optional<std::string> update_fallback(std::optional<std::string> value) {
  return or_env(std::move(value), "BREVANT_UPDATE");
}
std::optional<std::string> learn_hours_fallback(std::optional<std::string> value) {
  return or_env(std::move(value), "BREVANT_LEARN_HOURS");
}
std::string default_on() {
  return "on";
}
std::string default_learn_hours() {
  return "24";
}

bool has_flag(Args args, std::string_view flag) {
  for (const std::string& arg : args) {
    if (arg == flag) return true;
  }
  return false;
}
bool has_patient_flag(Args args) {
  return has_flag(args, "--patient");
}
bool has_reset_flag(Args args) {
  return has_flag(args, "--reset");
}

Result<std::string> case_argument(Args args, std::string_view word) {
  if (args.empty()) return fail("Give the case id: brevant " + std::string(word) + " <case>");
  return args.front();
}

}  // namespace brevant
