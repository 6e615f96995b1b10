/*
 * Runs the score command as a user would, with a JSON description on standard input, and checks
 * the exit status and both output streams. Two tables drive it: descriptions that are judged, each
 * with the exact line expected, and inputs that are refused, each with the start of its error
 * message. The rows are independent of each other, as each starts the program anew, and a label or
 * the input itself names the row that failed. The expected lines are compared as text, so a change
 * to a member's order, a point value or a word of evidence shows up here.
 */
#include <gtest/gtest.h>

#include "support/run_cli.h"

namespace brevant {
namespace {

using testing::run_cli;

// The answer when no signal fires. Its members stand in alphabetical order, as in the other
// expected lines, because the comparison is of text and not of parsed JSON.
const std::string kClear =
    R"({"categories":[],"contain":"","level":"CLEAR","score":0,"signals":[]})";

// The score is the sum of the signals' points, but the level does not follow from it alone: 9
// points from one category stay SUSPECT in the row with huge policy values, while 9 points over
// three categories are HOSTILE. Nor does `contain` follow from the level: the encoded web shell
// command has a reason at SUSPECT with 3 + 3 = 6 points, and the Defender row has none at HOSTILE
// with 6 + 5 + 3 = 14.
TEST(ScoreCommand, JudgesTheDescriptionOnStandardInput) {
  struct Case {
    std::string label;
    std::string input;
    // Without the final newline, which the check adds.
    std::string line;
  };
  const Case cases[] = {
      {"empty object", "{}", kClear},
      {"null", "null", kClear},
      {"an array is no description, blanks around it", " \t[1, 2]\r\n ", kClear},
      {"arguments and unknown members are ignored", R"({"view": {}, "other": 1})", kClear},

      {"web shell with an encoded command",
       R"({"view": {"name": "powershell.exe", "parent_name": "w3wp.exe", "system": "windows",
                    "cmdline": "powershell -w hidden -enc SQBFAFgAIAAoAE4AZQB3AC0ATwBiAGoA"}})",
       R"({"categories":["lineage"],"contain":"a web server started a shell with a download-and-run or reverse-shell command","level":"SUSPECT","score":6,"signals":[)"
       R"({"category":"lineage","evidence":"A shell was started by the web server process w3wp.exe, the pattern a web shell leaves.","id":"shell_from_web_server","points":3},)"
       R"({"category":"lineage","evidence":"Command line shows: encoded PowerShell command, hidden window.","id":"risky_command_line","points":3}]})"},

