// The command line: the dispatcher, the option lookup shared by all commands, and the commands.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/json.h"
#include "base/result.h"
#include "score/score.h"

namespace brevant {

inline constexpr std::string_view kVersion = "1.2.0";

using Args = std::span<const std::string>;

// Settles the state folder, picks the command by its word and runs it: an exit status, or an
// error text for the entry to print.
Result<int> run_command_line(const std::vector<std::string>& args);

// A finished command's result, unless standard output could not be written: then the system's
// error, so that a command whose output was lost never reports success.
Result<int> with_output_checked(Result<int> result);

// The state folder: the leading --state-dir option (its arguments are removed from `args`),
// else KESTRANE_STATE_DIR, else the folder Kestrane under ProgramData; made absolute once here,
// a relative one joined to the working folder.
Result<std::string> settle_state_folder(std::vector<std::string>& args);

// The value of an option among a command's arguments: absent, the value, or the missing-value
// error ("--mode needs a value.").
Result<std::optional<std::string>> option_value(Args args, std::string_view name);

// The mode word from --mode, else KESTRANE_MODE, else "kill"; checked.
Result<std::string> mode_option(Args args);

std::optional<std::string> enroll_key_fallback(std::optional<std::string> value);
std::optional<std::string> update_fallback(std::optional<std::string> value);
std::optional<std::string> learn_hours_fallback(std::optional<std::string> value);
std::string default_on();
std::string default_learn_hours();

// True when one argument equals the flag exactly ("--patient", "--reset", "--check").
bool has_flag(Args args, std::string_view flag);
bool has_patient_flag(Args args);
bool has_reset_flag(Args args);

// The first argument after the command word, or "Give the case id: brevant <word> <case>".
Result<std::string> case_argument(Args args, std::string_view word);

// The usage text, without the final line break.
std::string_view usage_text();

// Lets the machine learn from a verdict on a case found among the newest 5000 records of the
// case store (mine: the owner vouches for it; otherwise an attack); prints "Learned: ..." lines.
void record_verdict(const std::string& state, std::string_view case_id, bool mine,
                    std::string_view word);

// The run loop for the state folder: the standalone loop with the mode word on a machine that is
// not enrolled; its exit status, or the credential's error text.
Result<int> run_agent(const std::string& state, const std::string& mode, bool clean);

// The commands. Each takes the state folder and the arguments after its word.
Result<int> command_run(const std::string& state, Args args);
// `run` given the whole command line too, which a restart after an update repeats.
Result<int> command_run_restartable(const std::string& state, Args args,
                                    const std::vector<std::string>& command_line);
Result<int> command_update(const std::string& state, Args args);
Result<int> command_enroll(const std::string& state, Args args);
Result<int> command_status(const std::string& state, Args args);
Result<int> command_forget(const std::string& state, Args args);
Result<int> command_learned(const std::string& state, Args args);
Result<int> command_cases(const std::string& state, Args args);
Result<int> command_trust(const std::string& state, Args args);
Result<int> command_stop(const std::string& state, Args args);
Result<int> command_release(const std::string& state, Args args);
Result<int> command_confirm(const std::string& state, Args args);
Result<int> command_restore(const std::string& state, Args args);
Result<int> command_version(const std::string& state, Args args);

// The hidden commands, answered only as the first argument.
Result<int> command_processes(Args args);
Result<int> command_score(Args args);

// The work of `score`: one JSON value as text in, the judgement as one compact JSON line
// (without its line break) out, or the error text when the input is no UTF-8 text or no single
// JSON value.
Result<std::string> score_input_text(std::string_view input);

// The program description of the score command's input as a process view. Lenient: every field
// has a default, a value of the wrong JSON type reads as missing, and no input fails.
ProcessView view_from_json(const Json& value);

// One text per element of a JSON array: a string gives itself, anything else the empty text.
std::vector<std::string> strings_from_json_array(const Json& array);

}  // namespace brevant
