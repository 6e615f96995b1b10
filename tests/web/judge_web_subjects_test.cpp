/*
 * Checks how judge_web_subjects turns a followed access log and a watched web folder into case
 * reports. Helpers build bursts of log lines worth known points, the Web fixture puts them into a
 * temporary log, and judge() returns the resulting JSON cases for comparison. Read offsets and
 * learned scripts stay in the fixture's state, so a second judge() continues where the first
 * stopped.
 */
#include <gtest/gtest.h>

#include "base/case_id.h"
#include "base/unicode.h"
#include "platform/platform.h"
#include "support/temp_folder.h"
#include "web/web.h"

namespace brevant {
namespace {

constexpr double kNow = 1765620000;
const std::string kSalt(64, 'a');

std::string line(const std::string& client, const std::string& method, const std::string& target,
                 int status) {
  return client + " - - [13/Dec/2025:10:00:00 +0000] \"" + method + " " + target + " HTTP/1.1\" " +
         std::to_string(status) + " 10 \"-\" \"agent\"\n";
}

std::string not_found_burst(const std::string& client) {  // web_fuzzing, 3
  std::string out;
  // The targets differ, /missing0 to /missing59, because the evidence text counts different
  // missing pages: 60 here.
  for (int i = 0; i < 60; ++i) out += line(client, "GET", "/missing" + std::to_string(i), 404);
  return out;
}

std::string sign_in_burst(const std::string& client) {  // web_login_burst, 3
  std::string out;
  for (int i = 0; i < 30; ++i) out += line(client, "POST", "/wp-login.php", 200);
  return out;
}

std::string traversals(const std::string& client) {  // web_injection_attempt, 3, not answered
  std::string out;
  for (int i = 0; i < 3; ++i) out += line(client, "GET", "/../../etc/passwd", 404);
  return out;
}

// A watch state whose web watch follows one log from its start.
struct Web {
  testing::TempFolder folder;
  // Members initialise in declaration order, so folder has to stand before this write.
  std::string log = folder.write("access.log", "");
  WatchState state = new_watch_context(nullptr, false, kSalt, 0, "c:\\windows\\");

