/*
 * Feeds made-up requests into a web watch and checks which clients are reported, with what
 * wording, and which clients and window entries are still held afterwards. A request enters
 * through note_request, which files it under its client; judge_clients then ages the windows,
 * drops idle clients and returns the reports, and one test takes the longer way through web_pass
 * and a log file. Time is an argument, so a test can land exactly on a limit without waiting. A
 * watch carries its clients and their numbering from call to call, so tests and table rows start
 * from a fresh one. Where a ClientPass is used, it is built from the text_hash of the same watch
 * it is passed with.
 */
#include "web/client_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "support/colliding_paths.h"
#include "support/temp_folder.h"
#include "web/web.h"

namespace brevant {
namespace {

// The base of the times in these tests, equal to the moment written in the log lines of the flood
// test. It is a whole number of seconds, so sums such as kNow + 60 are exact and the limits can be
// tested to the second.
constexpr double kNow = 1765620000;
// Rows that expect no report need an address that is not reported by itself, unlike the ones in
// AnAdvisoryClientIsReportedWithoutFindings.
const std::string kClient = "203.0.113.50";

// A request without its client and time, which the code sending it supplies.
struct Hit {
  std::string method;
  std::string target;
  uint16_t status;
};

// The reports after the requests, all from one client at kNow.
std::vector<WebReport> judged(const std::vector<Hit>& hits, std::string client = kClient) {
  // A new watch for each call keeps one row's requests from counting towards the next row's
  // thresholds.
  WebWatchState web;
  for (const Hit& hit : hits) note_request(web, {client, hit.method, hit.target, hit.status}, kNow);
  return judge_clients(web, kNow);
}

// Both ends are included: 1 to 59 with "/nope{}" gives 59 different paths, /nope1 to /nope59. Only
// the first "{}" is replaced, and a format without one makes replace throw, because find then
// returns npos.
std::vector<Hit> numbered(int from, int to, std::string_view format, std::string method,
                          uint16_t status) {
  std::vector<Hit> hits;
  for (int i = from; i <= to; ++i) {
    std::string target(format);
    target.replace(target.find("{}"), 2, std::to_string(i));
    hits.push_back({method, target, status});
  }
  return hits;
}

// n must not be negative: the cast would turn it into a huge size.
std::vector<Hit> repeated(int n, Hit hit) {
  return std::vector<Hit>(static_cast<std::size_t>(n), hit);
}

// The first list is taken by value, so the caller's list is left alone while the second is
// appended to the copy.
std::vector<Hit> joined(std::vector<Hit> a, const std::vector<Hit>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Rows come in pairs around a limit where there is one: 59 and 60 missing paths, 29 and 30
// sign-ins, 19 and 20 failing writes. The whole list of findings is compared, so their order and
// exact wording count too.
TEST(ClientWindows, FindingsAtTheirThresholds) {
  struct Case {
    std::string name;
    std::vector<Hit> hits;
    std::vector<WebFinding> findings;  // empty: no report at all
  };
  // Shared by two rows to show that 60 missing pages and a mix of 30 refused and 30 missing ones
  // give the very same finding.
  const WebFinding fuzzing60{
      "web_fuzzing", 3,
      "asked for 60 different pages that do not exist in one minute, the way a directory "
      "scanner works"};
  // The statuses decide what counts as answered. Of the three traversals, 404 and 403 do not count
  // and 200 does, giving "1 of those requests"; in the four-label row it is the 500 that counts.
  // Two traversals give nothing even when both are answered, because the attempts have not reached
  // three. The four-label row still counts 4 requests though it names three shapes, leaving out
  // the template one. The failing writes add up over methods and statuses: 10 POST, 5 PUT and 5
  // PATCH make 20.
  const Case cases[] = {
      {"59 paths not found", numbered(1, 59, "/nope{}", "GET", 404), {}},
      {"60 paths not found", numbered(1, 60, "/nope{}", "GET", 404), {fuzzing60}},
      {"one path a hundred times", repeated(100, {"GET", "/same", 404}), {}},
      {"403 counts like 404",
       joined(numbered(1, 30, "/a{}", "GET", 403), numbered(1, 30, "/b{}", "GET", 404)),
       {fuzzing60}},
      {"401 and 410 do not count",
       joined(numbered(1, 30, "/a{}", "GET", 401), numbered(1, 30, "/b{}", "GET", 410)),
       {}},
      {"three traversals, one answered",
       {{"GET", "/../../etc", 404}, {"GET", "/x/../../y", 403}, {"GET", "/%2e%2e/%2e%2e/z", 200}},
       {{"web_injection_attempt", 3, "sent 3 requests shaped like path traversal"},
        {"web_injection_answered", 2,
         "got a normal or error answer to 1 of those requests, so the application processed "
         "them"}}},
      {"two traversals, both answered", repeated(2, {"GET", "/../../etc", 200}), {}},
      {"labels ordered, three at most",
       {{"GET", "/t?q={{7*7}}", 404},
        {"GET", "/../../x", 404},
        {"GET", "/c?x=;cat /etc/hosts", 404},
        {"GET", "/s?id=1 UNION ALL SELECT 1", 500}},
       {{"web_injection_attempt", 3,
         "sent 4 requests shaped like SQL injection and command injection and path traversal"},
        {"web_injection_answered", 2,
         "got a normal or error answer to 1 of those requests, so the application processed "
         "them"}}},
      {"forty records answered",
       numbered(1, 40, "/item/{}", "GET", 200),
       {{"web_enumeration", 3,
         "walked through 40 record numbers on one address pattern in one minute"}}},
      {"forty records not found", numbered(1, 40, "/item/{}", "GET", 404), {}},
      {"thirty sign-in POSTs",
       repeated(30, {"POST", "/wp-login.php", 200}),
       {{"web_login_burst", 3, "made 30 sign-in attempts in one minute"}}},
      {"twenty-nine sign-in POSTs", repeated(29, {"POST", "/wp-login.php", 200}), {}},
      {"GETs of the sign-in page", repeated(30, {"GET", "/wp-login.php", 200}), {}},
      {"POSTs to /loginpage", repeated(30, {"POST", "/loginpage", 200}), {}},
      {"the path is tested, not the query",
       repeated(30, {"POST", "/login?next=/admin", 302}),
       {{"web_login_burst", 3, "made 30 sign-in attempts in one minute"}}},
      {"a shell call answered",
       {{"GET", "/shell.php?cmd=whoami", 200}},
       {{"web_shell_request", 3,
         "called a server-side script with a command parameter 1 time(s) and was answered"}}},
      {"a shell call in capitals",
       {{"GET", "/Shell.PHP?CMD=id", 200}},
       {{"web_shell_request", 3,
         "called a server-side script with a command parameter 1 time(s) and was answered"}}},
      {"a shell call not found", {{"GET", "/shell.php?cmd=whoami", 404}}, {}},
      {"twenty failing writes",
       joined(repeated(10, {"POST", "/api", 500}),
              joined(repeated(5, {"PUT", "/api", 503}), repeated(5, {"PATCH", "/api", 599}))),
       {{"web_error_burst", 2,
         "made the application fail 20 times in one minute with requests that carry a body"}}},
      {"nineteen failing writes", repeated(19, {"POST", "/api", 500}), {}},
      {"failing GETs", repeated(20, {"GET", "/api", 500}), {}},
  };
  for (const Case& c : cases) {
    std::vector<WebReport> reports = judged(c.hits);
    // An empty list stands for no report, so this table cannot express a report that has no
    // findings.
    if (c.findings.empty()) {
      EXPECT_TRUE(reports.empty()) << c.name;
    } else {
      // The size must be asserted before reports[0] is read. A failure here ends the whole test,
      // so later rows are not tried.
      ASSERT_EQ(reports.size(), 1u) << c.name;
      EXPECT_EQ(reports[0].address, kClient);
      EXPECT_EQ(reports[0].findings, c.findings) << c.name;
    }
  }
}

TEST(ClientWindows, ThirteenDigitsGiveTheLastDigitAsNumber) {
  // /x/ + twelve digits + one more: pattern /x/##, record number the thirteenth digit.
  std::vector<Hit> hits;
  // The sum keeps twelve digits for each i, and the appended 7 is the thirteenth: i = 3 gives
  // /x/1000000000037. The forty paths differ, yet they bring only one record number.
  for (int i = 0; i < 40; ++i) {
    hits.push_back({"GET", "/x/" + std::to_string(100000000000 + i) + "7", 200});
  }
  EXPECT_TRUE(judged(hits).empty());  // the same record number "7" forty times
  hits.clear();
  // The first number stays 1 while the last runs from 0 to 39, so reaching forty depends on the
  // last number in the path being the one recorded.
  for (int i = 0; i < 40; ++i) hits.push_back({"GET", "/a/1/b/" + std::to_string(i), 200});
  ASSERT_EQ(judged(hits).size(), 1u);  // /a/#/b/#, forty numbers
}

TEST(ClientWindows, AnAdvisoryClientIsReportedWithoutFindings) {
  // The second form is the same IPv4 address mapped into IPv6. It has to be recognised too, and
  // the report must keep the address as the request gave it.
  for (std::string address : {"38.244.50.120", "::ffff:38.244.50.120"}) {
    std::vector<WebReport> reports = judged({{"GET", "/", 200}}, address);
    ASSERT_EQ(reports.size(), 1u) << address;
    EXPECT_EQ(reports[0], (WebReport{address, {}}));
  }
  // The neighbouring address, one higher in its last part, gets no report, so the match does not
  // spread to the addresses around it.
  EXPECT_TRUE(judged({{"GET", "/", 200}}, "38.244.50.121").empty());
}

TEST(ClientWindows, WindowsAndIdleClientsExpire) {
  WebWatchState web;
  // Sixty paths are exactly the threshold, so losing a single one at the 60-second edge would
  // already remove the report.
  for (int i = 0; i < 60; ++i) {
    note_request(web, {"a", "GET", "/p" + std::to_string(i), 404}, kNow);
  }
  // This client never has a finding; it is here to be counted when idle clients are dropped.
  note_request(web, {"b", "GET", "/", 200}, kNow);
  EXPECT_EQ(judge_clients(web, kNow + 60).size(), 1u);  // exactly 60 s old: still counted
  EXPECT_EQ(judge_clients(web, kNow + 61).size(), 0u);
  // Judging emptied the window but kept the client, whose own limit is the longer one of 900
  // seconds. The at() call would throw if the client were gone.
  EXPECT_TRUE(web.clients.at("a").not_found_paths.empty());
  // Called for its effect on the table of clients; the reports are of no interest here.
  judge_clients(web, kNow + 900);
  EXPECT_EQ(web.clients.size(), 2u);  // idle exactly 900 s: kept
  judge_clients(web, kNow + 901);
  EXPECT_TRUE(web.clients.empty());
  // The first two clients took numbers 1 and 2. A number is not handed out again after its client
  // is dropped, even to the same address.
  note_request(web, {"a", "GET", "/", 200}, kNow + 902);
  EXPECT_EQ(web.clients.at("a").number, 3u);  // back with a new, higher number
}

TEST(ClientWindows, TheClientSeenLongestAgoMakesRoom) {
  WebWatchState web;
  // Fills the table to its limit of 4000. Even clients are seen at kNow and odd ones a second
  // later, so c0 and c2 tie for the oldest time while c1 is newer despite its low number.
  for (int i = 0; i < 4000; ++i) {
    note_request(web, {"c" + std::to_string(i), "GET", "/", 200}, kNow + (i % 2));
  }
  // Two clients at the oldest time: the lower number goes first.
  note_request(web, {"new", "GET", "/", 200}, kNow + 5);
  EXPECT_EQ(web.clients.size(), 4000u);
  EXPECT_FALSE(web.clients.contains("c0"));
  EXPECT_TRUE(web.clients.contains("c2"));
  // Numbers count the clients ever added, not the ones held: the table has 4000 entries but the
  // newcomer is the 4001st.
  EXPECT_EQ(web.clients.at("new").number, 4001u);
}

// Many evictions in one pass, with returning clients among the new ones, follow the order a
// walk over all clients would give.
TEST(ClientWindows, EvictionsInOnePassFollowTheOrderOfLastSight) {
  // A fixed seed makes a failing run repeatable.
  std::mt19937 random(7);
  auto below = [&](uint32_t n) {
    return std::uniform_int_distribution<uint32_t>(0, n - 1)(random);
  };
  WebWatchState web;
  // Pairs compare by their first part and then by their second, so the smallest value is the
  // client seen longest ago and, among equals, the one with the lowest number. That is the
  // eviction order under test.
  std::map<std::string, std::pair<double, uint64_t>> model;  // address -> (last seen, number)
  uint64_t numbers = 0;
  for (int round = 0; round < 4; ++round) {
    // The time stands still within a round, so many clients tie on last sight and the number has
    // to decide between them.
    double now = kNow + round * 10;
    ClientPass pass(web.text_hash);
    // About a third of the names are drawn from n0 to n8999 and may return. The rest are new:
    // round 0 uses names from n9000, round 1 from n12000, so the two ranges never meet.
    for (int i = 0; i < 3000; ++i) {
      std::string client = below(3) == 0 ? "n" + std::to_string(below(9000))
                                         : "n" + std::to_string(9000 + round * 3000 + i);
      note_request(web, RequestView{client, "GET", "/", 200}, now, pass);
      // The model makes room before it adds, and only for a client it does not hold. A client that
      // was evicted and comes back therefore gets a new number, while one still held keeps its old
      // number and only has its time renewed.
      if (!model.contains(client)) {
        if (model.size() >= 4000) {
          model.erase(
              std::min_element(model.begin(), model.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; }));
        }
        model[client].second = ++numbers;
      }
      model[client].first = now;
    }
  }
  // Equal sizes, together with each held client being found in the model, mean that both hold the
  // same set of clients.
  ASSERT_EQ(web.clients.size(), model.size());
  for (const auto& [address, client] : web.clients) {
    ASSERT_TRUE(model.contains(address)) << address;
    EXPECT_EQ(model[address], std::make_pair(client.last_seen, client.number)) << address;
  }
}

// The entries a lookup of each path held walks past in its bucket, added up: the work of the
// window's lookups, whatever the machine's speed.
std::size_t lookup_steps(const TextTimes& window) {
  const TextTimes::Map& map = window.times();
  std::size_t steps = 0;
  // A bucket is counted once for each entry in it, so the sum grows with the square of crowding:
  // three paths in separate buckets cost 3, three in one bucket cost 9, and 3000 in one bucket
  // would cost 9,000,000.
  for (const auto& [path, entry] : map) steps += map.bucket_size(map.bucket(path));
  return steps;
}

// Paths made to share one value of a fixed unkeyed hash cost a client's 404 window no more
// lookup work than random paths: the maps' hash is keyed, so no one can choose collisions.
TEST(ClientWindows, PathsMadeToCollideCostWhatRandomPathsCost) {
  const auto colliding = testing::colliding_paths(3000);
  const auto random = testing::random_paths(3000);
  // Checks the premise first. If the chosen paths did not share one unkeyed hash value, the
  // comparison below would pass without showing anything.
  for (const auto& chosen : colliding) {
    ASSERT_EQ(testing::unkeyed_text_hash(chosen.path),
              testing::unkeyed_text_hash(colliding[0].path));
  }
  auto steps_for = [](const std::vector<testing::ChosenPath>& paths) {
    WebWatchState web;
    ClientPass pass(web.text_hash);
    for (const auto& chosen : paths) {
      // The target is what gets requested and the path is what the window is expected to store,
      // which the lookup of the last path below confirms.
      note_request(web, RequestView{kClient, "GET", chosen.target, 404}, kNow, pass);
    }
    const TextTimes& window = web.clients.at(kClient).not_found_paths;
    // 3000 is below the window's limit of 4096, so no path may have been dropped; both
    // measurements then cover the same number of entries.
    EXPECT_EQ(window.size(), paths.size());
    EXPECT_TRUE(window.times().contains(paths.back().path));
    return lookup_steps(window);
  };
  std::size_t chosen = steps_for(colliding);
  std::size_t plain = steps_for(random);
  // The factor of two leaves room for the ordinary spread between two sets of paths, while paths
  // crowded into one bucket would exceed it by far.
  EXPECT_LE(chosen, 2 * plain) << "random paths: " << plain;
}

TEST(ClientWindows, TwoWebWatchesHashTheSameTextApart) {
  WebWatchState one, other;
  int same = 0;
  for (const auto& chosen : testing::random_paths(64)) {
    // Adds 1 for each text on which the two watches agree; a single agreement fails the test.
    same += one.text_hash(chosen.path) == other.text_hash(chosen.path);
  }
  EXPECT_EQ(same, 0);
}

// The times of the entries of one of a client's windows, in no particular order.
using WindowTimes = std::function<std::vector<double>(const WebClientState&)>;

// Takes a pointer to the member, so windows kept in different container types can be read by the
// same code as long as their elements convert to double. The pointer is captured by value, since
// the returned function is called long after this one has ended.
template <class List>
WindowTimes list_times(List WebClientState::*window) {
  return [window](const WebClientState& client) {
    return std::vector<double>((client.*window).begin(), (client.*window).end());
  };
}

// Each window of a client holds at most 4,096 entries and gives up the oldest for a new one;
// every finding still fires, naming the entries held.
TEST(ClientWindows, AFullWindowDropsItsOldestAndTheFindingsStillFire) {
  struct Case {
    std::string name;
    std::function<Hit(int)> hit;  // the i-th request, asked at kNow + i / 1000
    WindowTimes times;
    std::string text;
  };
  auto not_found_times = [](const WebClientState& client) {
    std::vector<double> out;
    for (const auto& [path, entry] : client.not_found_paths.times()) out.push_back(entry.time);
    return out;
  };
  // Adds up the numbers under all the client's patterns, because an entry sits two levels down,
  // under its pattern and then its number.
  auto number_times = [](const WebClientState& client) {
    std::vector<double> out;
    for (const auto& [pattern, numbers] : client.number_patterns.patterns()) {
      for (const auto& [number, entry] : numbers) out.push_back(entry.time);
    }
    return out;
  };
  auto shaped_times = [](const WebClientState& client) {
    std::vector<double> out;
    for (const ShapedRequest& r : client.shaped_requests) out.push_back(r.time);
    return out;
  };
  // Paths and record numbers must differ from one request to the next, since a repeated one would
  // not add an entry. The other windows record each request, so there the same hit can be sent
  // again and again.
  const Case cases[] = {
      {"paths not found",
       [](int i) {
         return Hit{"GET", "/nope" + std::to_string(i), 404};
       },
       not_found_times,
       "asked for 4096 different pages that do not exist in one minute, the way a directory "
       "scanner works"},
      {"record numbers",
       [](int i) {
         return Hit{"GET", "/item/" + std::to_string(i), 200};
       },
       number_times, "walked through 4096 record numbers on one address pattern in one minute"},
      {"shaped requests",
       [](int) {
         return Hit{"GET", "/?q=1 UNION SELECT 2", 404};
       },
       shaped_times, "sent 4096 requests shaped like SQL injection"},
      {"sign-in attempts",
       [](int) {
         return Hit{"POST", "/wp-login.php", 200};
       },
       list_times(&WebClientState::sign_in_times), "made 4096 sign-in attempts in one minute"},
      {"failing writes",
       [](int) {
         return Hit{"PUT", "/api", 500};
       },
       list_times(&WebClientState::failure_times),
       "made the application fail 4096 times in one minute with requests that carry a body"},
      {"shell calls",
       [](int) {
         return Hit{"GET", "/shell.php?cmd=id", 200};
       },
       list_times(&WebClientState::shell_times),
       "called a server-side script with a command parameter 4096 time(s) and was answered"},
  };
  for (const Case& c : cases) {
    WebWatchState web;
    ClientPass pass(web.text_hash);
    // The loop includes 4096 and so sends 4097 requests, one more than a window holds. The last
    // comes at kNow + 4.096, so at kNow + 5 nothing has aged out and only the size limit can have
    // removed an entry.
    for (int i = 0; i <= 4096; ++i) {
      Hit hit = c.hit(i);
      note_request(web, RequestView{kClient, hit.method, hit.target, hit.status}, kNow + i / 1000.0,
                   pass);
    }
    std::vector<double> times = c.times(web.clients.at(kClient));
    ASSERT_EQ(times.size(), 4096u) << c.name;
    // The oldest time left must be that of request 1, which shows that request 0 was dropped.
    // Exact comparison works because the time is computed by the same expression as in the loop.
    EXPECT_EQ(*std::min_element(times.begin(), times.end()), kNow + 1 / 1000.0) << c.name;
    std::vector<WebReport> reports = judge_clients(web, kNow + 5);
    ASSERT_EQ(reports.size(), 1u) << c.name;
    std::vector<std::string> texts;
    for (const WebFinding& finding : reports[0].findings) texts.push_back(finding.text);
    // The text is searched for among the findings, so a case still passes if its requests set off
    // another finding as well.
    EXPECT_NE(std::find(texts.begin(), texts.end(), c.text), texts.end()) << c.name;
  }
}

// A path asked for again counts as new: the window gives up the path set longest ago instead.
TEST(ClientWindows, APathAskedForAgainIsKeptOverOlderOnes) {
  WebWatchState web;
  ClientPass pass(web.text_hash);
  auto not_found = [&](const std::string& path, double now) {
    note_request(web, RequestView{kClient, "GET", path, 404}, now, pass);
  };
  // All 4096 share one time, so the order in which they were set has to decide which is oldest.
  for (int i = 0; i < 4096; ++i) not_found("/p" + std::to_string(i), kNow);
  // Renewing /p0 adds no second entry but makes /p1 the oldest, so /p1 is what the next new path
  // pushes out.
  not_found("/p0", kNow + 1);
  not_found("/new", kNow + 1);
  const TextTimes& window = web.clients.at(kClient).not_found_paths;
  EXPECT_EQ(window.size(), 4096u);
  EXPECT_TRUE(window.times().contains("/p0"));
  EXPECT_FALSE(window.times().contains("/p1"));
  EXPECT_TRUE(window.times().contains("/new"));
}

// An attacker's lines, then a flood of requests from fresh addresses of one IPv6 /64, enough to
// fill the table of clients: the flood's clients hold nothing a finding counts and go first, in
// the same pass as the attack or in a later one.
TEST(ClientWindows, AFloodOfFreshAddressesDoesNotPushOutAnAttacker) {
  const std::string attacker = "203.0.113.9";
  // Builds a line in the common access log format. The time written in it is the same for each
  // line; the passes get their own time as an argument.
  auto line = [](const std::string& client, const std::string& target, int status) {
    return client + " - - [13/Dec/2025:10:00:00 +0000] \"GET " + target + " HTTP/1.1\" " +
           std::to_string(status) + " 10\n";
  };
  std::string attack = line(attacker, "/item.php?id=1%20UNION%20SELECT%20password", 500);
  // Exactly enough missing pages for the finding, so losing even one of them would leave no
  // report.
  for (int i = 0; i < 60; ++i) attack += line(attacker, "/missing" + std::to_string(i), 404);
  std::string flood;
  // 4001 new clients and the one from the first lines make 4002 for a table of 4000, so two must
  // go. By age alone the first would be that earlier client.
  for (int i = 0; i < 4001; ++i) {
    char address[40];
    std::snprintf(address, sizeof address, "2001:db8:1:2::%x", i + 1);
    flood += line(address, "/", 200);
  }
  for (bool same_pass : {true, false}) {
    testing::TempFolder folder;
    std::string log = folder.write("access.log", "");
    WebWatchState web;
    web.log_files = {log};
    // Starts at the beginning of the file, so lines already there at the first pass are read.
    web.offsets[log] = 0;
    double now = kNow;
    if (!same_pass) {
      folder.write("access.log", attack);
      web_pass(web, now);
      // Five seconds make the earlier client clearly the older one, yet its entries stay well
      // within their minute.
      now += 5;
    }
    // The text begins with the same lines as before, so a position reached by an earlier pass
    // still falls at the start of the flood.
    folder.write("access.log", attack + flood);
    std::vector<WebReport> reports = web_pass(web, now).reports;
    ASSERT_EQ(reports.size(), 1u) << same_pass;
    EXPECT_EQ(reports[0].address, attacker);
    ASSERT_FALSE(reports[0].findings.empty());
    EXPECT_EQ(reports[0].findings[0].kind, "web_fuzzing");
    EXPECT_EQ(web.clients.size(), 4000u);
  }
}

// Among clients that all hold something a finding counts, the one seen longest ago still goes
// first.
TEST(ClientWindows, AmongClientsThatHoldSomethingTheOldestGoes) {
  WebWatchState web;
  ClientPass filling(web.text_hash);
  // c0 has the lowest number but is seen a second later than the others, which makes c1 the
  // oldest. This separates order by time from order by number.
  for (int i = 0; i < 4000; ++i) {
    note_request(web, RequestView{"c" + std::to_string(i), "GET", "/missing", 404},
                 kNow + (i == 0 ? 1 : 0), filling);
  }
  // A second pass object has to find the right order among clients that an earlier pass put in the
  // table.
  ClientPass pass(web.text_hash);
  note_request(web, RequestView{"new", "GET", "/missing", 404}, kNow + 5, pass);
  EXPECT_TRUE(web.clients.contains("c0"));
  EXPECT_FALSE(web.clients.contains("c1"));
  note_request(web, RequestView{"quiet", "GET", "/", 200}, kNow + 5, pass);  // c2 goes
  // The client pushed out is the one added just before, although it was seen last: holding nothing
  // that counts outweighs being recent. Without that rule c3 would go here, which the last check
  // excludes.
  note_request(web, RequestView{"next", "GET", "/", 200}, kNow + 5, pass);
  EXPECT_FALSE(web.clients.contains("quiet"));  // the only client holding nothing
  EXPECT_FALSE(web.clients.contains("c2"));
  EXPECT_TRUE(web.clients.contains("c3"));
}

}  // namespace
}  // namespace brevant
