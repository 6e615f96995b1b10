// /proc/net/tcp and tcp6 as the connection table reads them: the rows that parse go into the
// system's table layout and come back out of the portable reader whole and in order.
#include "fuzz_support.h"
#include "platform/linux/proc_net_tcp.h"
#include "win/win.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brevant;
  std::string_view rest = fuzzing::input_text(data, size);
  for (platform::AddressFamily family :
       {platform::AddressFamily::ipv4, platform::AddressFamily::ipv6}) {
    bool v4 = family == platform::AddressFamily::ipv4;
    std::vector<platform::TcpTableRow> rows;
    std::string_view text = rest;
    while (!text.empty()) {
      std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      if (auto parsed = platform::linux_backend::parse_proc_tcp_line(line, v4 ? 4 : 16)) {
        parsed->row.pid = static_cast<uint32_t>(rows.size());
        rows.push_back(parsed->row);
      }
    }
    std::string table = platform::owner_pid_table(family, rows, static_cast<uint32_t>(rows.size()));
    std::vector<TcpRow> read;
    append_tcp_rows(table, family, read);
    fuzzing::require(read.size() == rows.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
      fuzzing::require(read[i].pid == rows[i].pid);
      fuzzing::require(read[i].local_port == rows[i].local_port);
      fuzzing::require(read[i].remote_port == rows[i].remote_port);
    }
    (void)kept_connections(std::move(read), 0);
  }
  return 0;
}
