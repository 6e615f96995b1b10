/*
 * Checks two decisions made about a running program: which case id it gets and whether it is
 * protected. The id is built from a lower-cased key and a salt, and for shells and certain tools
 * the key also holds the parent. Protection depends on the process id, the agent's own ancestry,
 * the name and, for system and server programs, the folder it runs from.
 */
#include <gtest/gtest.h>

#include "base/case_id.h"
#include "score/score.h"

namespace brevant {
namespace {

TEST(ProcessCaseId, ShellsAndToolsAreKeyedByParent) {
  const std::string salt(64, 'a');
  const char* powershell = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  std::string by_explorer = process_case_id(salt, "powershell.exe", powershell, "explorer.exe");
  EXPECT_NE(by_explorer, process_case_id(salt, "powershell.exe", powershell, "winword.exe"));
  EXPECT_EQ(by_explorer,
            process_case_id(salt, "PowerShell.EXE",
                            "c:\\windows\\system32\\windowspowershell\\v1.0\\POWERSHELL.exe",
                            "Explorer.exe"));
  // Pins the exact key text: lower-case path, a bar, lower-case parent. Any change to this format
  // gives existing programs new ids.
  EXPECT_EQ(
      by_explorer,
      make_case_id(salt,
                   "c:\\windows\\system32\\windowspowershell\\v1.0\\powershell.exe|explorer.exe"));

  const char* notepad = "C:\\Windows\\notepad.exe";
  // An ordinary program keeps one id whoever starts it, so the parent is left out of its key.
  EXPECT_EQ(process_case_id(salt, "notepad.exe", notepad, "explorer.exe"),
            process_case_id(salt, "notepad.exe", notepad, "winword.exe"));
  EXPECT_EQ(process_case_id(salt, "notepad.exe", notepad, "x"),
            make_case_id(salt, "c:\\windows\\notepad.exe"));
  EXPECT_NE(process_case_id(salt, "notepad.exe", notepad, "x"),
            process_case_id(salt, "notepad.exe", "", "x"));
  // Without a path the lower-cased name becomes the key.
  EXPECT_EQ(process_case_id(salt, "Notepad.exe", "", "x"), make_case_id(salt, "notepad.exe"));
  EXPECT_NE(process_case_id(salt, "notepad.exe", "", "x"),
            process_case_id(std::string(64, 'b'), "notepad.exe", "", "x"));

  // Named tools and the two proxies of the scorer are keyed by parent as well; an empty parent too.
  for (const char* tool : {"net.exe", "cmstp.exe", "msbuild.exe", "bash", "curl"}) {
    EXPECT_NE(process_case_id(salt, tool, "", "a.exe"), process_case_id(salt, tool, "", "b.exe"))
        << tool;
    // The bar stays even when the parent is empty, so the key is "net.exe|" and not "net.exe".
    EXPECT_EQ(process_case_id(salt, tool, "", ""), make_case_id(salt, std::string(tool) + "|"))
        << tool;
  }
}

TEST(ProtectedProgram, NeverTouchedUnlessACopyRunsFromATemporaryFolder) {
  const std::set<uint32_t> ancestry = {4242, 900};
  struct Case {
    const char* name;
    const char* path;
    uint32_t pid;
    bool is_protected;
  };
  // Process ids 0 and 4 are protected under any name, while 5 is judged by name. Everyday programs
  // keep protection even in a downloads folder. System and server names lose it in downloads,
  // temporary or public folders, but keep it in AppData\Roaming or when the path is empty.
  const Case cases[] = {
      {"evil.exe", "C:\\Users\\bob\\Downloads\\evil.exe", 900, true},  // the agent's ancestry
      {"evil.exe", "C:\\Temp\\evil.exe", 4, true},
      {"evil.exe", "", 0, true},
      {"evil.exe", "C:\\Temp\\evil.exe", 5, false},
      {"notepad.exe", "C:\\Windows\\notepad.exe", 1000, false},
      {"chrome.exe", "C:\\Users\\bob\\Downloads\\chrome.exe", 1000,
       true},  // browsers whatever the path
      {"WINWORD.EXE", "", 1000, true},
      {"7zFM.exe", "/tmp/7zfm.exe", 1000, true},
      {"lsass.exe", "C:\\Windows\\System32\\lsass.exe", 1000, true},
      {"lsass.exe", "C:\\Users\\bob\\Downloads\\lsass.exe", 1000, false},
      {"svchost.exe", "C:\\Users\\Public\\svchost.exe", 1000, false},
      {"svchost.exe", "C:\\Users\\bob\\AppData\\Local\\Tmp\\svchost.exe", 1000, false},
      {"svchost.exe", "C:\\Users\\bob\\AppData\\Roaming\\svchost.exe", 1000, true},
      {"System", "", 1000, true},
      {"nginx", "/tmp/nginx", 1000, false},
      {"nginx", "/usr/sbin/nginx", 1000, true},
      {"NGINX", "/dev/shm/x/nginx", 1000, false},
      {"php-fpm8.2", "", 1000, true},
      {"systemd", "/var/tmp/systemd", 1000, false},
      {"sshd", "/usr/sbin/sshd", 1000, true},
      {"bash", "/usr/bin/bash", 1000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_protected_program(c.name, c.path, c.pid, ancestry), c.is_protected)
        << c.name << " " << c.path;
  }
  // The same id is in the ancestry set above; with an empty set nothing else protects this
  // program.
  EXPECT_FALSE(is_protected_program("evil.exe", "", 4242, {}));
}

}  // namespace
}  // namespace brevant
