/*
 * Checks the Windows backend against the Win32 API: text conversion, error texts, clock, random
 * bytes, environment, facts about the system, and standard streams. Services are taken from
 * platform::native(), and where Windows can answer the same question, a direct call supplies the
 * expected value. The stream test instead starts this same executable as a child and reads back
 * one line that the child leaves in a temporary file. Some tests change state shared by the whole
 * process or thread, such as an environment variable or the last error, so the order of their
 * calls matters.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/platform.h"
#include "platform/windows/backend.h"
#include "platform/windows_test_child.h"

namespace brevant::testing {
namespace {

using platform::windows_backend::narrow;
using platform::windows_backend::widen;

TEST(WindowsText, ConvertsAndReplacesWhatIsBroken) {
  struct Case {
    std::string utf8;
    std::wstring wide;
  };
  const Case valid[] = {
      {"", L""},
      {"plain", L"plain"},
      {"\xc3\xa9\xe6\x97\xa5", L"\u00e9\u65e5"},
      {"\xf0\x9f\x98\x80", L"\xd83d\xde00"},  // outside the basic plane: a surrogate pair
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  // Valid text has to survive both directions unchanged. The row with a NUL inside gives its
  // length, 3, because a string built from the bare literal would end at the NUL and hold just
  // "a".
  for (const Case& c : valid) {
    EXPECT_EQ(widen(c.utf8), c.wide);
    EXPECT_EQ(narrow(c.wide), c.utf8);
  }
  // Each broken sequence becomes one U+FFFD and the text after it is kept.
  const Case broken_utf8[] = {
      {"\xff", L"\ufffd"},
      {"a\xe6\x97", L"a\ufffd"},                          // cut short at the end
      {"\xe6\x97z", L"\ufffdz"},                          // cut short before another character
      {"\xc0\xaf", L"\ufffd\ufffd"},                      // overlong form
      {"\xed\xa0\x80", L"\ufffd\ufffd\ufffd"},            // a surrogate written as UTF-8
      {"\xf4\x90\x80\x80", L"\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
  };
  // Checked one way, since U+FFFD cannot be turned back into the broken bytes. E6 97 is a proper
  // beginning of a character and gives one replacement, while in ED A0 80 the A0 may not follow
  // ED, so the three bytes are replaced one by one.
  for (const Case& c : broken_utf8) EXPECT_EQ(widen(c.utf8), c.wide) << c.utf8;
  EXPECT_EQ(narrow(std::wstring(L"\xd800x")), "\xef\xbf\xbdx");  // lone high surrogate
  EXPECT_EQ(narrow(std::wstring(L"x\xdc00")), "x\xef\xbf\xbd");  // lone low surrogate
  // Both halves are present but in the wrong order, so they form no pair and are replaced
  // separately.
  EXPECT_EQ(narrow(std::wstring(L"\xdc00\xd800")), "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(WindowsText, ErrorTextsNameTheCode) {
  const std::string denied = platform::windows_backend::os_error_text(ERROR_ACCESS_DENIED);
  // The wording comes from the system, so the message is accepted with or without its final full
  // stop.
  EXPECT_TRUE(denied.ends_with(". (os error 5)") || denied.ends_with("d (os error 5)")) << denied;
  EXPECT_GT(denied.size(), std::string(" (os error 5)").size());
  // System messages normally end in a line break, which must be gone before the code is appended.
  EXPECT_EQ(denied.find('\n'), std::string::npos);
  // 0x2FFFFFFF is 805306367, which shows that the code is printed in decimal.
  const std::string unknown = platform::windows_backend::os_error_text(0x2FFFFFFF);
  EXPECT_TRUE(unknown.ends_with(" (os error 805306367)")) << unknown;
  // Nothing may come between this call and the read below, because another API call could
  // overwrite the thread's last error.
  SetLastError(ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(platform::windows_backend::last_os_error().ends_with(" (os error 2)"));
}

TEST(WindowsClock, ReadsTheTimeAndSleeps) {
  platform::Clock& clock = *platform::native().clock;
  FILETIME system_now{};
  GetSystemTimeAsFileTime(&system_now);
  // A FILETIME counts units of 100 nanoseconds in two 32-bit halves. The high half is widened
  // before the shift, as shifting a 32-bit value by 32 is undefined. One second is 10,000,000
  // units.
  const auto expected = static_cast<int64_t>(
      (static_cast<uint64_t>(system_now.dwHighDateTime) << 32) | system_now.dwLowDateTime);
  EXPECT_LT(std::llabs(clock.filetime_now() - expected), 10000000);  // within a second

  const auto before = clock.monotonic_now();
  // Not a whole number of milliseconds, so a sleep cut down to 20 ms would fail the check below.
  // There is no upper limit, as the scheduler may wake the thread late.
  clock.sleep_for(std::chrono::microseconds(20500));
  EXPECT_GE(clock.monotonic_now() - before, std::chrono::microseconds(20500));
  clock.sleep_for(std::chrono::nanoseconds(-5));  // returns at once
  clock.yield();
}

TEST(WindowsRandom, FillsBuffers) {
  platform::Random& random = *platform::native().random;
  unsigned char first[64] = {};
  unsigned char second[64] = {};
  ASSERT_TRUE(random.fill(first, sizeof first).has_value());
  ASSERT_TRUE(random.fill(second, sizeof second).has_value());
  EXPECT_NE(std::string(first, first + 64), std::string(second, second + 64));
  EXPECT_NE(std::string(first, first + 64), std::string(64, '\0'));
  EXPECT_TRUE(random.fill(first, 0).has_value());
}

TEST(WindowsEnvironment, TellsUnsetFromEmptyAndReadsLongValues) {
  platform::Environment& environment = *platform::native().environment;
  const std::wstring name = L"BREVANT_TEST_\u00dcBER";
  const std::string long_value(5000, 'v');
  struct Case {
    const wchar_t* set;  // nullptr: unset
    std::optional<std::string> read;
  };
  // The table keeps a bare pointer into this string, so it must outlive the loop.
  const std::wstring wide_long = widen(long_value);
  const Case cases[] = {
      {nullptr, std::nullopt},
      {L"", std::string()},
      {L"Wert \u00fc \u65e5", std::string("Wert \xc3\xbc \xe6\x97\xa5")},
      {wide_long.c_str(), long_value},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SetEnvironmentVariableW(name.c_str(), c.set));
    EXPECT_EQ(environment.get(narrow(name)), c.read);
  }
  SetEnvironmentVariableW(name.c_str(), nullptr);
}

TEST(WindowsSystem, DescribesThisSystemAndProgram) {
  platform::System& system = *platform::native().system;
  EXPECT_EQ(system.system_word(), "windows");
  EXPECT_EQ(system.path_separator(), '\\');
  EXPECT_EQ(system.default_program_data(), "C:\\ProgramData");
  EXPECT_EQ(system.own_pid(), GetCurrentProcessId());
  EXPECT_EQ(system.own_path(), narrow(own_program()));
}

TEST(WindowsSystem, NamesTheThread) {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  auto get_description = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get_description == nullptr) GTEST_SKIP() << "this system has no thread descriptions";
  // A thread of its own takes the name, so the thread running the tests keeps the one it has.
  std::thread([&] {
    platform::native().system->set_thread_name("brevant-\u00fcber");
    PWSTR description = nullptr;
    ASSERT_TRUE(SUCCEEDED(get_description(GetCurrentThread(), &description)));
    EXPECT_EQ(narrow(description), "brevant-\u00fcber");
    LocalFree(description);
  }).join();
}

// Starts this test program as a child that prepares its standard streams, with standard output
// missing or given; what the child found.
std::string prepared_streams(bool with_output) {
  wchar_t folder[MAX_PATH];
  EXPECT_NE(GetTempPathW(MAX_PATH, folder), 0u);
  const std::wstring report =
      std::wstring(folder) + L"brevant-streams-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  DeleteFileW(report.c_str());
  const DirectChild child(L"\"" + own_program() + L"\" " + widen(kChildFlag) +
                          L" prepare-streams \"" + report + L"\" " +
                          (with_output ? L"with-output" : L"without-output"));
  EXPECT_NE(child.process(), nullptr);
  // ASSERT macros need a function returning void, so a failed start is recorded above and left by
  // hand here.
  if (child.process() == nullptr) return "";
  EXPECT_TRUE(child.ends_within(30000));
  std::string found;
  // The stream is a temporary that closes at the end of this statement, which lets the deletion
  // below succeed. A missing report leaves the string empty, and the caller's comparison then
  // fails.
  std::getline(std::ifstream(std::filesystem::path(report)), found);
  DeleteFileW(report.c_str());
  return found;
}

TEST(WindowsSystem, PutsTheNullDeviceInPlaceOfAMissingOutput) {
  EXPECT_EQ(prepared_streams(false), "closed present written");
  EXPECT_EQ(prepared_streams(true), "open present written");
}

}  // namespace
}  // namespace brevant::testing
