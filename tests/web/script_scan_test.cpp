/*
 * Checks how scan_web_roots finds new server-side scripts by comparing each scan with the paths
 * learned earlier. Root holds one web folder and a clock that scan() moves on, so tests write
 * files between scans and compare what is reported.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/links.h"
#include "support/temp_folder.h"
#include "web/web.h"

namespace brevant {
namespace {

constexpr double kNow = 1765620000;
using Paths = std::vector<std::string>;

// A web root in a temporary folder, scanned a minute apart.
struct Root {
  testing::TempFolder folder;
  WebWatchState web;
  double now = kNow;

  Root() {
    folder.write("www/index.php", "<?php");
    web.web_roots = {folder.file("www")};
  }
  std::string put(const std::string& name) { return folder.write("www/" + name, "x"); }
  Paths scan() {
    // The clock moves after the scan, so the next call falls exactly 60 s later, when a scan is
    // due again.
    Paths found = scan_web_roots(web, now);
    now += 60;
    return found;
  }
};

TEST(ScriptScan, TheFirstScanLearnsThenNewScriptsAreReportedOnce) {
  Root r;
  r.put("old.aspx");
  EXPECT_EQ(r.scan(), Paths{});
  EXPECT_EQ(r.web.known_scripts->size(), 2u);
  std::string shell = r.put("shell.php");
  // The early call must neither report shell.php nor learn it, or the scan one second later would
  // find nothing new.
  r.now -= 1;  // 59 s after the last scan: not yet
  EXPECT_EQ(scan_web_roots(r.web, r.now), Paths{});
  r.now += 1;
  EXPECT_EQ(r.scan(), Paths{shell});
  EXPECT_EQ(r.scan(), Paths{});
}

TEST(ScriptScan, EndingsAreComparedLowerCased) {
  Root r;
  r.scan();
  std::string upper = r.put("SHELL.PHP");
  std::string aspx = r.put("x.aspx");
  r.put("x.php.txt");
  r.put("readme.txt");
  EXPECT_EQ(r.scan(), (Paths{upper, aspx}));
}

TEST(ScriptScan, FourNewAtOnceAreLearnedNeverReported) {
  Root r;
  r.scan();
  Paths three = {r.put("a.php"), r.put("b.jsp"), r.put("sub/c.ashx")};
  // Reports come sorted by path.
  std::sort(three.begin(), three.end());
  EXPECT_EQ(r.scan(), three);
  for (const char* name : {"d.php", "e.php", "f.php", "g.php"}) r.put(name);
  EXPECT_EQ(r.scan(), Paths{});
  // Still empty a minute later: the four were learned by the scan before, not put off.
  EXPECT_EQ(r.scan(), Paths{});
}

TEST(ScriptScan, DepthEightIsListedNineIsNot) {
  Root r;
  r.scan();
  // Depth counts the folders below the web root, not the file.
  std::string eight = r.put("1/2/3/4/5/6/7/8/deep.php");
  r.put("1/2/3/4/5/6/7/8/9/deeper.php");
  EXPECT_EQ(r.scan(), Paths{eight});
}

TEST(ScriptScan, LinkedFoldersAreNotEntered) {
  Root r;
  testing::TempFolder elsewhere;
  std::string outside = elsewhere.write("site/linked.php", "x");
  r.scan();
  if (!testing::make_symlink(elsewhere.file("site"), r.folder.file("www/site")))
    GTEST_SKIP() << testing::kNoLinksReason;
  EXPECT_EQ(r.scan(), Paths{});
  (void)outside;
}

TEST(ScriptScan, DeletedAndWrittenAgainIsNotNewButARenameIs) {
  Root r;
  std::string text = r.put("a.txt");
  std::string shell = r.put("up/shell.php");
  r.scan();
  std::filesystem::remove(shell);
  EXPECT_EQ(r.scan(), Paths{});
  r.put("up/shell.php");
  // The path stays known although a scan ran while the file was gone.
  EXPECT_EQ(r.scan(), Paths{});
  std::string renamed = r.folder.file("www/a.php");
  std::filesystem::rename(text, renamed);
  EXPECT_EQ(r.scan(), Paths{renamed});
}

TEST(ScriptScan, NoWebRootsNoScan) {
  WebWatchState web;
  web.log_files = {"/var/log/nginx/access.log"};
  EXPECT_EQ(scan_web_roots(web, kNow), Paths{});
  // An unset known_scripts means no scan has learned yet, which differs from a scan that found no
  // scripts.
  EXPECT_EQ(web.last_root_scan, 0);
  EXPECT_FALSE(web.known_scripts.has_value());
}

}  // namespace
}  // namespace brevant