      {"policy: integers only, no other check",
       R"({"view": {"name": "x", "path": "/tmp/x", "file_age": 30},
           "policy": {"fresh_file": 2, "user_writable_path": 1.5, "unsigned_program": "2", "Odd Key!": 1}})",
       R"({"categories":["identity"],"contain":"","level":"SUSPECT","score":5,"signals":[)"
       R"({"category":"identity","evidence":"Runs from a folder any program can write to.","id":"user_writable_path","points":1},)"
       R"({"category":"identity","evidence":"The program file appeared on this device 1 minute(s) before it ran.","id":"fresh_file","points":4}]})"},

      {"huge policy values saturate",
       R"({"view": {"name": "x", "path": "/tmp/x", "file_age": 60},
           "policy": {"user_writable_path": 9223372036854775807, "fresh_file": -9223372036854775808}})",
       R"({"categories":["identity"],"contain":"","level":"SUSPECT","score":9,"signals":[)"
       R"({"category":"identity","evidence":"Runs from a folder any program can write to.","id":"user_writable_path","points":9}]})"},

      {"a file age far below zero",
       R"({"view": {"name": "x", "path": "/tmp/x", "file_age": -1e300}})",
       R"({"categories":["identity"],"contain":"","level":"WATCH","score":3,"signals":[)"
       R"({"category":"identity","evidence":"Runs from a folder any program can write to.","id":"user_writable_path","points":1},)"
       R"({"category":"identity","evidence":"The program file appeared on this device 1 minute(s) before it ran.","id":"fresh_file","points":2}]})"},

      {"the time comes from now",
       R"({"now": 1000.5, "view": {"name": "a", "contacts": [["8.8.8.8", 443, [700, 760, 820, 880, 940]]]}})",
       R"({"categories":["pattern"],"contain":"","level":"WATCH","score":3,"signals":[)"
       R"({"category":"pattern","evidence":"5 new connections to 8.8.8.8:443 about every 60 seconds.","id":"beaconing","points":3}]})"},

      {"a now that is no number counts as 0",
       R"({"now": "-5000", "view": {"name": "a", "contacts": [["8.8.8.8", 443, [-2100, -2040, -1980, -1920, -1860]]]}})",
       kClear},

      {"the default Windows folder",
       R"({"view": {"name": "svchost.exe", "path": "D:\\Win\\svchost.exe", "system": "windows"}})",
       R"({"categories":["identity"],"contain":"","level":"WATCH","score":3,"signals":[)"
       R"({"category":"identity","evidence":"Named like a Windows system program but runs outside the Windows folder.","id":"system_name_elsewhere","points":3}]})"},

      {"another Windows folder",
       R"({"system_root": "d:\\win\\", "view": {"name": "svchost.exe", "path": "D:\\Win\\svchost.exe", "system": "windows"}})",
       R"({"categories":[],"contain":"","level":"CLEAR","score":-3,"signals":[)"
       R"({"category":"trust","evidence":"Installed under a system or program folder.","id":"installed_program","points":-3}]})"},

      {"shape pairs, junk elements included",
       R"({"view": {"name": "cmd.exe", "parent_name": "w3wp.exe", "system": "windows", "cmdline": "cmd /c whoami"},
           "shapes": ["junk", ["discovery_command", "shell_from_web_server"]]})",
       R"({"categories":["behaviour","learned","lineage"],"contain":"a web server started a shell that is exploring the machine","level":"HOSTILE","score":7,"signals":[)"
       R"({"category":"lineage","evidence":"A shell was started by the web server process w3wp.exe, the pattern a web shell leaves.","id":"shell_from_web_server","points":3},)"
       R"({"category":"behaviour","evidence":"It ran a who-am-I or what-is-this-machine command, the first thing an intruder checks.","id":"discovery_command","points":2},)"
       R"({"category":"learned","evidence":"Matches a combination your confirmed attacks share: discovery command with shell from web server.","id":"learned_attack_shape","points":2}]})"},

      {"hostile by score alone",
       R"({"now": 240, "view": {"name": "x", "path": "/tmp/x", "signature": ["unsigned"],
                                "remotes": [["8.8.8.8", 4444, []]], "contacts": [["8.8.8.8", 4444, [0, 60, 120, 180, 240]]]}})",
       R"({"categories":["destinations","identity","pattern"],"contain":"it reached the hostile level on destinations, identity, pattern","level":"HOSTILE","score":9,"signals":[)"
       R"({"category":"identity","evidence":"The program file has no valid publisher signature.","id":"unsigned_program","points":2},)"
       R"({"category":"identity","evidence":"Runs from a temporary folder and talks to the internet.","id":"runs_from_temp","points":3},)"
       R"({"category":"destinations","evidence":"Connects out on unusual port(s): 4444.","id":"unusual_port","points":1},)"
       R"({"category":"pattern","evidence":"5 new connections to 8.8.8.8:4444 about every 60 seconds.","id":"beaconing","points":3}]})"},

      {"Defender's detection is never contained",
       R"({"view": {"name": "x.exe", "cmdline": "mimikatz", "system": "windows",
                    "detections": [{"has_name": true, "name": "HackTool:Win32/Mimikatz", "active": true}]}})",
       R"({"categories":["antivirus","behaviour","directory"],"contain":"","level":"HOSTILE","score":14,"signals":[)"
       R"({"category":"directory","evidence":"Command line shows a credential dumping tool.","id":"credential_theft_tool","points":6},)"
       R"({"category":"antivirus","evidence":"Windows Defender detected HackTool:Win32/Mimikatz.","id":"antivirus_detection","points":5},)"
       R"({"category":"behaviour","evidence":"Windows Defender reports the threat ran or is still active on this device.","id":"threat_executed","points":3}]})"},
  };
  for (const Case& c : cases) {
    // The two extra words show that the command reads its description from standard input and
    // ignores further arguments.
    auto run = run_cli({"score", "ignored", "arguments"}, {.input = c.input});
    EXPECT_EQ(run.status, 0) << c.label << "\n" << run.err;
    EXPECT_EQ(run.out, c.line + "\n") << c.label;
    // Even a description with junk in it is judged without a warning.
    EXPECT_EQ(run.err, "") << c.label;
  }
}

// A caller that reads standard output must never take a failure for a verdict, so it stays empty
// and the status is 1. Valid JSON of the wrong kind is not an error: null and an array are judged
// CLEAR in the test above, whereas empty input is refused here.
TEST(ScoreCommand, BadInputIsAnErrorWithNothingOnStandardOutput) {
  struct Case {
    std::string input;
    std::string err_start;
  };
  // The message tells two failures apart. Input that is not valid UTF-8 is reported as bad
  // standard input: the byte ff cannot occur in UTF-8, and c3 needs a byte after it. The lone c3
  // is no JSON either, yet gets this message, so the encoding is judged before the JSON. The other
  // rows are readable text that does not parse: cut short, followed by more text, empty, or
  // holding 1e400, which is too large for a double.
  const Case cases[] = {
      {"[1", "brevant: a JSON object: "},
      {"{} {}", "brevant: a JSON object: "},
      {"{}x", "brevant: a JSON object: "},
      {"", "brevant: a JSON object: "},
      {"{\"view\": 1e400}", "brevant: a JSON object: "},
      {"{\"a\": \"\xff\"}", "brevant: standard input: "},
      {"\xc3", "brevant: standard input: "},
  };
  for (const Case& c : cases) {
    auto run = run_cli({"score"}, {.input = c.input});
    EXPECT_EQ(run.status, 1) << c.input;
    EXPECT_EQ(run.out, "") << c.input;
    EXPECT_TRUE(run.err.starts_with(c.err_start)) << c.input << "\n" << run.err;
    EXPECT_TRUE(run.err.ends_with("\n")) << c.input;
    // The 1 stands for the closing newline. The JSON prefix has 24 characters, so such a message
    // needs at least 26, which leaves one or more for the description; its wording is left open.
    EXPECT_GT(run.err.size(), c.err_start.size() + 1) << "a description follows: " << run.err;
  }
}

}  // namespace
}  // namespace brevant
