#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/platform.h"
#include "platform/windows/backend.h"
#include "platform/windows/command_line.h"
#include "platform/windows/process_query.h"
#include "platform/windows_test_child.h"
#include "win/win.h"

namespace brevant::testing {
namespace {

using platform::windows_backend::narrow;
using platform::windows_backend::widen;

// ---------------------------------------------------------------------------------------------
// The child's parts. The command line is split the way the C runtime splits it (shell32's rule
// is the same for every line the backend builds).

void write_out(HANDLE stream, const std::string& text) {
  DWORD written = 0;
  WriteFile(stream, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::vector<std::wstring> own_arguments() {
  using Split = LPWSTR*(WINAPI*)(LPCWSTR, int*);
  HMODULE shell = LoadLibraryW(L"shell32.dll");
  auto split = shell ? reinterpret_cast<Split>(
                           reinterpret_cast<void*>(GetProcAddress(shell, "CommandLineToArgvW")))
                     : nullptr;
  if (split == nullptr) return {};
  int count = 0;
  LPWSTR* words = split(GetCommandLineW(), &count);
  if (words == nullptr) return {};
  std::vector<std::wstring> out(words, words + count);
  LocalFree(words);
  return out;
}

struct Grandchild {
  DWORD pid = 0;
  HANDLE process = nullptr;
};

// Starts this program again as a sleeping child that shares this one's standard output.
Grandchild start_sleeping_grandchild() {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  std::wstring line = L"\"" + own_program() + L"\" " + widen(kChildFlag) + L" sleep";
  if (!CreateProcessW(own_program().c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &started)) {
    return {};
  }
  CloseHandle(started.hThread);
  return {started.dwProcessId, started.hProcess};
}

// Gives the process `receiver` a handle of `process` of its own, and writes that handle's value
// into `file`. The file is written under another name and then renamed: once there, it is whole.
void hand_over(HANDLE process, DWORD receiver, const std::wstring& file) {
  HANDLE target = OpenProcess(PROCESS_DUP_HANDLE, FALSE, receiver);
  if (target == nullptr) return;
  HANDLE given = nullptr;
  const bool duplicated =
      DuplicateHandle(GetCurrentProcess(), process, target, &given, SYNCHRONIZE, FALSE, 0);
  CloseHandle(target);
  if (!duplicated) return;
  const std::wstring partial = file + L".partial";
  std::ofstream(std::filesystem::path(partial)) << reinterpret_cast<uintptr_t>(given);
  MoveFileExW(partial.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING);
}

[[noreturn]] void play_child_part(const std::vector<std::wstring>& arguments) {
  const std::wstring& mode = arguments[2];
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  UINT code = 0;
  if (mode == L"echo-args") {
    for (std::size_t i = 3; i < arguments.size(); ++i) write_out(out, narrow(arguments[i]) + "\n");
  } else if (mode == L"exit" && arguments.size() > 3) {
    code = static_cast<UINT>(std::stoul(arguments[3]));
  } else if (mode == L"read-input") {
    char byte = 0;
    DWORD got = 0;
    const bool read = ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr);
    write_out(GetStdHandle(STD_ERROR_HANDLE), "this goes to standard error\n");
    write_out(out, read && got == 0 ? "input empty\n" : "input not empty\n");
  } else if (mode == L"probe-handle" && arguments.size() > 3) {
    // The test's raised event under the handle value it had there, if it was inherited.
    const auto handle = reinterpret_cast<HANDLE>(std::stoull(arguments[3]));
    DWORD flags = 0;
    const bool inherited =
        GetHandleInformation(handle, &flags) && WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
    write_out(out, inherited ? "inherited\n" : "not inherited\n");
  } else if (mode == L"spawn-sleeper") {
    // With a file and a pid: the grandchild's handle goes to that process, its value in the file.
    const Grandchild grandchild = start_sleeping_grandchild();
    if (grandchild.process != nullptr && arguments.size() > 4) {
      hand_over(grandchild.process, static_cast<DWORD>(std::stoul(arguments[4])), arguments[3]);
    }
    write_out(out, std::to_string(grandchild.pid) + "\n");
    Sleep(INFINITE);
  } else if (mode == L"print-and-sleep") {
    write_out(out, "ready\n");
    Sleep(INFINITE);
  } else if (mode == L"touch" && arguments.size() > 3) {
    std::ofstream(std::filesystem::path(arguments[3])) << "started";
  } else if (mode == L"prepare-streams" && arguments.size() > 4) {
    // Whether standard output was missing, and whether a handle stands in its place after.
    // Wine hands a child its own Unix output where the parent gave none: the output goes
    // missing here instead, as it is for a program started without one.
    if (arguments.size() > 4 && arguments[4] == L"without-output") {
      CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
      SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
    }
    const bool closed = platform::native().system->prepare_standard_streams();
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    const bool present = output != nullptr && output != INVALID_HANDLE_VALUE;
    const bool written = std::fputs("written\n", stdout) >= 0 && std::fflush(stdout) == 0;
    std::ofstream(std::filesystem::path(arguments[3]))
        << (closed ? "closed" : "open") << (present ? " present" : " missing")
        << (written ? " written" : " not written");
  } else if (mode == L"copy-entry" && arguments.size() > 6) {
    // Copies file [4] of folder [3] to [6] in folder [5] through held folders, as a move across
    // volumes does.
    platform::FileSystem& files = *platform::native().files;
    auto from = files.open_folder(narrow(arguments[3]), platform::FolderWay::no_links);
    auto to = files.open_folder(narrow(arguments[5]), platform::FolderWay::own);
    if (!from || !to) ExitProcess(1);
    auto source = files.open_entry(**from, narrow(arguments[4]));
    auto copy = files.new_entry(**to, narrow(arguments[6]));
    const bool copied = source && copy && files.copy_content(**source, **copy) &&
                        files.sync_entry(**copy) && files.name_entry(**copy);
    code = copied ? 0 : 1;
  } else if (mode == L"sleep") {
    Sleep(INFINITE);
  } else {
    code = 99;
  }
  ExitProcess(code);
}

// Runs before any test: this program started with the child flag plays its part and ends.
const bool kChildPartChecked = [] {
  const std::vector<std::wstring> arguments = own_arguments();
  if (arguments.size() > 2 && arguments[1] == widen(kChildFlag)) play_child_part(arguments);
  return true;
}();

// ---------------------------------------------------------------------------------------------
// Helpers of the tests

platform::Programs& programs() {
  return *platform::native().programs;
}

std::string own_path() {
  return narrow(own_program());
}

// Everything the program writes until its output ends.
std::string read_all(platform::OutputPipe& pipe) {
  std::string bytes;
  char chunk[4096];
  for (;;) {
    Result<std::size_t> got = pipe.read(chunk, sizeof chunk);
    if (!got || *got == 0) return bytes;
    bytes.append(chunk, *got);
  }
}

// Reads up to and with the first line end.
std::string read_line(platform::OutputPipe& pipe) {
  std::string line;
  char byte = 0;
  while (line.empty() || line.back() != '\n') {
    Result<std::size_t> got = pipe.read(&byte, 1);
    if (!got || *got == 0) break;
    line.push_back(byte);
  }
  return line;
}

struct Finished {
  platform::ChildStatus status;
  std::string output;
};

Finished run_to_end(const std::vector<std::string>& words) {
  Result<platform::StartedProgram> started = programs().start_hidden(words);
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
  if (!started) return {};
  std::string output = read_all(*started->output);
  started->process->wait();
  return {started->process->poll(), output};
}

bool process_ends_within(uint32_t pid, DWORD milliseconds) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;  // already gone
  const bool ended = WaitForSingleObject(process, milliseconds) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

// ---------------------------------------------------------------------------------------------
// The tests

TEST(WindowsPrograms, EveryWordReachesTheProgramUnchanged) {
  const std::vector<std::string> words = {
      "plain",       "two words",    "",     "a \"quoted\" word", "back\\slash",  "end\\",
      "end\\\\",     "space end\\ ", "\\\"", "tab\tinside",       "ünïcödé 日本", "%PATH%",
      "a&b|c<d>e^f",
  };
  Finished run = run_to_end(child_words(own_path(), "echo-args", words));
  std::string expected;
  for (const std::string& word : words) expected += word + "\n";
  EXPECT_EQ(run.output, expected);
  EXPECT_EQ(run.status.state, platform::ChildState::exited);
  EXPECT_EQ(run.status.exit_code, 0u);
}

TEST(WindowsPrograms, GivesTheExitCode) {
  for (uint32_t code : {0u, 7u, 255u, 3221225477u}) {
    Finished run = run_to_end(child_words(own_path(), "exit", {std::to_string(code)}));
    EXPECT_EQ(run.status.state, platform::ChildState::exited);
    EXPECT_EQ(run.status.exit_code, code);
  }
}

TEST(WindowsPrograms, InputIsEmptyAndErrorsAreDiscarded) {
  Finished run = run_to_end(child_words(own_path(), "read-input"));
  EXPECT_EQ(run.output, "input empty\n");
}

TEST(WindowsPrograms, InheritsNoHandleButItsOwn) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE event = CreateEventW(&inheritable, TRUE, TRUE, nullptr);
  ASSERT_NE(event, nullptr);
  const auto value = std::to_string(reinterpret_cast<uintptr_t>(event));
  Finished run = run_to_end(child_words(own_path(), "probe-handle", {value}));
  CloseHandle(event);
  EXPECT_EQ(run.output, "not inherited\n");
}

TEST(WindowsPrograms, TerminateEndsTheProgramAndWhatItStarted) {
  Result<platform::StartedProgram> started =
      programs().start_hidden(child_words(own_path(), "spawn-sleeper"));
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::string line = read_line(*started->output);
  const auto grandchild = static_cast<uint32_t>(std::stoul(line));
  ASSERT_NE(grandchild, 0u);
  // Held from before the end, so the wait below watches that very process.
  HANDLE grandchild_process = OpenProcess(SYNCHRONIZE, FALSE, grandchild);
  EXPECT_NE(grandchild_process, nullptr);
  EXPECT_EQ(started->process->poll().state, platform::ChildState::running);

  EXPECT_TRUE(started->process->terminate(9));
  started->process->wait();
  EXPECT_EQ(started->process->poll().state, platform::ChildState::exited);
  EXPECT_EQ(started->process->poll().exit_code, 9u);
  if (grandchild_process != nullptr) {
    EXPECT_EQ(WaitForSingleObject(grandchild_process, 10000), WAIT_OBJECT_0);
    CloseHandle(grandchild_process);
  }
  // Every holder of the pipe's write end has gone: the output ends.
  EXPECT_EQ(read_all(*started->output), "");
}

// The pids of this test program's running children that run this program.
std::vector<uint32_t> own_children() {
  std::vector<uint32_t> pids;
  const std::string name = own_path().substr(own_path().find_last_of('\\') + 1);
  const auto rows = platform::native().processes->list_rows();
  if (!rows) return pids;
  for (const platform::ProcessRow& row : *rows) {
    if (row.parent == GetCurrentProcessId() && row.name == name) pids.push_back(row.pid);
  }
  return pids;
}

TEST(WindowsPrograms, LettingGoOfAProgramDoesNotEndIt) {
  const std::vector<uint32_t> before = own_children();
  {
    Result<platform::StartedProgram> started =
        programs().start_hidden(child_words(own_path(), "print-and-sleep"));
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(read_line(*started->output), "ready\n");
  }
  std::vector<uint32_t> added;
  for (uint32_t pid : own_children()) {
    if (std::find(before.begin(), before.end(), pid) == before.end()) added.push_back(pid);
  }
  ASSERT_EQ(added.size(), 1u);
  EXPECT_FALSE(process_ends_within(added[0], 200));
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, added[0]);
  ASSERT_NE(process, nullptr);
  TerminateProcess(process, 1);
  WaitForSingleObject(process, 10000);
  CloseHandle(process);
}

TEST(WindowsPrograms, InterruptEndsAWaitingReadForGood) {
  Result<platform::StartedProgram> started =
      programs().start_hidden(child_words(own_path(), "print-and-sleep"));
  ASSERT_TRUE(started.has_value()) << started.error();
  platform::OutputPipe& pipe = *started->output;
  char first = 0;
  ASSERT_EQ(pipe.read(&first, 1).value_or(0), 1u);  // the line is in the pipe now
  EXPECT_EQ(first, 'r');

  pipe.interrupt();
  // What the pipe held at the interrupt still comes, then the end, though the program runs on.
  EXPECT_EQ(read_all(pipe), "eady\n");
  EXPECT_EQ(pipe.read(&first, 1).value_or(99), 0u);
  EXPECT_EQ(started->process->poll().state, platform::ChildState::running);
  started->process->terminate(1);
  started->process->wait();
}

TEST(WindowsPrograms, InterruptFromAnotherThreadEndsAReadThatWaits) {
  Result<platform::StartedProgram> started =
      programs().start_hidden(child_words(own_path(), "sleep"));
  ASSERT_TRUE(started.has_value()) << started.error();
  platform::OutputPipe& pipe = *started->output;
  std::jthread interrupter([&pipe] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pipe.interrupt();
  });
  char byte = 0;
  EXPECT_EQ(pipe.read(&byte, 1).value_or(99), 0u);
  started->process->terminate(1);
  started->process->wait();
}

