#include "platform/linux/proc_net_tcp.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/linux/whole_file.h"

namespace brevant::platform::linux_backend {
namespace {

template <class T>
bool parse_hex(std::string_view text, T& out) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return error == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90": the address as the kernel prints it (each 32-bit word of the address in the
// machine's byte order, as hexadecimal), a colon, the port in hexadecimal.
bool parse_endpoint(std::string_view text, std::size_t address_bytes,
                    std::array<uint8_t, 16>& address, uint16_t& port) {
  std::size_t colon = text.find(':');
  if (colon != address_bytes * 2) return false;
  for (std::size_t word = 0; word < address_bytes / 4; ++word) {
    uint32_t value = 0;
    if (!parse_hex(text.substr(word * 8, 8), value)) return false;
    std::memcpy(address.data() + word * 4, &value, 4);
  }
  return parse_hex(text.substr(colon + 1), port);
}

// The blank-separated fields of a line.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t start = line.find_first_not_of(' ', pos);
    if (start == std::string_view::npos) break;
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(start, end - start));
    pos = end;
  }
  return fields;
}

}  // namespace

uint32_t table_state(unsigned kernel_state) {
  // By the kernel's number, from 1: established, SYN sent, SYN received, FIN wait 1, FIN wait 2,
  // time wait, closed, close wait, last ACK, listening, closing, and a connection request not
  // yet accepted (SYN received to the system).
  constexpr uint32_t kByKernelState[] = {0, 5, 3, 4, 6, 7, 11, 1, 8, 10, 2, 9, 4};
  return kernel_state < std::size(kByKernelState) ? kByKernelState[kernel_state] : 0;
}

std::optional<ProcTcpLine> parse_proc_tcp_line(std::string_view line, std::size_t address_bytes) {
  std::vector<std::string_view> fields = fields_of(line);
  if (fields.size() < 10 || !fields[0].ends_with(':')) return std::nullopt;
  ProcTcpLine parsed;
  unsigned state = 0;
  if (!parse_endpoint(fields[1], address_bytes, parsed.row.local, parsed.row.local_port) ||
      !parse_endpoint(fields[2], address_bytes, parsed.row.remote, parsed.row.remote_port) ||
      !parse_hex(fields[3], state) ||
      std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), parsed.inode).ec !=
          std::errc()) {
    return std::nullopt;
  }
  parsed.row.state = table_state(state);
  return parsed;
}

std::optional<std::vector<ProcTcpLine>> read_proc_net_tcp(bool v4) {
  // However long the table is, it is read whole.
  std::optional<std::string> text = read_whole_file(v4 ? "/proc/net/tcp" : "/proc/net/tcp6",
                                                    std::numeric_limits<std::size_t>::max());
  if (!text) return std::nullopt;
  std::vector<ProcTcpLine> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (std::optional<ProcTcpLine> parsed = parse_proc_tcp_line(line, v4 ? 4 : 16)) {
      lines.push_back(*parsed);
    }
  }
  return lines;
}

}  // namespace brevant::platform::linux_backend
