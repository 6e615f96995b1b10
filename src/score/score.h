// The judgement of programs: signals and assessments, the process view the scorer reads, the
// name families and built-in patterns it tests against, the learned policy, and the small
// decisions around a program (its case key, whether it may be touched at all).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fixed_regex.h"
#include "base/json.h"
#include "net/net.h"

namespace brevant {

// ---------------------------------------------------------------------------------------------
// Policy table and shape pairs

// Per signal kind, a point adjustment of -2, -1, 1 or 2; a kind without an entry counts 0.
using PolicyTable = std::map<std::string, int64_t, std::less<>>;

// Two different signal kinds, a < b by bytes, that together count as a sign of attack.
struct ShapePair {
  std::string a, b;
  auto operator<=>(const ShapePair&) const = default;
};

// Replaces the table with the acceptable members of a JSON object: keys of 3 to 40 bytes of
// a-z and "_", integer values -2, -1, 1 or 2. Anything else (also a value that is no object,
// null included) is skipped, so the table may end up empty.
void policy_table(PolicyTable& table, const Json& value);

// Replaces the pairs with those named by the first 40 elements of a JSON array (each an array
// of two different kinds of 3 to 40 bytes of a-z and "_"), smaller kind first, ascending, each
// once. A value that is no array (null included) leaves the list empty.
void shape_pairs(std::vector<ShapePair>& pairs, const Json& value);

// The JSON object in the state folder's "learned.json"; an empty object when the file cannot
// be read, is no JSON or is no object.
Json read_learned(std::string_view state_folder);

// ---------------------------------------------------------------------------------------------
// Signals and assessments

// One reason why a subject looks hostile (or, with negative points, harmless).
struct Signal {
  std::string id;        // the signal kind, e.g. "risky_command_line"
  int64_t points = 0;    // 1 to 9 for hostile signals, negative for trust signals
  std::string category;  // the family of evidence; the level counts distinct categories
  std::string evidence;  // one sentence for the owner, at most 200 characters
  bool operator==(const Signal&) const = default;
};

// {"category", "evidence", "id", "points"} with an integer "points".
void to_json(Json& json, const Signal& signal);

struct Assessment {
  std::string level;                    // "CLEAR", "WATCH", "SUSPECT" or "HOSTILE"
  std::vector<Signal> signals;          // in the order raised
  std::vector<std::string> categories;  // of the signals with 1 point or more, by bytes, once
  int64_t score = 0;                    // the sum of all points, negative ones included
};

// Appends a signal: positive points are moved by the policy's adjustment for the id, dropped
// when that leaves less than 1 and capped at 9; zero or negative points (the trust kinds) are
// kept as they are. The evidence is clipped to 200 characters.
void add_signal(const PolicyTable& policy, std::vector<Signal>& signals, std::string_view id,
                int64_t points, std::string_view category, std::string_view evidence);

// The level of a score spread over some categories: below 3 "CLEAR", 3 or 4 "WATCH", 7 or more
// over at least 3 categories "HOSTILE", otherwise "SUSPECT".
std::string_view level_for(int64_t score, std::size_t category_count);

// Folds the raised signals into an assessment.
Assessment fold_assessment(std::vector<Signal> signals);

// ---------------------------------------------------------------------------------------------
// Process view: everything the scorer is told about one program

struct Signature {
  std::string status;  // "signed", "unsigned" or "untrusted"
  std::string signer;  // the certificate subject; may be empty
  bool operator==(const Signature&) const = default;
};

// The times at which new connections to one remote end were seen (seconds since 1970).
struct ContactTimes {
  std::string address;
  uint16_t port = 0;
  std::vector<double> times;
  bool operator==(const ContactTimes&) const = default;
};

struct InboundPeer {
  std::string address;
  double time = 0;  // when the peer was last seen
  bool operator==(const InboundPeer&) const = default;
};

// A local port on which the program accepted connections, with the peers seen.
struct InboundPort {
  uint16_t port = 0;
  std::vector<InboundPeer> peers;
  bool operator==(const InboundPort&) const = default;
};

struct ViewDetection {
  std::optional<std::string> name;  // the threat's name
  bool executed = false;            // the threat ran
  bool active = false;              // it is still active
  bool operator==(const ViewDetection&) const = default;
};

// A Security-log finding: "kerberoast", "dcsync", "logon_failures", "log_cleared" or
// "privileged_group", with its count.
struct ViewEvent {
  std::string kind;
  int64_t count = 0;
  bool operator==(const ViewEvent&) const = default;
};

// A finding about the pace and shape of commands started under one launcher, with the figures
// its message quotes, in message order.
struct AgentFinding {
  std::string kind;  // "agent_command_stream", "agent_retry_variation", "agent_parallel_duplicates"
  std::vector<int64_t> numbers;
  bool operator==(const AgentFinding&) const = default;
};

// An address through which another machine of the fleet was attacked, with the case's text.
struct FleetIndicator {
  std::string address;
  std::string description;
  bool operator==(const FleetIndicator&) const = default;
};

// A plain value built whole by its producer and lent read-only to the scorer. Texts are stored
// as found (the scorer lower-cases where it compares); addresses are in canonical text form.
struct ProcessView {
  std::string name;                    // the image file name, any case
  std::string path;                    // the image file's full path; may be empty
  std::string parent_name;             // may be empty
  std::string system;                  // exactly "windows" selects the Windows rules
  std::optional<std::string> cmdline;  // absent and empty are treated alike
  std::optional<Signature> signature;  // absent while no verdict is known
  std::vector<RemoteEndpoint> remotes;
  std::vector<ContactTimes> contacts;
  std::vector<InboundPort> inbound;
  bool trusted = false;         // the owner vouched for the program
  double baseline_days = 0;     // how long the program has been known here
  double baseline_overlap = 0;  // share (0 to 1) of its remotes its baseline already holds
  std::vector<ViewDetection> detections;  // only the first is read
  std::optional<double> file_age;         // seconds from the file's creation to first seen
  std::vector<ViewEvent> events;
  std::string origin;  // the first ancestor above a chain of shells; empty: use parent_name
  std::vector<AgentFinding> agent;
  std::vector<std::string> exits;  // Tor exit node addresses
  std::vector<FleetIndicator> fleet;
  std::vector<std::string> suspects;  // fleet machines with an open attack case
  bool served = false;                // the parent accepts network connections
  bool siege = false;  // the parent was just used for an attack and this command is unusual
  bool operator==(const ProcessView&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Name families. Callers lower-case the name; the families are written in lower case.

// Lower-case names tested by exact equality (a binary search over a sorted built-in array).
class NameFamily {
 public:
  constexpr explicit NameFamily(std::span<const std::string_view> sorted_members)
      : members_(sorted_members) {}
  bool contains(std::string_view lower_name) const;
  std::span<const std::string_view> members() const { return members_; }

 private:
  std::span<const std::string_view> members_;
};

// Lower-case entries tested in table order against the start or the inside of a text.
class PrefixFamily {
 public:
  constexpr explicit PrefixFamily(std::span<const std::string_view> entries) : entries_(entries) {}
  // The first entry the text starts with.
  std::optional<std::string_view> prefix_of(std::string_view text) const;
  bool starts(std::string_view text) const { return prefix_of(text).has_value(); }
  // The first entry the text contains.
  std::optional<std::string_view> contained_in(std::string_view text) const;
  std::span<const std::string_view> entries() const { return entries_; }

 private:
  std::span<const std::string_view> entries_;
};

extern const NameFamily SCRIPT_AND_DOWNLOAD_TOOLS;  // shells, script hosts, download tools
extern const NameFamily EVERYDAY_PROGRAMS;          // browsers, office, mail, PDF, archivers
extern const NameFamily BROWSER_NAMES;
extern const NameFamily WINDOWS_SYSTEM_NAMES;
extern const NameFamily CORE_SYSTEM_NAMES;  // never paused or ended in place
extern const NameFamily RECON_TOOLS;
extern const NameFamily MAIL_AND_ARCHIVE_PROGRAMS;
extern const NameFamily MAIL_PROGRAMS;  // the mail programs of the family above
extern const PrefixFamily WEB_SERVER_PREFIXES;
extern const PrefixFamily INTERPRETER_PREFIXES;
extern const PrefixFamily ADVISORY_TOOL_NAMES;  // tested with `contained_in`
extern const PrefixFamily SOFTETHER_NAMES;
extern const PrefixFamily SYSTEM_FOLDER_PREFIXES;  // of a lower-cased path outside Windows

bool is_script_or_download_tool(std::string_view lower_name);
bool is_everyday_program(std::string_view lower_name);
// What a remote-session host program stands for ("a remote WMI call", ...); nothing otherwise.
std::optional<std::string_view> remote_session_host(std::string_view lower_name);

// The messages of the agent findings and of the Security-log findings ("%d" placeholders).
struct AgentRule {
  std::string_view kind;
  int64_t points;
  std::string_view message;
};
struct DirectoryEventRule {
  std::string_view event_kind;
  std::string_view signal_kind;
  int64_t points;
  std::string_view message;  // the evidence is "The account " + filled message + "."
};
extern const std::array<AgentRule, 3> AGENT_RULES;
extern const std::array<DirectoryEventRule, 5> DIRECTORY_EVENT_RULES;
const AgentRule* agent_rule(std::string_view kind);
const DirectoryEventRule* directory_event_rule(std::string_view event_kind);

// ---------------------------------------------------------------------------------------------
// Rule tables, folder patterns and command shapes

struct RuleRow {
  std::string_view pattern;
  std::string_view label;
};

// A built-in table of rules. The patterns of all rows are compiled together on the table's
// first use and shared, so that one pass over a text tries every row.
class RuleTable {
 public:
  constexpr explicit RuleTable(std::span<const RuleRow> rows) : rows_(rows) {}
  RuleTable(const RuleTable&) = delete;
  RuleTable& operator=(const RuleTable&) = delete;
  std::span<const RuleRow> rows() const { return rows_; }
  // The rows' patterns, index for index.
  const FixedPatternSet& patterns() const;

 private:
  std::span<const RuleRow> rows_;
  mutable std::once_flag once_;
  mutable const FixedPatternSet* patterns_ = nullptr;  // made once, kept for the process's life
};

extern const RuleTable RISKY_COMMAND_RULES;     // download-and-run, reverse shells, ...
extern const RuleTable CREDENTIAL_THEFT_RULES;  // credential dumping and ticket harvesting
extern const RuleTable DIRECTORY_RECON_RULES;   // domain and directory mapping

// The labels of the rows that match anywhere in the text, by bytes, each once.
std::vector<std::string_view> matching_rule_labels(const RuleTable& table, std::string_view text);

extern const FixedPattern DISCOVERY_PATTERN;        // who-am-I and what-is-this-machine commands
extern const FixedPattern WINDOWS_WRITABLE_FOLDER;  // folders any program can write to
extern const FixedPattern UNIX_WRITABLE_FOLDER;
extern const FixedPattern UNIX_TEMP_PREFIX;   // a path that starts in a temporary folder
extern const FixedPattern USER_WRITABLE_DIR;  // a Windows temporary, downloads or public folder
extern const FixedPattern UNIX_TEMP_PATH;     // a temporary-folder path inside a command line
extern const FixedPattern HEX_OR_NUMBER;      // what tells two runs of one command apart

// The template with each "%d" replaced by the next number in decimal; placeholders beyond the
// numbers vanish, numbers beyond the placeholders are ignored.
std::string fill_number_placeholders(std::string_view message, std::span<const int64_t> numbers);

// Whether the path lies in a folder any program can write to: the Windows rule when the system
// is exactly "windows", the Unix rule otherwise. An empty path is not writable.
bool in_writable_folder(std::string_view path, std::string_view system);

// 16 lower-case hexadecimal digits that are the same for runs of one command that differ only
// in spacing, numbers and identifiers.
std::string command_shape(std::string_view command_line);

// ---------------------------------------------------------------------------------------------
// Program keys and protected programs

// The case id of a program: one per image file, and for shells and tools one per parent.
std::string process_case_id(std::string_view salt, std::string_view name, std::string_view path,
                            std::string_view parent_name);

// True when a response must never pause, resume or end the program: the agent and its
// ancestors (`keep`), pids of 4 or less, browsers and everyday programs, and core system and
// web-server programs unless their file lies in a temporary folder.
bool is_protected_program(std::string_view name, std::string_view path, uint32_t pid,
                          const std::set<uint32_t>& keep);

}  // namespace brevant

#include <initializer_list>

namespace brevant {

// ---------------------------------------------------------------------------------------------
// The process scorer and the containment reason

// Judges one program. Pure: everything it knows comes from its arguments and the built-in
// tables. `now` is seconds since 1970, on the clock of the view's times; `windows_folder` is the
// Windows folder lower-cased with one trailing backslash (normally "c:\windows\"). The signals
// come in a fixed order, each through `add_signal` with the policy.
Assessment score_process(const ProcessView& view, double now, const PolicyTable& policy,
                         std::span<const ShapePair> pairs, std::string_view windows_folder);

// Why the agent must contain the program (a short sentence), or the empty text when it must be
// left alone: installed programs, and evidence about inbound peers, Defender's own detections
// and directory events never lead to containment.
std::string containment_reason(const Assessment& assessment);

// An evidence sentence with each "{}" replaced by the next value; placeholders beyond the values
// stay empty, values beyond the placeholders are ignored.
std::string fill_placeholders(std::string_view sentence,
                              std::initializer_list<std::string_view> values);

}  // namespace brevant