// Runs a program that starts a sleeping program of its own, under the time limit. This test's
// handle of that grandchild, which the program hands over as soon as it has started it, or
// nothing when the limit came first. Waiting on that handle, not on a pid read after the fact,
// watches the very process however soon its pid is used again.
HANDLE grandchild_under_time_limit(uint32_t limit_seconds) {
  wchar_t folder[MAX_PATH];
  if (GetTempPathW(MAX_PATH, folder) == 0) return nullptr;
  const std::wstring file =
      std::wstring(folder) + L"brevant-grandchild-" + std::to_wstring(GetCurrentProcessId());
  DeleteFileW(file.c_str());
  EXPECT_EQ(run_with_timeout(child_words(own_path(), "spawn-sleeper",
                                         {narrow(file), std::to_string(GetCurrentProcessId())}),
                             limit_seconds),
            std::nullopt);
  uintptr_t handle = 0;
  std::ifstream(std::filesystem::path(file)) >> handle;
  DeleteFileW(file.c_str());
  return reinterpret_cast<HANDLE>(handle);
}

TEST(WindowsPrograms, TheTimeLimitEndsAProgramAndItsChild) {
  // Under Wine on a loaded machine, starting both programs can take longer than the first
  // limit: then once more, with room to spare.
  HANDLE grandchild = nullptr;
  for (uint32_t limit : {5u, 30u}) {
    grandchild = grandchild_under_time_limit(limit);
    if (grandchild != nullptr) break;
  }
  ASSERT_NE(grandchild, nullptr) << "the program did not start its own within the time limit";
  EXPECT_EQ(WaitForSingleObject(grandchild, 10000), WAIT_OBJECT_0);
  CloseHandle(grandchild);
}

