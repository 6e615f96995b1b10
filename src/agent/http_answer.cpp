#include <charconv>
#include <vector>

#include "agent/agent.h"
#include "base/unicode.h"

namespace brevant {
namespace {

std::unexpected<std::string> not_understood() {
  return fail(std::string(kNotUnderstood));
}

// An unsigned number in the given base, a leading "+" allowed, that fits the type.
template <class T>
std::optional<T> parse_unsigned(std::string_view text, int base) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// A "transfer-encoding" line (no blank before the colon) that names chunked coding.
bool says_chunked(std::string_view line) {
  constexpr std::string_view kName = "transfer-encoding";
  if (line.find(':') != kName.size()) return false;
  if (!ascii_equal_ignoring_case(line.substr(0, kName.size()), kName)) return false;
  return to_lower(line.substr(kName.size() + 1)).find("chunked") != std::string::npos;
}

}  // namespace

std::optional<std::size_t> find_head_end(std::string_view bytes) {
  std::size_t at = bytes.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::optional<std::string_view> parse_status_code(std::string_view line) {
  std::vector<std::string_view> fields = white_space_fields(line);
  if (fields.size() < 2) return std::nullopt;
  return fields[1];
}

std::optional<std::string> decode_chunked_body(std::string_view bytes) {
  std::string out;
  while (bytes.size() > 1) {
    std::size_t line_end = bytes.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    std::string_view size_line = bytes.substr(0, line_end);
    if (!is_valid_utf8(size_line)) return std::nullopt;
    size_line = trim_white_space(size_line.substr(0, size_line.find(';')));
    std::optional<uint64_t> size = parse_unsigned<uint64_t>(size_line, 16);
    if (!size) return std::nullopt;
    if (*size == 0) return out;
    bytes.remove_prefix(line_end + 2);
    // Compared as "what remains is too short" so that a size near 2^64 cannot wrap around.
    if (bytes.size() < 2 || *size > bytes.size() - 2) return std::nullopt;
    out.append(bytes.substr(0, *size));
    bytes.remove_prefix(*size + 2);
  }
  return std::nullopt;
}

Result<HttpResponse> read_http_answer(std::string_view bytes) {
  std::optional<std::size_t> head_end = find_head_end(bytes);
  if (!head_end) return not_understood();
  std::string head = decode_lossy(bytes.substr(0, *head_end));
  std::string_view rest = head;
  std::size_t line_end = rest.find("\r\n");
  std::optional<std::string_view> code = parse_status_code(rest.substr(0, line_end));
  std::optional<uint16_t> status = code ? parse_unsigned<uint16_t>(*code, 10) : std::nullopt;
  if (!status) return not_understood();
  bool chunked = false;
  while (line_end != std::string_view::npos) {
    rest.remove_prefix(line_end + 2);
    line_end = rest.find("\r\n");
    chunked = says_chunked(rest.substr(0, line_end)) || chunked;
  }
  HttpResponse response;
  response.status = *status;
  std::string_view body = bytes.substr(*head_end + 4);
  if (!chunked) {
    response.body = std::string(body);
    return response;
  }
  std::optional<std::string> decoded = decode_chunked_body(body);
  if (!decoded) return not_understood();
  response.body = std::move(*decoded);
  return response;
}

}  // namespace brevant
