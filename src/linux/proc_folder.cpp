#include <charconv>
#include <vector>

#include "base/state_files.h"
#include "base/unicode.h"
#include "linux/linux.h"

namespace brevant {
namespace {

constexpr std::size_t kStatLimit = 2048;

std::string proc_file(std::string_view folder, uint32_t pid, std::string_view leaf) {
  return join_path(join_path(folder, std::to_string(pid)), leaf);
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    std::size_t begin = pos;
    while (pos < text.size() && !is_blank(text[pos])) ++pos;
    if (pos > begin) fields.push_back(text.substr(begin, pos - begin));
  }
  return fields;
}

// Decimal digits with an optional leading "+", the whole field, within the type's range.
template <class T>
std::optional<T> field_number(std::string_view field) {
  if (field.starts_with('+')) field.remove_prefix(1);
  if (field.empty() || field.front() < '0' || field.front() > '9') return std::nullopt;
  T value{};
  auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ProcessEntry> read_proc_stat(std::string_view folder, uint32_t pid) {
  // The live reader's cap: a stat line is far shorter, and a planted file may be huge.
  auto bytes = platform::files().read_range(proc_file(folder, pid, "stat"), 0, kStatLimit);
  if (!bytes) return std::nullopt;
  std::string line = decode_lossy(*bytes);
  // The command name lies between the first "(" and the last ")" and may hold either itself.
  std::size_t open = line.find('(');
  std::size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::string command_name = line.substr(open + 1, close - open - 1);
  std::string_view rest = std::string_view(line).substr(std::min(line.size(), close + 2));
  // From 0 after the name: the state, the parent, ..., the start time at 19.
  auto fields = split_fields(rest);
  if (fields.size() < 20) return std::nullopt;
  auto parent = field_number<uint32_t>(fields[1]);
  auto start = field_number<uint64_t>(fields[19]);
  if (!parent || !start) return std::nullopt;

  ProcessEntry entry;
  entry.pid = pid;
  entry.parent = *parent;
  entry.start = *start;
  entry.path = read_proc_exe(folder, pid);
  std::size_t slash = entry.path.rfind('/');
  entry.name = slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
  if (entry.name.empty()) entry.name = std::move(command_name);
  return entry;
}

std::string read_proc_exe(std::string_view folder, uint32_t pid) {
  auto target = platform::files().read_link(proc_file(folder, pid, "exe"));
  if (!target) return "";
  return decode_lossy(*target);
}

}  // namespace brevant
