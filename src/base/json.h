// The program's JSON conventions. Objects keep their keys in ascending byte order (std::map),
// output is compact, and dumping never throws on texts that are not valid UTF-8: machine texts
// are not always valid, and the bad bytes become U+FFFD.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace brevant {

using Json = nlohmann::json;

// Compact text of a value; never throws.
std::string dump_json(const Json& value);

// Parses outside input without throwing: nothing when the text is not one JSON value (white
// space around it is allowed).
std::optional<Json> parse_json(std::string_view text);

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
