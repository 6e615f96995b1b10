#include "base/json.h"

#include <limits>

#include "base/clip_text.h"
#include "base/unicode.h"

namespace brevant {

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Finds what the parser itself would let through: nesting beyond the limit (which a recursive
// copy or dump could not survive) and a NUL byte outside a string (which the parser takes for the
// end of the input, so that whatever follows would go unread). A NUL inside a string is the
// parser's own error.
std::optional<std::string> structure_fault(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kJsonDepthLimit) {
        return "the value nests deeper than " + std::to_string(kJsonDepthLimit) + " levels";
      }
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    } else if (c == '\0') {
      return "syntax error - a NUL byte at byte " + std::to_string(i + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<Json> parse_json_or_error(std::string_view text) {
  if (auto fault = structure_fault(text)) return fail(std::move(*fault));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& error) {
    // The parser's text begins with its own error code in brackets; the rest describes the
    // fault and quotes the bad token, which can be long and any bytes at all.
    std::string_view what = error.what();
    if (what.starts_with('[')) {
      std::size_t end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return fail(clip_text(decode_lossy(what), 300));
  }
}

std::optional<Json> parse_json(std::string_view text) {
  if (structure_fault(text)) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool is_json_integer(const Json& value) {
  return value.is_number_integer();  // true for both signed and unsigned kinds
}

std::optional<int64_t> json_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

std::optional<uint64_t> json_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    int64_t i = value.get<int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<double> json_number(const Json& value) {
  if (value.is_number_float()) return value.get<double>();
  if (value.is_number_unsigned()) return static_cast<double>(value.get<uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<int64_t>());
  return std::nullopt;
}

const Json* json_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

std::optional<std::string> json_text(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace brevant
