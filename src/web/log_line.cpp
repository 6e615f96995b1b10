// One access-log line into at most one request: container lines unwrapped, W3C lines read by
// their file's columns, all others in the common or combined format.
#include "web/log_line.h"

#include <vector>

#include "base/json.h"
#include "base/unicode.h"
#include "web/access_line.h"
#include "web/byte_scan.h"
#include "web/web_rules.h"
#include "web/web_text.h"

namespace brevant {
namespace {

constexpr std::string_view kJsonStart = "{\"log\":";
constexpr std::string_view kFieldsHeader = "#Fields:";

// The text inside a container log line wrapped as JSON: its "log" member without its final line
// feeds; empty when "log" is not a text. Nothing when the line is not JSON.
std::optional<std::string_view> unwrap_json_line(std::string_view line, LineScratch& scratch) {
  std::optional<Json> value = parse_json(line);
  if (!value) return std::nullopt;
  const Json* log = json_member(*value, "log");
  if (log == nullptr || !log->is_string()) return std::string_view();
  scratch.text = log->get<std::string>();
  while (!scratch.text.empty() && scratch.text.back() == '\n') scratch.text.pop_back();
  return std::string_view(scratch.text);
}

// A line of a CRI container log gives its message; every other line is read as it is. Only
// lines that begin with a digit and hold " std" in their first 48 characters are tried.
std::string_view unwrap_cri_line(std::string_view line) {
  if (line.empty() || line[0] < '0' || line[0] > '9') return line;
  // The pattern needs its first white space to be a blank followed by "std", and that blank is
  // the line's first one: a line where it is not (any access line) cannot match.
  std::size_t blank = find_byte(line, 0, ' ');
  if (blank + 3 >= line.size() || line[blank + 1] != 's' || line[blank + 2] != 't' ||
      line[blank + 3] != 'd') {
    return line;
  }
  if (first_chars(line, 48).find(" std") == std::string_view::npos) return line;
  auto groups = web_rules().cri_line.captures(line);
  if (!groups || !(*groups)[1]) return line;
  return *(*groups)[1];
}

// The text split at runs of white space, empty pieces dropped.
std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> pieces;
  std::string piece;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    char32_t c = next_char(text, pos);
    if (is_white_space(c)) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      piece.clear();
    } else {
      piece.append(text.substr(start, pos - start));
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

// An unsigned 16-bit decimal number, an optional "+" first; nothing for anything else.
std::optional<uint16_t> read_status(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// The position of the first column of that name.
std::optional<std::size_t> column_of(const std::vector<std::string>& columns,
                                     std::string_view name) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return i;
  }
  return std::nullopt;
}

std::optional<RequestView> read_w3c_line(std::string_view text,
                                         const std::vector<std::string>& columns,
                                         LineScratch& scratch) {
  std::vector<std::string_view> values;
  values.reserve(columns.size() + 1);
  for (std::size_t start = 0;;) {
    std::size_t blank = text.find(' ', start);
    values.push_back(text.substr(start, blank - start));
    if (blank == std::string_view::npos) break;
    if (values.size() > columns.size()) return std::nullopt;  // already one too many
    start = blank + 1;
  }
  if (values.size() != columns.size()) return std::nullopt;
  auto client = column_of(columns, "c-ip");
  auto method = column_of(columns, "cs-method");
  auto stem = column_of(columns, "cs-uri-stem");
  auto status_column = column_of(columns, "sc-status");
  if (!client || !method || !stem || !status_column) return std::nullopt;
  auto status = read_status(trim_white_space(values[*status_column]));
  if (!status) return std::nullopt;

  RequestView request{values[*client], values[*method], values[*stem], *status};
  if (auto query = column_of(columns, "cs-uri-query")) {
    std::string_view q = values[*query];
    if (!q.empty() && q != "-") {
      scratch.target.assign(values[*stem]);
      scratch.target.push_back('?');
      scratch.target.append(q);
      request.target = scratch.target;
    }
  }
  return request;
}

std::optional<RequestView> read_access_line(std::string_view text) {
  auto groups = scan_access_line(text);
  if (!groups) return std::nullopt;
  std::string_view digits = groups->status;
  if (digits.size() == 3) {
    // Three digits in three bytes are ASCII digits: one of another script takes two or more.
    auto status =
        static_cast<uint16_t>((digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0'));
    return RequestView{groups->client, groups->method, groups->target, status};
  }
  uint16_t status = 0;
  for (char c : groups->status) {
    if (c < '0' || c > '9') return std::nullopt;  // a digit of another script
    status = static_cast<uint16_t>(status * 10 + (c - '0'));
  }
  return RequestView{groups->client, groups->method, groups->target, status};
}

}  // namespace

void use_file(WebWatchState& web, const std::string& path, LineScratch& scratch) {
  auto columns = web.w3c_columns.find(path);
  scratch.columns = columns == web.w3c_columns.end() ? nullptr : &columns->second;
  scratch.columns_path = path;
}

std::optional<RequestView> read_line_of_file(WebWatchState& web, const std::string& path,
                                             std::string_view line, LineScratch& scratch) {
  std::string_view text;
  if (line.starts_with(kJsonStart)) {
    auto unwrapped = unwrap_json_line(line, scratch);
    if (!unwrapped) return std::nullopt;
    text = *unwrapped;
  } else {
    text = unwrap_cri_line(line);
  }

  if (text.starts_with('#')) {
    if (text.starts_with(kFieldsHeader)) {
      std::vector<std::string>& columns = web.w3c_columns[path];
      columns = split_white_space(text.substr(kFieldsHeader.size()));
      scratch.columns = &columns;
    }
    return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  if (scratch.columns != nullptr) return read_w3c_line(text, *scratch.columns, scratch);
  return read_access_line(text);
}

std::optional<RequestView> read_log_line(WebWatchState& web, const std::string& path,
                                         std::string_view line, LineScratch& scratch) {
  if (scratch.columns_path != path) use_file(web, path, scratch);
  return read_line_of_file(web, path, line, scratch);
}

std::optional<WebRequest> parse_log_line(WebWatchState& web, const std::string& path,
                                         std::string_view line) {
  LineScratch scratch;
  auto request = read_log_line(web, path, line, scratch);
  if (!request) return std::nullopt;
  return WebRequest{std::string(request->client), std::string(request->method),
                    std::string(request->target), request->status};
}

}  // namespace brevant
