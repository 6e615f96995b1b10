#include <windows.h>
// windows.h first: the others need its types.
#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include "platform/windows/backend.h"
#include "platform/windows/process_query.h"

extern "C" {
NTSTATUS NTAPI NtSuspendProcess(HANDLE process);
NTSTATUS NTAPI NtResumeProcess(HANDLE process);
}

namespace brevant::platform::windows_backend {
namespace {

enum class Action { suspend, resume, terminate };

DWORD access_for(Action action) {
  return PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE |
         (action == Action::terminate ? PROCESS_TERMINATE : PROCESS_SUSPEND_RESUME);
}

bool carry_out(Action action, HANDLE process, uint32_t exit_code) {
  switch (action) {
    case Action::suspend:
      return NtSuspendProcess(process) >= 0;
    case Action::resume:
      return NtResumeProcess(process) >= 0;
    case Action::terminate:
      return TerminateProcess(process, exit_code) != 0;
  }
  return false;
}

// Acts on the process only when it is still the one that started at `start`. The open handle
// holds the process object, so its pid cannot pass to another process between the check and
// the action.
ProcessActionResult act_checked(Action action, uint32_t pid, uint64_t start, uint32_t exit_code) {
  Handle process = open_process(pid, access_for(action));
  if (!process) {
    // No process has that id (Windows says "invalid parameter"); else it is there but closed.
    return GetLastError() == ERROR_INVALID_PARAMETER ? ProcessActionResult::gone
                                                     : ProcessActionResult::failed;
  }
  if (creation_time(process.get()) != start || has_ended(process.get())) {
    return ProcessActionResult::gone;
  }
  if (carry_out(action, process.get(), exit_code)) return ProcessActionResult::done;
  return has_ended(process.get()) ? ProcessActionResult::gone : ProcessActionResult::failed;
}

// Suspends again each thread of the process that runs (another process resumed it): a thread
// found with no suspension keeps the one taken to look at it, the others give it back. Anyone
// allowed to resume the process can do so again at once; the agent holds it no more firmly.
PauseHold suspend_running_threads(uint32_t pid, uint64_t start) {
  Handle process = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE);
  if (!process) {
    return GetLastError() == ERROR_INVALID_PARAMETER ? PauseHold::gone : PauseHold::failed;
  }
  if (creation_time(process.get()) != start || has_ended(process.get())) return PauseHold::gone;
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return PauseHold::failed;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  bool all = true;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more;
       more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID != pid) continue;
    Handle thread(OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
    if (!thread) continue;  // ended meanwhile
    DWORD before = SuspendThread(thread.get());
    if (before == static_cast<DWORD>(-1)) {
      all = false;
    } else if (before > 0) {
      ResumeThread(thread.get());
    }
  }
  if (has_ended(process.get())) return PauseHold::gone;
  return all ? PauseHold::stopped : PauseHold::failed;
}

class WindowsProcesses final : public Processes {
 public:
  std::optional<std::vector<ProcessRow>> list_rows() override {
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return std::nullopt;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!Process32FirstW(snapshot.get(), &entry)) return std::nullopt;
    std::vector<ProcessRow> rows;
    do {
      ProcessRow row;
      row.pid = entry.th32ProcessID;
      row.parent = entry.th32ParentProcessID;
      row.name = narrow(entry.szExeFile);
      rows.push_back(std::move(row));
    } while (Process32NextW(snapshot.get(), &entry));
    if (GetLastError() != ERROR_NO_MORE_FILES) return std::nullopt;
    return rows;
  }

  std::optional<std::vector<uint32_t>> list_pids() override {
    std::vector<DWORD> pids(1024);
    for (;;) {
      const auto size = static_cast<DWORD>(pids.size() * sizeof(DWORD));
      DWORD used = 0;
      if (!EnumProcesses(pids.data(), size, &used)) return std::nullopt;
      // A full buffer may have cut the list: ask again with room to spare.
      if (used < size) {
        pids.resize(used / sizeof(DWORD));
        return std::vector<uint32_t>(pids.begin(), pids.end());
      }
      pids.resize(pids.size() * 2);
    }
  }

  ImageAndStart image_and_start(uint32_t pid) override {
    ImageAndStart out;
    Handle process = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION);
    if (!process) return out;
    out.start = creation_time(process.get());
    if (auto path = image_path(process.get())) out.path = narrow(*path);
    return out;
  }

  std::optional<uint32_t> parent_pid(uint32_t pid) override {
    Handle process = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION);
    if (!process) return std::nullopt;
    return parent_of(process.get());
  }

  std::optional<std::string> command_line(uint32_t pid) override {
    auto line = command_line_of(pid);
    if (!line) return std::nullopt;
    return narrow(*line);
  }

  ProcessActionResult suspend(uint32_t pid, uint64_t start) override {
    return act_checked(Action::suspend, pid, start, 0);
  }
  ProcessActionResult resume(uint32_t pid, uint64_t start) override {
    return act_checked(Action::resume, pid, start, 0);
  }
  PauseHold keep_suspended(uint32_t pid, uint64_t start) override {
    return suspend_running_threads(pid, start);
  }
  ProcessActionResult terminate(uint32_t pid, uint64_t start, uint32_t exit_code) override {
    return act_checked(Action::terminate, pid, start, exit_code);
  }
};

}  // namespace

Processes& processes() {
  static WindowsProcesses* const instance = new WindowsProcesses;
  return *instance;
}

}  // namespace brevant::platform::windows_backend
