/*
 * Checks how log path patterns are matched against names and expanded into the files on disk.
 * Sites builds a folder tree with names that should and should not be found, and the tests compare
 * whole path lists, so order and repeats count as well.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/links.h"
#include "support/temp_folder.h"
#include "web/web.h"

namespace brevant {
namespace {

using Paths = std::vector<std::string>;

TEST(PathPatterns, WildcardMatch) {
  struct Case {
    std::string component, name;
    bool match;
  };
  // Only the star is special: a question mark stands for itself, and capitals matter. "*ab" on
  // "aab" needs a second try, since the star must first take one "a" before the rest fits.
  const Case cases[] = {
      {"*access*.log", "site_access_2025.log", true},
      {"*.log", "a.log.1", false},
      {"a*b*c", "abc", true},
      {"*", "", true},
      {"?x", "ax", false},
      {"?x", "?x", true},
      {"W3SVC*", "W3SVC1", true},
      {"W3SVC*", "w3svc3", false},
      {"*.log", "U_EX251213.LOG", false},
      {"a**b", "ab", true},
      {"*ab", "aab", true},
      {"a*", "b", false},
      {"abc", "ab", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wildcard_match(c.component, c.name), c.match) << c.component << " " << c.name;
  }
}

// The IIS layout, under a temporary folder.
struct Sites {
  testing::TempFolder folder;
  std::string pattern = folder.path() + "/inetpub/logs/LogFiles/W3SVC*/*.log";
  Paths one, two;

  Sites() {
    for (int i = 1; i <= 5; ++i) {
      one.push_back(
          folder.write("inetpub/logs/LogFiles/W3SVC1/u_ex25120" + std::to_string(i) + ".log", ""));
    }
    for (int i = 1; i <= 7; ++i) {
      two.push_back(
          folder.write("inetpub/logs/LogFiles/W3SVC2/u_ex25121" + std::to_string(i) + ".log", ""));
    }
    folder.write("inetpub/logs/LogFiles/W3SVC2/.hidden.log", "");
    // Differs from the third path in two only by its capitals, so the pattern's lower-case ending
    // must leave it out.
    folder.write("inetpub/logs/LogFiles/W3SVC2/U_EX251213.LOG", "");
    folder.write("inetpub/logs/LogFiles/w3svc3/u_ex251201.log", "");
  }
};

TEST(PathPatterns, ExpandingTheSiteFolders) {
  Sites s;
  Paths all = s.one;
  all.insert(all.end(), s.two.begin(), s.two.end());
  EXPECT_EQ(expand_path_pattern(s.pattern), all);

  // The pattern finds 5 + 7 = 12 files and the list keeps the last 8: one from W3SVC1 and all
  // seven from W3SVC2. The limit holds for each pattern, and repeats stay, so naming it twice
  // gives 16 paths.
  Paths last8 = {s.one.back()};
  last8.insert(last8.end(), s.two.begin(), s.two.end());
  EXPECT_EQ(expand_pattern_list(std::vector<std::string>{s.pattern, s.pattern}), [&] {
    Paths twice = last8;
    twice.insert(twice.end(), last8.begin(), last8.end());
    return twice;
  }());
}

TEST(PathPatterns, PatternsThatNameNothing) {
  Sites s;
  EXPECT_EQ(expand_path_pattern(s.folder.path() + "/missing/logs/W3SVC*/*.log"), Paths{});
  // Without this platform's separator a pattern names nothing, even where it would match.
  EXPECT_EQ(expand_path_pattern("C:\\inetpub\\logs\\LogFiles\\W3SVC*\\*.log"), Paths{});
  // A bare name has no separator at all.
  EXPECT_EQ(expand_path_pattern("W3SVC*"), Paths{});
}

TEST(PathPatterns, ALinkedFolderIsListedAsItsTarget) {
  // A literal component is found through links; a wildcard lists what the link names.
  Sites s;
  testing::TempFolder other;
  if (!testing::make_symlink(s.folder.file("inetpub"), other.file("inetpub")))
    GTEST_SKIP() << testing::kNoLinksReason;
  EXPECT_EQ(expand_path_pattern(other.path() + "/inetpub/logs/LogFiles/W3SVC1/*.log").size(), 5u);
}

}  // namespace
}  // namespace brevant
