// The fleet service client's pieces that other modules call: the server address rules and the
// enrolled machine's credential.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace brevant {

inline constexpr std::string_view kCredentialFile = "agent.json";

// The one form of a service address the client accepts: "https://" (or "http://" for a loopback
// host name) and an authority without path, query, fragment, user part or trailing "/".
Result<std::string> normalize_server_address(std::string_view text);

// The word when it is exactly one of the four modes.
std::optional<std::string> parse_mode(const std::optional<std::string>& text);

// True for exactly 64 characters of 0-9 and a-f (tokens, state keys, pins, salts).
bool is_hex64(std::string_view text);

// Nothing when the machine is not enrolled; the stored credential object when it is; an error
// text when agent.json is damaged.
Result<std::optional<Json>> load_credential(std::string_view state_folder);

// Writes agent.json for its owner only, through a temporary file of its own.
Status save_credential(std::string_view state_folder, const Json& credential);

Status remove_credential(std::string_view state_folder);

}  // namespace brevant
