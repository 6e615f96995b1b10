#include "platform/windows/process_query.h"

#include <winternl.h>

#include <cstddef>
#include <vector>

#include "platform/filetime.h"

namespace brevant::platform::windows_backend {
namespace {

constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);
constexpr NTSTATUS kBufferOverflow = static_cast<NTSTATUS>(0x80000005);
constexpr NTSTATUS kBufferTooSmall = static_cast<NTSTATUS>(0xC0000023);

// The information classes used here, by their numbers: older headers lack the second.
constexpr auto kBasicInformation = static_cast<PROCESSINFOCLASS>(0);
constexpr auto kCommandLineInformation = static_cast<PROCESSINFOCLASS>(60);

// The basic information with the fields named (the header hides some as "Reserved").
struct BasicInformation {
  NTSTATUS exit_status;
  void* peb;
  ULONG_PTR affinity_mask;
  LONG base_priority;
  ULONG_PTR unique_process_id;
  ULONG_PTR inherited_from_unique_process_id;
};

// Where the 64-bit process parameters keep what is read of them.
constexpr std::size_t kPebProcessParameters = 0x20;
constexpr std::size_t kParametersCommandLine = 0x70;

struct CountedString {
  USHORT length;  // in bytes
  USHORT maximum_length;
  ULONG_PTR buffer;
};

std::optional<BasicInformation> basic_information(HANDLE process) {
  BasicInformation info{};
  ULONG size = 0;
  if (!NT_SUCCESS(
          NtQueryInformationProcess(process, kBasicInformation, &info, sizeof info, &size))) {
    return std::nullopt;
  }
  return info;
}

bool read_memory(HANDLE process, ULONG_PTR address, void* out, std::size_t size) {
  SIZE_T got = 0;
  return ReadProcessMemory(process, reinterpret_cast<const void*>(address), out, size, &got) &&
         got == size;
}

// Windows 8.1 and later answer this class; the length is at most 64 KiB (the counted string's
// limit), so the result needs no further cut.
std::optional<std::wstring> asked_command_line(HANDLE process) {
  std::vector<ULONG_PTR> buffer(1024);  // aligned for the counted string at its start
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto size = static_cast<ULONG>(buffer.size() * sizeof(ULONG_PTR));
    ULONG needed = 0;
    const NTSTATUS status =
        NtQueryInformationProcess(process, kCommandLineInformation, buffer.data(), size, &needed);
    if (NT_SUCCESS(status)) {
      const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
      if (text->Buffer == nullptr) return std::wstring();
      return std::wstring(text->Buffer, text->Length / sizeof(wchar_t));
    }
    if (status != kInfoLengthMismatch && status != kBufferOverflow && status != kBufferTooSmall) {
      return std::nullopt;
    }
    if (needed <= size) return std::nullopt;
    buffer.resize(needed / sizeof(ULONG_PTR) + 1);
  }
  return std::nullopt;
}

// Where the class above is missing (Windows 8 and older, Wine): the command line the process
// was given, from its parameter block. A process may have changed it since; so may it have on
// the way above.
std::optional<std::wstring> command_line_from_parameters(HANDLE process) {
  auto info = basic_information(process);
  if (!info || info->peb == nullptr) return std::nullopt;
  ULONG_PTR parameters = 0;
  if (!read_memory(process, reinterpret_cast<ULONG_PTR>(info->peb) + kPebProcessParameters,
                   &parameters, sizeof parameters)) {
    return std::nullopt;
  }
  if (parameters == 0) return std::nullopt;  // not set up yet
  CountedString text{};
  if (!read_memory(process, parameters + kParametersCommandLine, &text, sizeof text)) {
    return std::nullopt;
  }
  std::wstring line(text.length / sizeof(wchar_t), L'\0');
  if (line.empty()) return line;
  if (text.buffer == 0 ||
      !read_memory(process, text.buffer, line.data(), line.size() * sizeof(wchar_t))) {
    return std::nullopt;
  }
  return line;
}

}  // namespace

Handle open_process(uint32_t pid, DWORD access) {
  return Handle(OpenProcess(access, FALSE, pid));
}

uint64_t creation_time(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return filetime_from_halves(created.dwHighDateTime, created.dwLowDateTime);
}

bool has_ended(HANDLE process) {
  return WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
}

std::optional<std::wstring> image_path(HANDLE process) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    auto length = static_cast<DWORD>(path.size());
    if (QueryFullProcessImageNameW(process, 0, path.data(), &length)) {
      path.resize(length);
      return path;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || path.size() >= 32768) return std::nullopt;
    path.resize(path.size() * 2);
  }
}

std::optional<uint32_t> parent_of(HANDLE process) {
  auto info = basic_information(process);
  if (!info) return std::nullopt;
  return static_cast<uint32_t>(info->inherited_from_unique_process_id);
}

std::optional<std::wstring> command_line_of(uint32_t pid) {
  // Reading the memory needs more access than asking; a protected process may grant only the
  // asking, which then must do.
  Handle process = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ);
  if (!process) process = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return std::nullopt;
  if (auto line = asked_command_line(process.get())) return line;
  return command_line_from_parameters(process.get());
}

}  // namespace brevant::platform::windows_backend
