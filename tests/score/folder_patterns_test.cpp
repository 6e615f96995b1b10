/*
 * Checks the path patterns that recognise writable and temporary folders, and the fingerprint that
 * groups similar command lines. in_writable_folder picks a Windows or a Unix rule from the system
 * text, while the patterns are also tried directly. command_shape joins white space, reduces
 * numbers and long hexadecimal runs to 0, and hashes the result to 16 hexadecimal digits, so runs
 * differing just in such values share a shape.
 */
#include <gtest/gtest.h>

#include "score/score.h"

namespace brevant {
namespace {

TEST(FolderPatterns, InWritableFolderBySystem) {
  struct Case {
    const char* path;
    const char* system;
    bool writable;
  };
  // The same path appears under several system texts to show which rule is chosen. An empty text
  // gets the Unix rule, as the Downloads rows show.
  const Case cases[] = {
      {"C:\\Users\\bob\\AppData\\Roaming\\x.exe", "windows", true},
      {"C:\\Users\\bob\\AppData\\Roaming\\x.exe", "linux", false},
      {"C:\\Users\\bob\\AppData\\Roaming\\x.exe", "Windows", false},  // the system text is exact
      {"c:\\users\\bob\\appdata\\roaming\\x.exe", "windows",
       true},  // the Windows rule ignores case
      {"C:\\ProgramData\\x\\y.exe", "windows", true},
      {"c:\\windows\\tasks\\a.exe", "windows", true},
      {"C:\\Users\\Public\\a.exe", "windows", true},
      {"C:\\Program Files\\App\\app.exe", "windows", false},
      {"C:\\Temp", "windows", false},
      {"/home/a/Downloads/x", "linux", true},
      {"/home/a/Downloads/x", "", true},
      {"/home/a/Downloads/x", "windows", false},
      {"/home/a/downloads/x", "linux", false},  // the Unix rule keeps case
      {"/home/a/.cache/x", "darwin", true},
      {"/tmp/x", "linux", true},
      {"/dev/shm/x", "linux", true},
      {"/private/var/tmp/x", "linux", true},
      {"/home/tmp/x", "linux", false},
      {"/usr/bin/curl", "linux", false},
      {"", "windows", false},
      {"", "linux", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(in_writable_folder(c.path, c.system), c.writable) << c.path << " " << c.system;
}

TEST(FolderPatterns, TemporaryFolderPatterns) {
  EXPECT_TRUE(UNIX_TEMP_PREFIX.search("/tmp/x"));
  EXPECT_TRUE(UNIX_TEMP_PREFIX.search("/private/tmp/x"));
  // The pattern is tied to the start of the path, so a tmp folder deeper down does not count.
  EXPECT_FALSE(UNIX_TEMP_PREFIX.search("/home/tmp/x"));
  EXPECT_FALSE(UNIX_TEMP_PREFIX.search("/home/a/Downloads/x"));

  EXPECT_TRUE(USER_WRITABLE_DIR.search("C:\\Users\\user\\AppData\\Local\\TEMP\\x.exe"));
  EXPECT_TRUE(USER_WRITABLE_DIR.search("C:\\Users\\Public\\x.exe"));
  EXPECT_TRUE(USER_WRITABLE_DIR.search("C:\\Users\\bob\\downloads\\x.exe"));
  EXPECT_FALSE(USER_WRITABLE_DIR.search("C:\\Temp"));
  // This pattern is narrower than in_writable_folder, which accepts the same Roaming path on
  // Windows.
  EXPECT_FALSE(USER_WRITABLE_DIR.search("C:\\Users\\bob\\AppData\\Roaming\\x.exe"));

  using Paths = std::vector<std::string_view>;
  EXPECT_EQ(UNIX_TEMP_PATH.find_all("sh -c 'curl x > /tmp/a.sh; sh /tmp/a.sh'"),
            (Paths{"/tmp/a.sh", "/tmp/a.sh"}));
  // The folder alone is no match; a name must follow it.
  EXPECT_EQ(UNIX_TEMP_PATH.find_all("/var/tmp/"), Paths{});
  // A path ends at a shell operator, bracket, backquote or blank. Quotes do not hold it together,
  // so "/private/tmp/d e" yields /private/tmp/d.
  EXPECT_EQ(UNIX_TEMP_PATH.find_all(
                "cp x /dev/shm/.a&&(/var/tmp/b|c)`/tmp/c` \"/private/tmp/d e\" <f>/tmp/g"),
            (Paths{"/dev/shm/.a", "/var/tmp/b", "/tmp/c", "/private/tmp/d", "/tmp/g"}));
}

TEST(CommandShape, SameForRunsThatDifferInNumbersAndSpacing) {
  // SHA-256 of "ping -n 0 0.0.0.0", first eight bytes (from the sha256sum command).
  EXPECT_EQ(command_shape("ping  -n  3  10.0.0.1"), "da6b2e54f741191b");
  EXPECT_EQ(command_shape("ping -n 5 10.0.0.9"), "da6b2e54f741191b");
  EXPECT_EQ(command_shape("\t ping\xc2\xa0-n 5\n10.0.0.9  "),
            "da6b2e54f741191b");  // U+00A0 is white space
  EXPECT_EQ(command_shape("ping -c 5 10.0.0.9"), "2cc5f912b84897f9");
  EXPECT_NE(command_shape("PING -n 5 10.0.0.9"),
            command_shape("ping -n 5 10.0.0.9"));  // case counts
  EXPECT_EQ(command_shape("kill job deadbeef12 --pid 4711"),
            command_shape("kill job 0123ABCD99 --pid 12"));
  // Seven characters are too few for a hexadecimal run. So deadbee stays whole, while 0123abc
  // loses just its digits and becomes 0abc.
  EXPECT_NE(command_shape("kill job deadbee --pid 4711"),
            command_shape("kill job 0123abc --pid 12"));

  // Only the first 400 characters (after joining) count.
  std::string head(399, 'x');  // no hexadecimal digit, so nothing is reduced
  EXPECT_EQ(command_shape(head + "y tail one"), command_shape(head + "y tail two"));
  EXPECT_EQ(command_shape(head + "       x"),
            command_shape(head + " y"));  // the blank is the 400th
  // The other side of the limit: y and z are the 400th character here and still count.
  EXPECT_NE(command_shape(head + "y"), command_shape(head + "z"));
  EXPECT_EQ(command_shape(std::string(400, 'x')), command_shape(std::string(400, 'x') + "y"));

  std::string shape = command_shape("x\xff y");  // invalid bytes are read lossily
  EXPECT_EQ(shape.size(), 16u);
  EXPECT_EQ(shape.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(shape, command_shape("x\xef\xbf\xbd y"));
}

TEST(CommandShape, HexOrNumberPrefersTheHexadecimalRun) {
  using Matches = std::vector<std::string_view>;
  // ABCDEF12 has eight hexadecimal digits and is taken whole, not as the number 12. 2025 is too
  // short for that and matches as a number.
  EXPECT_EQ(HEX_OR_NUMBER.find_all("build 2025 id ABCDEF12 v2"),
            (Matches{"2025", "ABCDEF12", "2"}));
  EXPECT_EQ(HEX_OR_NUMBER.find_all("abcdef1"), Matches{"1"});
  EXPECT_EQ(HEX_OR_NUMBER.find_all("pid \xd9\xa3\xd9\xa4"),
            Matches{"\xd9\xa3\xd9\xa4"});  // Arabic-Indic digits
}

}  // namespace
}  // namespace brevant
