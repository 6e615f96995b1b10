/*
 * Runs PowerShell scripts through `run_with_timeout` and reads what they print as a list of JSON
 * values. `run_powershell` serves queries that need an answer, `run_powershell_checked` those
 * where only success counts. Text placed inside a script has to pass through `powershell_quote`
 * first.
 */
#include "win/win.h"

namespace brevant {
namespace {

constexpr uint32_t kActionLimitSeconds = 30;

std::optional<std::string> run_powershell_command(std::string command, uint32_t limit_seconds) {
  return run_with_timeout(
      {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command", std::move(command)},
      limit_seconds);
}

// U+2018, U+2019, U+201A or U+201B at the front of the text (E2 80 98 to E2 80 9B).
bool is_typographic_single_quote(std::string_view text) {
  if (text.size() < 3 || text[0] != '\xE2' || text[1] != '\x80') return false;
  // Plain char may be signed, which would make these bytes negative and the range test fail.
  auto last = static_cast<unsigned char>(text[2]);
  return last >= 0x98 && last <= 0x9B;
}

}  // namespace

std::vector<Json> run_powershell(std::string_view script, uint32_t limit_seconds) {
  std::string command =
      "$ErrorActionPreference='Stop'; [Console]::OutputEncoding=[Text.UTF8Encoding]::new(); ";
  command += script;
  // A failed start, a timeout and a nonzero exit all become empty text here, so the caller cannot
  // tell them from a query that found nothing.
  std::string output = run_powershell_command(std::move(command), limit_seconds).value_or("");
  return powershell_values(output);
}

std::vector<Json> powershell_values(std::string_view output) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  while (output.starts_with(kByteOrderMark)) output.remove_prefix(kByteOrderMark.size());
  std::optional<Json> value = parse_json(output);
  std::vector<Json> values;
  if (!value) return values;
  // ConvertTo-Json writes a single piped element as a bare object, not an array, so an object
  // becomes a list of one.
  if (value->is_array()) {
    values.reserve(value->size());
    for (Json& element : *value) values.push_back(std::move(element));
  } else if (value->is_object()) {
    values.push_back(std::move(*value));
  }
  return values;
}

bool run_powershell_checked(std::string_view script) {
  std::string command = "$ErrorActionPreference='Stop'; ";
  command += script;
  // Success means exit code 0 within the limit, even when nothing was printed.
  return run_powershell_command(std::move(command), kActionLimitSeconds).has_value();
}

// The surrounding quotes are left to the caller: it's comes back as it''s.
std::string powershell_quote(std::string_view text) {
  // The apostrophe and the typographic single quotes U+2018 to U+201B all end a PowerShell
  // single-quoted literal; written twice, each stands for itself.
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      out += "''";
    } else if (is_typographic_single_quote(text.substr(i))) {
      std::string_view mark = text.substr(i, 3);
      out += mark;
      out += mark;
      // Skips two bytes of the mark; the loop's own step passes the third.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace brevant