  Web() {
    state.web.emplace();
    state.web->log_files = {log};
    // Without an entry the first pass would only note the file's size, and the lines written just
    // before it would go unread.
    state.web->offsets[log] = 0;
  }
  std::vector<Json> judge(const std::string& lines, double now = kNow) {
    // Old text plus new keeps the file growing, so the stored offset stays valid and only the
    // added lines are read. A file shorter than its offset would be read again from its start.
    folder.write("access.log", folder.read("access.log") + lines);
    return judge_web_subjects(state, now);
  }
};

// Keeps the order of the signals, so the comparisons also check that web signals come before
// inbound ones.
std::vector<std::string> signal_ids(const Json& finding) {
  std::vector<std::string> ids;
  for (const Json& s : finding["signals"]) ids.push_back(s["id"].get<std::string>());
  return ids;
}

TEST(JudgeWebSubjects, NothingWithoutAWebWatch) {
  WatchState state = new_watch_context(nullptr, false, kSalt, 0, "");
  EXPECT_TRUE(judge_web_subjects(state, kNow).empty());
}

// The rows bracket the line for a case: 3 points give none, 5 give SUSPECT. Policy shifts a
// signal's points before they are summed: 3 - 3 removes web_fuzzing and leaves a total of 3, 3 + 2
// reaches 5, and 3 + 9 stops at 9, not 12.
TEST(JudgeWebSubjects, ClientsByTheirPoints) {
  const std::string client = "203.0.113.77";
  const std::string tor_client = "203.0.113.78";
  const std::string advisory = "38.244.50.120";  // on the advisory's list
  struct Case {
    std::string name;
    std::string lines;
    PolicyTable policy;
    std::string level;  // "" when no case
    int64_t score;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"3 + 3",
       not_found_burst(client) + sign_in_burst(client),
       {},
       "SUSPECT",
       6,
       {"web_fuzzing", "web_login_burst"}},
      {"policy -3 drops one",
       not_found_burst(client) + sign_in_burst(client),
       {{"web_fuzzing", -3}},
       "",
       0,
       {}},
      {"policy +2",
       traversals(client),
       {{"web_injection_attempt", 2}},
       "SUSPECT",
       5,
       {"web_injection_attempt"}},
      {"policy +9 is capped",
       traversals(client),
       {{"web_injection_attempt", 9}},
       "SUSPECT",
       9,
       {"web_injection_attempt"}},
      {"a Tor exit needs a signal first",
       not_found_burst(tor_client),
       {{"web_fuzzing", -3}},
       "",
       0,
       {}},
      {"3 + 3 + Tor",
       not_found_burst(tor_client) + sign_in_burst(tor_client),
       {},
       "SUSPECT",
       8,
       {"web_fuzzing", "web_login_burst", "inbound_tor_exit"}},
      {"3 + 2 + 5",
       not_found_burst(advisory),
       {},
       "SUSPECT",
       10,
       {"web_fuzzing", "inbound_tor_exit", "inbound_advisory_indicator"}},
      {"advisory alone",
       line(advisory, "GET", "/", 200),
       {},
       "SUSPECT",
       5,
       {"inbound_advisory_indicator"}},
  };
  for (const Case& c : cases) {
    Web w;
    w.state.policy = c.policy;
    // The advisory address is a Tor exit too, so its burst scores 3 + 2 + 5 = 10. With one plain
    // request it scores just 5: Tor points need a web signal beside them, the advisory's do not.
    w.state.tor_exits = {tor_client, advisory};
    std::vector<Json> found = w.judge(c.lines);
    if (c.level.empty()) {
      EXPECT_TRUE(found.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.name;
    EXPECT_EQ(found[0]["level"], c.level) << c.name;
    EXPECT_EQ(found[0]["score"], c.score) << c.name;
    EXPECT_EQ(signal_ids(found[0]), c.ids) << c.name;
  }
}

TEST(JudgeWebSubjects, AClientCaseInFull) {
  Web w;
  std::vector<Json> found =
      w.judge(not_found_burst("203.0.113.77") + sign_in_burst("203.0.113.77") +
              line("::ffff:38.244.50.120", "GET", "/", 200));
  ASSERT_EQ(found.size(), 2u);
  const Json& mapped = found[1];  // reports come in order of first sight
  // Key and name keep the client as the log wrote it, while the remote below holds the plain IPv4
  // address from inside the mapped form.
  EXPECT_EQ(mapped["key"], make_case_id(kSalt, "web:::ffff:38.244.50.120"));
  EXPECT_EQ(mapped["name"], "Web client ::ffff:38.244.50.120");
  EXPECT_EQ(mapped["path"], "");
  EXPECT_EQ(mapped["remotes"],
            Json::parse(R"([{"address":"38.244.50.120","direction":"in","names":[],"port":0}])"));
  EXPECT_EQ(
      mapped["signals"],
      Json::parse(
          R"([{"category":"inbound","evidence":"The web server answered requests from ::ffff:38.244.50.120, listed in FBI FLASH-20261113-001. The address may have been reassigned since; review before acting.","id":"inbound_advisory_indicator","points":5}])"));
  EXPECT_EQ(found[0]["signals"][0]["evidence"],
            "This web client asked for 60 different pages that do not exist in one minute, the "
            "way a directory scanner works.");
  EXPECT_EQ(found[0]["categories"], Json::array({"web"}));
}

TEST(JudgeWebSubjects, AHostNameClientHasNoRemote) {
  Web w;
  std::vector<Json> found =
      w.judge(not_found_burst("evil<b>.example") + sign_in_burst("evil<b>.example"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["remotes"], Json::array());
  // The name shows spaces for the angle brackets, but the key is made from the raw client text.
  EXPECT_EQ(found[0]["name"], "Web client evil b .example");
  EXPECT_EQ(found[0]["key"], make_case_id(kSalt, "web:evil<b>.example"));
}

TEST(JudgeWebSubjects, NewScriptsInPathOrder) {
  Web w;
  w.state.web->web_roots = {w.folder.file("www")};
  w.folder.write("www/index.html", "");
  EXPECT_TRUE(w.judge("").empty());  // the first scan learns
  // Written in reverse path order, so the expected order cannot come from the order of creation.
  std::string b = w.folder.write("www/b.php", "");
  std::string a = w.folder.write("www/a/z.jsp", "");
  // A path in IIS's form and in capitals. On Linux it is one file of that name. On Windows it is
  // the folders it names: a name there cannot hold ':', and the folder Wine makes of "C:" sends
  // the test folder's removal down an endless chain of folders, a handle held for each, until the
  // whole Wine server runs out of them and programs started beside the test fail.
  const bool slash = platform::system().path_separator() == '/';
  std::string windows = w.folder.write(
      slash ? "www/C:\\inetpub\\wwwroot\\Up\\Shell.ASPX" : "www/Inetpub/wwwroot/Up/Shell.ASPX", "");
  // Folders are scanned again no sooner than 60 s after the last scan. Three new scripts are also
  // the most one scan reports; a fourth would have them all learned in silence.
  std::vector<Json> found = w.judge("", kNow + 60);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0]["path"], windows);  // capitals sort before "a" and "b"
  EXPECT_EQ(found[1]["path"], a);
  EXPECT_EQ(found[2]["path"], b);
  EXPECT_EQ(found[0]["name"], "Shell.ASPX");
  // The key uses the lower-cased path, so a change of capitals alone gives the same key; the name
  // keeps its capitals.
  EXPECT_EQ(found[0]["key"], make_case_id(kSalt, "webfile:" + to_lower(windows)));
  EXPECT_EQ(found[1]["name"], "z.jsp");
  EXPECT_EQ(found[2]["level"], "SUSPECT");
  EXPECT_EQ(found[2]["score"], 5);
  EXPECT_EQ(found[2]["signals"][0]["evidence"],
            "A new server-side script appeared in a web folder after Kestrane started, with no "
            "release around it.");
}

}  // namespace
}  // namespace brevant