TEST(WindowsPrograms, ABareNameIsTakenFromTheSystemFolder) {
  Finished run = run_to_end({"cmd.exe", "/c", "echo", "one & two"});
  // cmd.exe's own quoting: the & stays text, the quotes are what echo was given.
  EXPECT_EQ(run.output, "\"one & two\"\r\n");
  EXPECT_EQ(run.status.exit_code, 0u);
  Finished command = run_to_end({"cmd.exe", "/c", "echo one& echo two"});
  EXPECT_EQ(command.output, "one\r\ntwo\r\n");
}

TEST(WindowsPrograms, AProgramThatCannotStartIsAnError) {
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {},
           {""},
           {"C:\\no\\such\\program.exe"},
           {"no-such-program-anywhere"},
       }) {
    EXPECT_FALSE(programs().start_hidden(words).has_value());
    EXPECT_FALSE(programs().start_detached(words).has_value());
  }
}

TEST(WindowsPrograms, StartsADetachedProgram) {
  char folder[MAX_PATH];
  ASSERT_NE(GetTempPathA(MAX_PATH, folder), 0u);
  const std::string marker =
      std::string(folder) + "brevant-detached-" + std::to_string(GetCurrentProcessId());
  DeleteFileA(marker.c_str());
  ASSERT_TRUE(programs().start_detached(child_words(own_path(), "touch", {marker})).has_value());
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = GetFileAttributesA(marker.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (!seen) Sleep(50);
  }
  DeleteFileA(marker.c_str());
  EXPECT_TRUE(seen);
}

TEST(WindowsCommandLine, QuotesByTheRuleOfItsReader) {
  using platform::windows_backend::build_command_line;
  EXPECT_EQ(build_command_line(L"C:\\p.exe", {L"p", L"a b", L"x\\\"", L""}),
            L"\"C:\\p.exe\" \"a b\" \"x\\\\\\\"\" \"\"");
  EXPECT_EQ(build_command_line(L"C:\\Windows\\system32\\CMD.EXE",
                               {L"cmd.exe", L"/C", L"dir & x", L"a b"}),
            L"\"C:\\Windows\\system32\\CMD.EXE\" /s /c \"dir & x \"a b\"\"");
  EXPECT_EQ(
      build_command_line(L"C:\\Windows\\system32\\cmd.exe", {L"cmd.exe", L"/k", L"say \"hi\""}),
      L"\"C:\\Windows\\system32\\cmd.exe\" /k \"say \"\"hi\"\"\"");
}

}  // namespace
}  // namespace brevant::testing
