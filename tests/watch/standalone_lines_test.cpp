/*
 * Checks the text lines printed for action results and cases, and how mode words are read.
 * action_result_lines gets its JSON directly, while case lines go through lines_of, which builds
 * the case record from a finding and hands both to case_lines. Many checks compare whole lines,
 * blanks and order included, so a change of wording has to be made here as well. The tests share
 * nothing but a constant key and can run in any order.
 */
#include <gtest/gtest.h>

#include "base/case_store.h"
#include "watch/watch.h"

namespace brevant {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

// Builds the record from the finding itself, so a test has to write down just the finding and the
// two can't disagree.
std::vector<std::string> lines_of(const Json& finding) {
  return case_lines(finding, build_case_record(finding).second);
}

Json signal(std::string id, Json points, std::string evidence) {
  return Json{{"category", "behaviour"}, {"evidence", evidence}, {"id", id}, {"points", points}};
}

TEST(StandaloneLines, AnActionResultWithItsCleanUp) {
  Json result = Json::parse(R"({"action":"stopped","cleanup":[
      {"action":"disabled","kind":"startup entry","where":"HKCU\\Run : x"},
      {"action":"quarantined","kind":"program file","where":"C:\\Users\\a\\x.exe"}],
      "fallback":false,"gone":0,"key":")" +
                            kKey + R"(","programs":2})");
  EXPECT_EQ(action_result_lines(result),
            (std::vector<std::string>{"brevant: stopped 2 program(s) for case " + kKey,
                                      "brevant:   disabled startup entry: HKCU\\Run : x",
                                      "brevant:   quarantined program file: C:\\Users\\a\\x.exe"}));
  // Missing members: empty texts, and "programs" as its JSON text.
  EXPECT_EQ(action_result_lines(Json::object()),
            std::vector<std::string>{"brevant:  null program(s) for case "});
}

TEST(StandaloneLines, ACaseWithActionsGivesItsReasonsAfterThePositiveSignals) {
  // The five signals try the filter on points: 4 and 2 pass, while 0, -2 and 1.5 are left out of
  // both the headline and the "because" lines. Signals keep their order, and the action's own
  // reason comes last.
  Json finding = {
      {"key", kKey},
      {"level", "SUSPECT"},
      {"name", "dash"},
      {"actions", Json::array({{{"action", "paused"}, {"programs", 1}, {"reason", "why it"}}})},
      {"signals", Json::array({signal("shell_from_web_server", 4, "a web server started it"),
                               signal("zero", 0, "no points"), signal("minus", -2, "less"),
                               signal("fraction", 1.5, "not whole"),
                               signal("risky_command_line", 2, "it downloads and runs")})}};
  EXPECT_EQ(
      lines_of(finding),
      (std::vector<std::string>{"brevant: PAUSED dash (SUSPECT) case " + kKey +
                                    ": shell_from_web_server, risky_command_line",
                                "brevant:   because: a web server started it",
                                "brevant:   because: it downloads and runs", "brevant:   why it"}));

  // Without actions no reasons are given, whatever the signals.
  finding.erase("actions");
  EXPECT_EQ(lines_of(finding).size(), 1u);
}

TEST(StandaloneLines, HeldCasesTellHowToJudgeThem) {
  // Index 1 is the line after the headline. The text of "held" picks the explanation, and both
  // known texts end with the same two commands for the owner.
  Json finding = {{"key", kKey}, {"level", "HOSTILE"}, {"name", "x"}, {"held", "learning"}};
  EXPECT_EQ(lines_of(finding)[1],
            "brevant:   left running: brevant is still learning this machine. Yours? brevant "
            "trust " +
                kKey + "   An attack? brevant confirm " + kKey);
  finding["held"] = "here first";
  EXPECT_EQ(lines_of(finding)[1],
            "brevant:   left running: it was here before brevant knew this machine. Yours? "
            "brevant trust " +
                kKey + "   An attack? brevant confirm " + kKey);
  // A number is no known reason, so the headline stands alone.
  finding["held"] = 1;
  EXPECT_EQ(lines_of(finding).size(), 1u);
}

TEST(StandaloneLines, ACleanUpCaseEndsWithHowToUndoIt) {
  // The finding has no signals, so its headline ends in a colon and a blank. The second element
  // has a number as "kind" and no "where"; both become empty texts, which gives "left : ". A "why"
  // is added in brackets where there is one.
  Json finding = {
      {"key", kKey},
      {"level", "SUSPECT"},
      {"name", "run entry"},
      {"cleanup", Json::array({{{"action", "disabled"}, {"kind", "startup entry"}, {"where", "w"}},
                               {{"action", "left"}, {"kind", 5}},
                               {{"action", "left"},
                                {"kind", "service"},
                                {"where", "s"},
                                {"why", "the clean-up record could not be written"}}})}};
  EXPECT_EQ(lines_of(finding),
            (std::vector<std::string>{
                "brevant: flagged run entry (SUSPECT) case " + kKey + ": ",
                "brevant:   disabled startup entry: w", "brevant:   left : ",
                "brevant:   left service: s (the clean-up record could not be written)",
                "brevant:   undo all of it with: brevant restore " + kKey}));
}

TEST(StandaloneModes, AWordOutsideTheFourIsShownAndRunAsKill) {
  struct Row {
    std::string word, shown, runs;
  };
  // Words are compared with their case, so "Kill" is as unknown as the empty word, and both fall
  // back to "kill". "decide" is the one row where the shown word and the running mode differ.
  for (const Row& r : std::vector<Row>{{"report", "report", "report"},
                                       {"pause", "pause", "pause"},
                                       {"decide", "decide", "pause"},
                                       {"kill", "kill", "kill"},
                                       {"Kill", "kill", "kill"},
                                       {"", "kill", "kill"}}) {
    EXPECT_EQ(shown_mode(r.word), r.shown) << r.word;
    // session_mode gets the word shown_mode gave, not the raw one, so the fallback has already
    // happened here.
    EXPECT_EQ(session_mode(shown_mode(r.word)), r.runs) << r.word;
  }
}

}  // namespace
}  // namespace brevant
