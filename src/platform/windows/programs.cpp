#include <windows.h>

#include <array>
#include <utility>

#include "platform/windows/backend.h"
#include "platform/windows/command_line.h"
#include "platform/windows/output_pipe.h"

namespace brevant::platform::windows_backend {
namespace {

// A started program and the job that holds it and every program it starts. The job has no
// kill-on-close limit: letting go of the program does not end it; `terminate` does, with all
// of its tree.
class WindowsChild final : public ChildProcess {
 public:
  WindowsChild(Handle process, Handle job) : process_(std::move(process)), job_(std::move(job)) {}

  ChildStatus poll() override {
    const DWORD state = WaitForSingleObject(process_.get(), 0);
    if (state == WAIT_TIMEOUT) return {ChildState::running, 0};
    if (state != WAIT_OBJECT_0) return {ChildState::failed, 0};
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code)) return {ChildState::failed, 0};
    return {ChildState::exited, code};
  }

  bool terminate(uint32_t exit_code) override {
    return TerminateJobObject(job_.get(), exit_code) != 0;
  }

  void wait() override { WaitForSingleObject(process_.get(), INFINITE); }

 private:
  Handle process_;
  Handle job_;
};

bool has_separator(std::wstring_view word) {
  return word.find_first_of(L"\\/:") != std::wstring_view::npos;
}

// A bare name is looked up in the system folders only (where Windows keeps powershell.exe
// too), never in the current folder or on PATH, where anyone could put a program of that
// name first. A word with a path in it is used as it is.
Result<std::wstring> program_path(const std::wstring& word) {
  if (has_separator(word)) return word;
  wchar_t system_folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system_folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return fail(last_os_error());
  const std::wstring folder(system_folder, length);
  const std::wstring folders = folder + L";" + folder + L"\\WindowsPowerShell\\v1.0";
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    const DWORD got = SearchPathW(folders.c_str(), word.c_str(), L".exe",
                                  static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (got == 0) return fail(last_os_error());
    if (got < found.size()) {
      found.resize(got);
      return found;
    }
    found.resize(got);
  }
}

// The program and its command line, from the words.
Result<std::pair<std::wstring, std::wstring>> program_and_line(
    const std::vector<std::string>& words) {
  if (words.empty() || words[0].empty()) return fail("no program to start");
  std::vector<std::wstring> wide;
  wide.reserve(words.size());
  for (const std::string& word : words) wide.push_back(widen(word));
  auto program = program_path(wide[0]);
  if (!program) return fail(program.error());
  std::wstring line = build_command_line(*program, wide);
  return std::pair{std::move(*program), std::move(line)};
}

Handle open_null_device(DWORD access) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// The list of handles a started program may inherit, and nothing else of the agent's.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::array<HANDLE, 3> handles) : handles_(handles) {}
  ~InheritedHandles() {
    if (ready_) DeleteProcThreadAttributeList(list());
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;

  Result<LPPROC_THREAD_ATTRIBUTE_LIST> prepare() {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size / sizeof(ULONG_PTR) + 1);
    if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) return fail(last_os_error());
    ready_ = true;
    if (!UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return fail(last_os_error());
    }
    return list();
  }

 private:
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

  std::array<HANDLE, 3> handles_;
  std::vector<ULONG_PTR> storage_;  // aligned for the list
  bool ready_ = false;
};

// Started suspended, put in its job, then let run: no program it starts can be outside the job.
Result<std::unique_ptr<ChildProcess>> run_in_job(PROCESS_INFORMATION& started) {
  Handle process(started.hProcess);
  Handle thread(started.hThread);
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job || !AssignProcessToJobObject(job.get(), process.get())) {
    std::string error = last_os_error();
    TerminateProcess(process.get(), 1);
    return fail(error);
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    std::string error = last_os_error();
    TerminateJobObject(job.get(), 1);
    return fail(error);
  }
  return std::make_unique<WindowsChild>(std::move(process), std::move(job));
}

class WindowsPrograms final : public Programs {
 public:
  Result<StartedProgram> start_hidden(const std::vector<std::string>& words) override {
    auto command = program_and_line(words);
    if (!command) return fail(command.error());
    auto pipe = create_output_pipe();
    if (!pipe) return fail(pipe.error());
    // Standard input empty, output to the pipe, errors discarded.
    Handle input = open_null_device(GENERIC_READ);
    Handle errors = open_null_device(GENERIC_WRITE);
    if (!input || !errors) return fail(last_os_error());
    InheritedHandles inherited({input.get(), pipe->writer.get(), errors.get()});
    auto attributes = inherited.prepare();
    if (!attributes) return fail(attributes.error());

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = pipe->writer.get();
    startup.StartupInfo.hStdError = errors.get();
    startup.lpAttributeList = *attributes;
    PROCESS_INFORMATION started{};
    std::wstring line = command->second;  // CreateProcessW may write into it
    if (!CreateProcessW(command->first.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                            EXTENDED_STARTUPINFO_PRESENT,
                        nullptr, nullptr, &startup.StartupInfo, &started)) {
      return fail(last_os_error());
    }
    auto child = run_in_job(started);
    if (!child) return fail(child.error());
    // The program holds its own end now: the pipe ends when the program and whatever it handed
    // its output to have ended.
    pipe->writer.reset();
    StartedProgram result;
    result.process = std::move(*child);
    result.output = std::move(pipe->reader);
    return result;
  }

  // A program that outlives the agent (the restart after an update): in a process group of its
  // own, detached from the agent's console, inheriting nothing, never waited for.
  Status start_detached(const std::vector<std::string>& words) override {
    auto command = program_and_line(words);
    if (!command) return fail(command.error());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    std::wstring line = command->second;
    if (!CreateProcessW(command->first.c_str(), line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                        nullptr, nullptr, &startup, &started)) {
      return fail(last_os_error());
    }
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return {};
  }
};

}  // namespace

Programs& programs() {
  static WindowsPrograms* const instance = new WindowsPrograms;
  return *instance;
}

}  // namespace brevant::platform::windows_backend
