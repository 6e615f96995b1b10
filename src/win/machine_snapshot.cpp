#include <unordered_set>

#include "win/win.h"

namespace brevant {
namespace {

uint64_t pid_and_port(uint32_t pid, uint16_t port) {
  return static_cast<uint64_t>(pid) << 16 | port;
}

bool is_kept_state(uint32_t state) {
  return state == kTcpSynSent || (state >= kTcpEstablished && state <= kTcpLastAck);
}

}  // namespace

std::vector<TcpConnection> kept_connections(std::vector<TcpRow> rows, uint32_t own_pid) {
  // Listening rows of both families: a server listening over IPv6 only still owns the IPv4
  // connections that arrive on its port.
  std::unordered_set<uint64_t> listening;
  for (const TcpRow& row : rows) {
    if (row.state == kTcpListen) listening.insert(pid_and_port(row.pid, row.local_port));
  }
  std::vector<TcpConnection> kept;
  kept.reserve(rows.size());
  for (TcpRow& row : rows) {
    if (!is_kept_state(row.state)) continue;
    // The agent's own connections (to its fleet service, say) are never a subject.
    if (own_pid != 0 && row.pid == own_pid) continue;
    TcpConnection connection;
    connection.remote = std::move(row.remote);
    connection.local = std::move(row.local);
    connection.pid = row.pid;
    connection.local_port = row.local_port;
    connection.remote_port = row.remote_port;
    connection.inbound = listening.contains(pid_and_port(row.pid, row.local_port));
    kept.push_back(std::move(connection));
  }
  return kept;
}

void collect_windows_facts(PoisonLock<MachineSnapshot>& snapshot, FactsStore& store) {
  std::vector<ProcessEntry> processes = list_processes();
  std::vector<TcpRow> rows;
  platform::TcpTables tables = platform::network().tcp_tables();
  // An unreadable table contributes no rows.
  if (tables.ipv4) append_tcp_rows(*tables.ipv4, platform::AddressFamily::ipv4, rows);
  if (tables.ipv6) append_tcp_rows(*tables.ipv6, platform::AddressFamily::ipv6, rows);
  std::vector<TcpConnection> connections =
      kept_connections(std::move(rows), platform::system().own_pid());

  std::vector<std::string> remotes;
  remotes.reserve(connections.size());
  for (const TcpConnection& connection : connections) remotes.push_back(connection.remote);
  // May run for minutes; the snapshot stays as it was meanwhile.
  store.refresh(remotes);

  // Both lists are replaced whole, which also repairs what a failed holder left half-done.
  auto held = snapshot.lock();
  held->processes = std::move(processes);
  held->connections = std::move(connections);
}

void collect_windows_facts(PoisonLock<MachineSnapshot>& snapshot) {
  collect_windows_facts(snapshot, facts_store());
}

}  // namespace brevant
