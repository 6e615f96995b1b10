// Self-update: the signed update list of the update site, and installing the version it offers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/agent.h"
#include "base/result.h"

namespace brevant {

inline constexpr std::string_view kRunningVersion = "1.2.0";
inline constexpr std::size_t kUpdateListCap = 65536;
inline constexpr std::size_t kSignatureCap = 1024;
inline constexpr std::size_t kProgramFileCap = 100663296;
inline constexpr std::string_view kProgramFileName = "brevant-windows.exe";
inline constexpr std::string_view kNotSigned =
    "the update list is not signed by this project: nothing was installed";
inline constexpr std::string_view kListNotUnderstood = "the update list was not understood";

struct UpdateEntry {
  std::string hash;  // SHA-256, 64 lower-case hexadecimal digits
  std::string name;
};

struct UpdateList {
  std::string version_text;
  std::vector<UpdateEntry> entries;
};

struct NothingNewer {};

// An error text, nothing newer, or the list of a newer version.
using UpdateCheck = Result<std::variant<NothingNewer, UpdateList>>;

// The public keys that may sign update lists: two slots of 64 hexadecimal digits, an empty slot
// skipped. Each program links its own slots (src/update/key_slots/), so the test key never
// reaches the shipped program.
std::array<std::string_view, 2> update_key_slots();

// BREVANT_UPDATE_BASE when set, else the built-in address of the update site.
std::string update_base();

// A file of the update site: its bytes and their SHA-256, taken as they arrived.
struct SiteFile {
  std::string bytes;
  Sha256Digest sha256{};
};

// One file of the update site under `base`, or an error text. `limits` bounds the exchange
// (tests pass short ones and their own certificate authority).
Result<SiteFile> fetch_from_site(std::string_view base, std::string_view file, std::size_t cap,
                                 const HttpLimits& limits = {});

// Fetches the list and its signature, proves it with the key slots and compares its version with
// the running one.
UpdateCheck fetch_update_list(std::string_view base, const HttpLimits& limits = {});

// The list's signature holds for its bytes under one of the key slots.
bool list_is_signed(std::string_view list, std::string_view signature_text,
                    const std::array<std::string_view, 2>& slots);

// The list's text as read: its version and entries, or "the update list was not understood".
Result<UpdateList> parse_update_list(std::string_view text);

// 1 to 4 unsigned 64-bit numbers separated by ".".
std::optional<std::vector<uint64_t>> parse_version(std::string_view text);
std::optional<uint64_t> parse_version_part(std::string_view text);

// Hexadecimal text to bytes (white space around it trimmed); nothing for a bad text.
std::optional<std::string> decode_hex(std::string_view text);
std::optional<unsigned char> next_hex_byte(char high, char low);

// Ed25519 (RFC 8032): the 64-byte signature of the message under the 32-byte public key. A key
// of small order never verifies.
bool ed25519_verify(std::string_view public_key, std::string_view message,
                    std::string_view signature);

// ---------------------------------------------------------------------------------------------
// Installing

struct Installed {
  std::string version_text;
};
struct UpdateFailed {
  std::string text;
};
using UpdateOutcome = std::variant<NothingNewer, Installed, UpdateFailed>;

// Downloads, proves, tests and puts in place the newer version the list offers.
UpdateOutcome apply_update(std::string_view base, const HttpLimits& limits = {});

// The program file's sibling for a tag: "brevant-new.exe" beside "brevant.exe", "brevant.new"
// beside "brevant".
std::string make_sibling_path(std::string_view program, std::string_view tag);

// The lock file beside the program that keeps installs on this machine one at a time, across
// processes: the agent's update thread and an `update` command alike.
std::string install_lock_path(std::string_view program);

// Why an install gave up after waiting 30 seconds for another one to end.
inline constexpr std::string_view kInstallBusy =
    "another install is running: nothing was installed";

// The section of an update that swaps the program files. The run loop takes it before ending
// the process, so the process never ends between the two renames.
std::mutex& program_swap_guard();

// The task scheduler is given this long to answer; it is not expected to come near it.
inline constexpr uint32_t kSchtasksLimitSeconds = 120;

// True when the agent's scheduled task "brevant" exists.
bool task_installed();

// ---------------------------------------------------------------------------------------------
// The update thread of a running agent and the restart

// The first check's delay from BREVANT_UPDATE_AFTER: 600 seconds when unset, unreadable,
// negative, not finite or too large for a wait.
double update_delay(const std::optional<std::string>& value);

// Starts the detached thread "brevant-update"; without it the agent runs without updates.
void start_update_thread();

// The thread's body: checks after the delay, then every 3.6 to 8.4 hours; returns only after an
// install, having asked the agent to stop and restart.
void run_update_loop(double delay);

// The loop's outside pieces, so tests drive it without a site or a clock.
struct UpdateLoopParts {
  std::function<UpdateOutcome(std::string_view base)> apply;
  std::function<void(double seconds)> wait;
};
void run_update_loop_with(double delay, const UpdateLoopParts& parts);

// Starts the new version: through the scheduled task when it exists, else the program file at
// `program` with the arguments this process was started with. A failure to start is printed.
void start_new_version(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace brevant
