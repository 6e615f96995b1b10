// learned: what this machine learned from the owner's verdicts, or --reset to forget it.
#include <cmath>
#include <cstdio>

#include "agent/agent.h"
#include "base/clock.h"
#include "learn/learn.h"
#include "main/main.h"

namespace brevant {
namespace {

// A member as a signed 64-bit integer, else 0.
int64_t integer_or_zero(const Json& object, std::string_view member) {
  const Json* value = json_member(object, member);
  return value != nullptr ? json_i64(*value).value_or(0) : 0;
}

// The last return serves -2 and every value the tests above did not match, so a further weight
// needs its own branch before it.
std::string weight_phrase(const Json& value) {
  auto adjustment = json_i64(value);
  if (adjustment == 1) return "one point more";
  if (adjustment == 2) return "two points more";
  if (adjustment == -1) return "one point less";
  return "two points less";
}

// The type is tested before the text is taken, so an element that is a number or null gives an
// empty text.
std::string text_or_empty(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Here "until" is a time in seconds on the same clock as unix_now. With no settled file or no
// numeric "until" it stays 0, so the time left is negative and the machine counts as settled in.
void print_learning_period(std::string_view state) {
  Json settled = read_settled_file(state).value_or(Json::object());
  double until = 0;
  if (const Json* value = json_member(settled, "until")) until = json_number(*value).value_or(0);
  double left = until - unix_now();
  if (left > 0) {
    char hours[400];  // a far future "until" prints in full
    // Rounding up keeps the text from saying 0 hours while time is left: 5400 seconds are 1.5
    // hours and print as 2.
    std::snprintf(hours, sizeof hours, "%.0f", std::ceil(left / 3600));
    print_line(std::string("Still learning this machine for about ") + hours +
               " more hour(s). Attacks are stopped as always.");
  } else {
    print_line("Settled in: acting on everything it judges hostile.");
  }
  // Checked in both cases, so held programs are still listed after the learning period has ended.
  // The pointer refers into settled, which must outlive it.
  const Json* held = json_member(settled, "held");
  if (held != nullptr && held->is_array() && !held->empty()) {
    print_line(std::to_string(held->size()) +
               " program(s) met while settling in are reported but left running until you "
               "judge them: brevant cases");
  }
}

void print_learned(const Json& learned) {
  const Json* verdicts = json_member(learned, "verdicts");
  // The conditional yields a temporary, either a copy of the verdicts or an empty object; binding
  // it to a const reference keeps it alive until the function returns.
  const Json& counts = verdicts != nullptr ? *verdicts : Json::object();
  print_line("Your verdicts: " + std::to_string(integer_or_zero(counts, "mine")) + " mine, " +
             std::to_string(integer_or_zero(counts, "attack")) + " attack.");
  const Json* policy = json_member(learned, "policy");
  if (policy != nullptr && policy->is_object()) {
    // A policy entry with value 2 prints its kind followed by "counts two points more here".
    for (const auto& [kind, value] : policy->items()) {
      print_line("  " + kind + " counts " + weight_phrase(value) + " here");
    }
  }
  const Json* shapes = json_member(learned, "shapes");
  if (shapes != nullptr && shapes->is_array()) {
    for (const Json& pair : *shapes) {
      std::string a, b;
      if (pair.is_array()) {
        // A pair that is too short or no array still prints its line, with empty text for what is
        // absent.
        if (pair.size() > 0) a = text_or_empty(pair[0]);
        if (pair.size() > 1) b = text_or_empty(pair[1]);
      }
      print_line("  " + a + " together with " + b + " is a sign of attack here");
    }
  }
  const Json* refused = json_member(learned, "refused");
  if (refused != nullptr && refused->is_array()) {
    for (const Json& message : *refused) print_line("  not learned: " + text_or_empty(message));
  }
}

}  // namespace

Result<int> command_learned(const std::string& state, Args args) {
  // A reset returns here, so nothing learned is printed after it.
  if (has_reset_flag(args)) {
    if (auto reset = reset_learned(state); !reset) return fail(reset.error());
    print_line("Everything learned from your verdicts was forgotten.");
    return 0;
  }
  print_learning_period(state);
  print_learned(read_learned(state));
  // Loaded after the local report is printed, so a credential error fails the command without
  // hiding what was learned.
  auto credential = load_credential(state);
  if (!credential) return fail(credential.error());
  if (*credential) {
    print_line("This machine is enrolled: weights and attack signs come from its service.");
  }
  return 0;
}

}  // namespace brevant
