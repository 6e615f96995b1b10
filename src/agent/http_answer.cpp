/*
 * Turns the bytes of an HTTP answer into a status, a body and the body's SHA-256. Both entry
 * points end in the reader that takes an AnswerBuffer, which has already split head from body.
 * That reader finds the status in the first line, searches the other head lines for chunked coding
 * and, if it is there, decodes the body in place. The digest in the response is that of the body
 * as returned, after any decoding.
 */
#include <charconv>
#include <cstring>
#include <vector>

#include "agent/agent.h"
#include "agent/http_parts.h"
#include "base/unicode.h"

namespace brevant {
namespace {

std::unexpected<std::string> not_understood() {
  return fail(std::string(kNotUnderstood));
}

// An unsigned number in the given base, a leading "+" allowed, that fits the type.
template <class T>
std::optional<T> parse_unsigned(std::string_view text, int base) {
  // std::from_chars takes no plus sign itself, so one is removed here; a lone "+" is then empty
  // and fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Parsing stops at the first character that is not a digit, so the end must be checked too:
  // "20x" fails here, and 70000 fails as a 16-bit number.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Only the first text is folded, so the second must be given in lower case.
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
  // The first colon must stand right after the name, at position 17. This also turns away lines
  // with no colon or shorter than the name.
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
  // "HTTP/1.1 200 OK" gives "200"; the version and the reason text are not looked at.
  std::vector<std::string_view> fields = white_space_fields(line);
  if (fields.size() < 2) return std::nullopt;
  return fields[1];
}

std::optional<std::string> decode_chunked_body(std::string_view bytes) {
  std::string out(bytes);
  if (!decode_chunked_in_place(out)) return std::nullopt;
  return out;
}

// The decoded bytes are never longer than the coded ones before them, so the decoding writes over
// the coded text as it goes and the body is held once.
bool decode_chunked_in_place(std::string& body) {
  // This view points into the body itself, so the body must not change its size until decoding is
  // done.
  std::string_view bytes = body;
  std::size_t out = 0;
  while (bytes.size() > 1) {
    std::size_t line_end = bytes.find("\r\n");
    if (line_end == std::string_view::npos) return false;
    std::string_view size_line = bytes.substr(0, line_end);
    if (!is_valid_utf8(size_line)) return false;
    // Anything after a semicolon is a chunk extension and is ignored: "1a;x=1" is a size of 26.
    size_line = trim_white_space(size_line.substr(0, size_line.find(';')));
    std::optional<uint64_t> size = parse_unsigned<uint64_t>(size_line, 16);
    if (!size) return false;
    // The zero chunk ends the body; trailer lines after it are not read. Input that runs out
    // before it fails below.
    if (*size == 0) {
      body.resize(out);
      return true;
    }
    bytes.remove_prefix(line_end + 2);
    // Compared as "what remains is too short" so that a size near 2^64 cannot wrap around.
    if (bytes.size() < 2 || *size > bytes.size() - 2) return false;
    // Source and target can overlap, hence memmove. For "3", line break, "abc", the data moves
    // from offset 3 to 0, and a following zero chunk cuts the body to 3 bytes.
    std::memmove(body.data() + out, bytes.data(), *size);
    out += *size;
    bytes.remove_prefix(*size + 2);
  }
  return false;
}

Result<HttpResponse> read_http_answer(std::string_view bytes) {
  // The cap equals the input's size, so nothing is dropped.
  http::AnswerBuffer answer(bytes.size());
  answer.take(bytes);
  return http::read_http_answer(std::move(answer));
}

namespace http {

Result<HttpResponse> read_http_answer(AnswerBuffer&& answer) {
  if (!answer.head_complete()) return not_understood();
  std::string head = decode_lossy(answer.head());
  std::string_view rest = head;
  std::size_t line_end = rest.find("\r\n");
  std::optional<std::string_view> code = parse_status_code(rest.substr(0, line_end));
  std::optional<uint16_t> status = code ? parse_unsigned<uint16_t>(*code, 10) : std::nullopt;
  if (!status) return not_understood();
  bool chunked = false;
  while (line_end != std::string_view::npos) {
    rest.remove_prefix(line_end + 2);
    line_end = rest.find("\r\n");
    // One matching line is enough, and later lines cannot undo it.
    chunked = says_chunked(rest.substr(0, line_end)) || chunked;
  }
  HttpResponse response;
  response.status = *status;
  response.body = answer.take_body();
  if (!chunked) {
    response.body_sha256 = answer.body_digest();
    return response;
  }
  if (!decode_chunked_in_place(response.body)) return not_understood();
  // The digest taken on arrival covers the coded bytes, so the decoded body is hashed anew.
  response.body_sha256 = sha256(response.body);
  return response;
}

}  // namespace http
}  // namespace brevant
