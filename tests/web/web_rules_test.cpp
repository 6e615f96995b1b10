/*
 * Holds the quick checks made before the attack patterns against the patterns themselves, so that
 * a shortcut can't change a verdict. Fixed targets pin which label wins, random texts look for
 * matches the quick test would turn away, and generated log lines are parsed and decoded before
 * both routes judge them. The bulk checks use fixed seeds and count their hits, so a run in which
 * nothing matched can't pass.
 */
#include "web/web_rules.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "support/web_log.h"
#include "web/web.h"

namespace brevant {
namespace {

// The targets go to attack_label as they stand, with raw spaces and quotes, because decoding is a
// separate, earlier step. "/reunion/selection" holds "union" and "select" inside longer words, and
// "localhostile" merely begins with "localhost", so neither may get a label.
TEST(WebRules, AttackRowsAndTheirOrder) {
  struct Case {
    std::string target;
    std::optional<std::string_view> label;
  };
  const Case cases[] = {
      {"/item?id=1 UNION ALL SELECT name", "SQL injection"},
      {"/item?id=1' OR '1'='1", "SQL injection"},
      {"/list?sort=SLEEP(5)", "SQL injection"},
      {"/x?q=1;  DROP  TABLE users", "SQL injection"},  // before the command row's ";"
      {"/../../etc/passwd", "path traversal"},
      {"/a?f=..\\..\\boot.ini", "path traversal"},
      {"/ping?h=1|whoami", "command injection"},
      {"/ping?h=$(id)", "command injection"},
      {"/t?n={{ 7 * 7 }}", "template injection"},
      {"/t?n=<%= 7*", "template injection"},
      {"/f?u=http://169.254.169.254/latest", "server-side request forgery"},
      {"/f?u=http://METADATA.GOOGLE.INTERNAL/v1", "server-side request forgery"},
      {"/f?gopher://x", std::nullopt},  // the scheme must follow "="
      {"/f?u=gopher://x&v=file://y", "server-side request forgery"},
      {"/f?u=https://localhost/admin", "server-side request forgery"},
      {"/f?u=https://localhostile.example/", std::nullopt},
      {"/reunion/selection", std::nullopt},
      {"/index.php?id=1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(attack_label(c.target), c.label) << c.target;
}

// The quick test must never say no where a row would match.
TEST(WebRules, TheQuickTestNeverHidesAMatch) {
  // Chance joins these into whole matches and near misses. The last two are the UTF-8 forms of the
  // long s and the Kelvin sign, which Unicode case folding equates with "s" and "k": a pattern
  // that ignores case that way can match them where a test of ASCII letters sees nothing.
  const std::vector<std::string> pieces = {"union",
                                           "UNION",
                                           " ",
                                           "select",
                                           "'",
                                           "or",
                                           "1",
                                           "=",
                                           "sleep(",
                                           "(",
                                           ")",
                                           "waitfor",
                                           " delay",
                                           "information_schema",
                                           ";",
                                           "drop table",
                                           "../",
                                           "..\\",
                                           "/etc/passwd",
                                           "win.ini",
                                           "boot.INI",
                                           "|",
                                           "`",
                                           "cat",
                                           "id",
                                           "$(",
                                           "{{",
                                           "}}",
                                           "${",
                                           "}",
                                           "<%=",
                                           "*",
                                           "7",
                                           "169.254.169.254",
                                           "metadata.google.internal",
                                           "=file://",
                                           "=http://",
                                           "127.0.0.1",
                                           "localhost",
                                           "/a",
                                           "?",
                                           "&",
                                           "x",
                                           "\xc5\xbf",
                                           "\xe2\x84\xaa"};
  std::mt19937 random(99);
  const FixedPatternSet& rows = web_rules().attack_rules;
  int hidden = 0, matched = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string text;
    for (int k = std::uniform_int_distribution<int>(1, 8)(random); k > 0; --k) {
      text += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
    }
    bool any = !rows.search(text).empty();
    matched += any;
    // A yes without a match merely costs a search, so it is not counted. ADD_FAILURE lets the loop
    // go on, and one run prints each hidden text.
    if (any && !may_match_attack_rule(text)) {
      ++hidden;
      ADD_FAILURE() << text;
    }
  }
  EXPECT_EQ(hidden, 0);
  // More than a tenth of the texts must match, or zero hidden matches would prove little.
  EXPECT_GT(matched, 5000);
}

// On every line of a generated busy log, the quick tests made before the patterns change no
// result: the label is that of the first row the whole set finds, and a target without "=" is
// one the command-parameter pattern never matches.
TEST(WebRules, TheQuickTestsChangeNothingOnAGeneratedLog) {
  const WebRules& rules = web_rules();
  std::set<std::string_view> labels;
  int with_command = 0;
  for (uint32_t seed : {42u, 7u}) {
    WebWatchState web;
    const std::string log = testing::generated_access_log(20000, seed);
    for (std::size_t start = 0; start < log.size();) {
      std::size_t end = log.find('\n', start);
      auto request =
          parse_log_line(web, "access.log", std::string_view(log).substr(start, end - start));
      // For "ab\ncd\n" the first turn takes 0 to 2 and goes on at 3. The log has to end in a
      // newline, because npos + 1 wraps to 0 and the loop would begin again.
      start = end + 1;
      ASSERT_TRUE(request);
      const std::string decoded = decoded_target(request->target);
      std::vector<std::size_t> rows = rules.attack_rules.search(decoded);
      std::optional<std::string_view> first_row;
      if (!rows.empty()) first_row = ATTACK_RULES[rows.front()].label;
      // An empty optional equals only another empty one, so this catches a missed match, an
      // invented one and a wrong row alike.
      ASSERT_EQ(attack_label(decoded), first_row) << decoded;
      if (first_row) labels.insert(*first_row);
      bool command = rules.command_parameter.search(decoded);
      with_command += command;
      if (command) {
        ASSERT_NE(decoded.find('='), std::string::npos) << decoded;
      }
    }
  }
  // A set holds a label once, so the sizes agree only if no two rows share a label and each row
  // came first on some line.
  EXPECT_EQ(labels.size(), ATTACK_RULES.size());  // every row was reached
  EXPECT_GT(with_command, 100);
}

}  // namespace
}  // namespace brevant
