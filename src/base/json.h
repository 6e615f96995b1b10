// The program's JSON conventions. Objects keep their keys in ascending byte order (std::map),
// output is compact, and dumping never throws on texts that are not valid UTF-8: machine texts
// are not always valid, and the bad bytes become U+FFFD.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brevant {

using Json = nlohmann::json;

// Compact text of a value; never throws.
std::string dump_json(const Json& value);

// Values nested deeper than this are refused unread, so that no reader, copy or dump recurses
// without bound on outside input.
inline constexpr std::size_t kJsonDepthLimit = 64;

// Parses outside input without throwing: nothing when the text is not one JSON value (white
// space around it is allowed; any other byte after it, a NUL included, is not), or when it
// nests deeper than the limit.
std::optional<Json> parse_json(std::string_view text);

// The same, with a short description of the fault (at most 300 characters, control bytes
// blanked) when the text is refused.
Result<Json> parse_json_or_error(std::string_view text);

// Number readers that keep integers, unsigned integers and floats apart: 3.0 is not an integer.
bool is_json_integer(const Json& value);               // signed or unsigned integer kind
std::optional<int64_t> json_i64(const Json& value);    // an integer that fits i64
std::optional<uint64_t> json_u64(const Json& value);   // a non-negative integer that fits u64
std::optional<double> json_number(const Json& value);  // any number, as a double

// Member readers on an object; nothing when the value is no object, the member is missing or
// of another kind.
const Json* json_member(const Json& object, std::string_view key);
std::optional<std::string> json_text(const Json& object, std::string_view key);

}  // namespace brevant
