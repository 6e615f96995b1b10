// The web watch joined to the watch engine: the session finds logs and web roots through it, and
// the cycle runs its pass at most every 5 seconds and hands on its cases.
#include <gtest/gtest.h>

#include "base/case_id.h"
#include "fakes/fake_platform.h"
#include "platform/platform.h"
#include "support/temp_folder.h"
#include "watch/neighbours.h"
#include "watch/watch.h"
#include "watch/watch_world.h"
#include "web/web.h"

namespace brevant {
namespace {

using testing::TempFolder;

// A client that asked for 60 missing pages and tried to sign in 30 times: 6 points, a case.
std::string attack_lines(const std::string& client) {
  std::string out;
  for (int i = 0; i < 60; ++i) {
    out += client + " - - [13/Dec/2025:10:00:00 +0000] \"GET /missing" + std::to_string(i) +
           " HTTP/1.1\" 404 10\n";
  }
  for (int i = 0; i < 30; ++i) {
    out += client + " - - [13/Dec/2025:10:00:00 +0000] \"POST /wp-login.php HTTP/1.1\" 200 10\n";
  }
  return out;
}

// A web watch that follows one log of a temporary folder from its start.
WebWatchState following(const std::string& log) {
  WebWatchState web;
  web.log_files = {log};
  web.offsets[log] = 0;
  return web;
}

std::vector<std::string> names(const std::vector<Json>& cases) {
  std::vector<std::string> out;
  for (const Json& c : cases) out.push_back(c.value("name", ""));
  return out;
}

TEST(WebWiring, TheSessionBuildsTheWebWatchFromWhatItFinds) {
  Neighbours built = built_neighbours();
  ASSERT_TRUE(built.expand_pattern_list);
  ASSERT_TRUE(built.judge_web_subjects);
  // The built-in patterns, looked for under a temporary folder instead of the root (or the
  // drive: "C:\\inetpub" moves to "<folder>\\inetpub").
  TempFolder machine;
  Neighbours inside = built;
  inside.expand_pattern_list = [&](const std::vector<std::string>& patterns) {
    std::vector<std::string> moved;
    for (const std::string& p : patterns) {
      bool drive = p.size() > 1 && p[1] == ':';
      moved.push_back(machine.path() + (drive ? p.substr(2) : p));
    }
    return built.expand_pattern_list(moved);
  };
  const std::vector<std::string> roots = {machine.file("var/www"), machine.file("srv/www")};
  EXPECT_FALSE(build_web_watch(inside, roots).has_value());  // neither a log nor a web root

  // The logs of both kinds of system: a pattern names only paths with this system's separator.
  std::string nginx_log = machine.write("var/log/nginx/site_access.log", "");
  machine.write("var/log/nginx/error.log", "");
  std::string iis_log = machine.write("inetpub/logs/LogFiles/W3SVC1/u_ex251213.log", "");
  machine.write("inetpub/logs/LogFiles/W3SVC1/u_ex251213.txt", "");
  machine.write("var/www/index.php", "");
  auto web = build_web_watch(inside, roots);
  ASSERT_TRUE(web.has_value());
  const bool slash = platform::system().path_separator() == '/';
  EXPECT_EQ(web->log_files, std::vector<std::string>{slash ? nginx_log : iis_log});
  EXPECT_EQ(web->web_roots, std::vector<std::string>{machine.file("var/www")});
}

TEST(WebWiring, TheCycleRunsThePassEveryFiveSecondsAndKeepsItsCases) {
  testing::World world;
  TempFolder folder;
  std::string log = folder.write("access.log", "");
  world.state.neighbours = built_neighbours();
  world.state.web = following(log);

  folder.write("access.log", attack_lines("203.0.113.9"));
  std::vector<Json> cases = world.cycle();
  EXPECT_EQ(names(cases), std::vector<std::string>{"Web client 203.0.113.9"});
  uint64_t read = world.state.web->offsets.at(log);
  EXPECT_GT(read, 0u);

  folder.write("access.log", folder.read("access.log") + attack_lines("203.0.113.10"));
  world.advance(4.9);
  EXPECT_TRUE(world.cycle().empty());
  EXPECT_EQ(world.state.web->offsets.at(log), read);  // not run within 5 seconds
  world.advance(0.1);
  // The first client is judged again too: nothing told the state it was reported.
  EXPECT_EQ(names(world.cycle()),
            (std::vector<std::string>{"Web client 203.0.113.9", "Web client 203.0.113.10"}));
}

// An hour back on the clock: the pass and the scan of the web roots run as if time had gone on,
// instead of waiting an hour for the clock to catch up with their last run.
TEST(WebWiring, AClockThatWentBackStillRunsThePassAndTheScriptScan) {
  testing::World world;
  TempFolder folder;
  std::string log = folder.write("access.log", "");
  folder.write("www/index.php", "<?php");
  world.state.neighbours = built_neighbours();
  world.state.web = following(log);
  world.state.web->web_roots = {folder.file("www")};
  EXPECT_TRUE(world.cycle().empty());  // the first scan learns what is there

  world.advance(-3600);
  folder.write("access.log", attack_lines("203.0.113.9"));
  folder.write("www/shell.php", "<?php");
  EXPECT_EQ(names(world.cycle()),
            (std::vector<std::string>{"Web client 203.0.113.9", "shell.php"}));
}

TEST(WebWiring, WebCasesComeOutOfTheWatchStep) {
  fakes::FakePlatform fake;
  fake.clock.set_unix(testing::kT0);
  fake.processes.add({.pid = 4242, .parent = 0, .name = "brevant", .path = "/b", .start = 300});
  TempFolder dir;
  std::string log = dir.write("logs/access.log", "");
  WatchSession session =
      start_watch_session_with(dir.path(), testing::kSalt, "report", true, false, 20, {},
                               [](std::string, std::function<void()>) { return true; });
  {
    auto state = session.state->lock();
    ASSERT_TRUE(state->neighbours.judge_web_subjects);
    state->web = following(log);
  }
  dir.write("logs/access.log", attack_lines("198.51.100.99"));
  std::vector<Json> cases = watch_step(session);
  ASSERT_EQ(names(cases), std::vector<std::string>{"Web client 198.51.100.99"});
  EXPECT_EQ(cases[0]["key"], make_case_id(testing::kSalt, "web:198.51.100.99"));
  EXPECT_EQ(cases[0]["level"], "SUSPECT");
}

}  // namespace
}  // namespace brevant
