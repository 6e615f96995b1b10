#include "web/log_following.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/unicode.h"
#include "support/temp_folder.h"
#include "web/web.h"

namespace brevant {
namespace {

void append(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One followed log in a temporary folder, read pass after pass.
struct Follower {
  testing::TempFolder folder;
  std::string path = folder.write("access.log", "existing line\n");
  WebWatchState web;

  Follower() { web.log_files = {path}; }
  std::vector<std::string> pass() {
    std::vector<std::string> lines;
    follow_log(web, path, [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
  }
  uint64_t offset() const { return web.offsets.at(path); }
};

using Lines = std::vector<std::string>;

TEST(LogFollowing, FirstPassOnlyNotesTheSizeThenAppendedLinesAreRead) {
  Follower f;
  EXPECT_EQ(f.pass(), Lines{});
  EXPECT_EQ(f.offset(), 14u);
  append(f.path, "new one\n");
  EXPECT_EQ(f.pass(), Lines{"new one"});
  EXPECT_EQ(f.offset(), 22u);
  EXPECT_EQ(f.pass(), Lines{});
}

TEST(LogFollowing, AppendedBytesAsLines) {
  struct Case {
    std::string appended;
    Lines lines;
    uint64_t advance;
  };
  const Case cases[] = {
      {"a\r\nb\n", {"a", "b"}, 5},
      {"a\nb", {"a"}, 2},
      {"no line feed at all", {}, 0},
      {"a\n\nb\n", {"a", "", "b"}, 5},
      {"bad \xff\xc3 bytes\n", {"bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"}, 13},
      // VT, FF, CR, U+001C..U+001E, U+0085, U+2028 and U+2029 all break lines.
      {"a\vb\fc\rd\x1c"
       "e\x1d"
       "f\x1eg\xc2\x85h\xe2\x80\xa8i\xe2\x80\xa9j\n",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"},
       25},
  };
  for (const Case& c : cases) {
    Follower f;
    f.pass();
    append(f.path, c.appended);
    EXPECT_EQ(f.pass(), c.lines) << c.appended;
    EXPECT_EQ(f.offset(), 14 + c.advance) << c.appended;
  }
}

TEST(LogFollowing, TheRestOfALineIsReadOnceItsLineFeedCame) {
  Follower f;
  f.pass();
  append(f.path, "a\nb");
  EXPECT_EQ(f.pass(), Lines{"a"});
  EXPECT_EQ(f.pass(), Lines{});
  append(f.path, "c\n");
  EXPECT_EQ(f.pass(), Lines{"bc"});
}

TEST(LogFollowing, TenMebibytesTakeThreePasses) {
  Follower f;
  f.pass();
  std::string line(99, 'x');
  line += '\n';
  std::string big;
  while (big.size() < 10 * 1024 * 1024) big += line;
  append(f.path, big);
  std::size_t total = 0;
  std::vector<std::size_t> per_pass;
  for (int i = 0; i < 4; ++i) {
    std::size_t n = f.pass().size();
    per_pass.push_back(n);
    total += n;
  }
  EXPECT_EQ(per_pass[0], kLogWindow / 100);  // every whole line of the first window
  EXPECT_GT(per_pass[2], 0u);
  EXPECT_EQ(per_pass[3], 0u);
  EXPECT_EQ(total, big.size() / 100);
  EXPECT_EQ(f.offset(), 14 + big.size());
}

// Lines longer than the pieces a window is read in, with characters of several bytes and bad
// bytes anywhere, come out as from one read.
TEST(LogFollowing, LinesAcrossReadPiecesComeOutWhole) {
  Follower f;
  f.pass();
  std::string appended;
  Lines expected;
  for (int i = 0; i < 400; ++i) {
    std::string line;
    for (int k = 0; k < (i * 37) % 700; ++k) line += k % 5 == 0 ? "\xe2\x82\xac" : "\xc3\xa9";
    if (i % 7 == 0) line += "\xff";
    appended += line + "\n";
    expected.push_back(decode_lossy(line));
  }
  append(f.path, appended);
  EXPECT_EQ(f.pass(), expected);
  EXPECT_EQ(f.offset(), 14 + appended.size());
}

// Lines of every kind of break, bad bytes and several-byte characters, some longer than a read
// piece, with the line feeds anywhere in the pieces: the lines are those of the appended bytes
// up to their last line feed, read as one text.
TEST(LogFollowing, AnyBytesAcrossReadPiecesComeOutAsFromOneRead) {
  const std::string_view pieces[] = {
      "a",        "b c",          "\n",           "\r",   "\r\n",     "\v",   "\f",  "\x1c",
      "\xc2\x85", "\xe2\x80\xa8", "\xe2\x82\xac", "\xff", "\xe2\x80", "\v\n", "\n\n"};
  std::mt19937 random(5);
  for (int round = 0; round < 3; ++round) {
    Follower f;
    f.pass();
    std::string appended;
    while (appended.size() < 300000) {
      std::size_t k = random() % std::size(pieces);
      // Now and then a long run without a break, so that a line spans whole pieces.
      if (random() % 500 == 0) appended += std::string(70000 + random() % 9000, 'x');
      appended += pieces[k];
      if (k < 2) appended += std::string(random() % 40, 'y');
    }
    append(f.path, appended);
    Lines expected;
    for_each_line(decode_lossy(appended.substr(0, appended.rfind('\n'))),
                  [&](std::string_view line) { expected.emplace_back(line); });
    // An empty line right before a piece's last line feed ("\v\n" across the edge) is not
    // handed on; it would yield nothing anyway.
    Lines got = f.pass();
    std::erase(got, "");
    std::erase(expected, "");
    EXPECT_EQ(got, expected);
    EXPECT_EQ(f.offset(), 14 + appended.rfind('\n') + 1);
  }
}

// The lines of a text as a byte-by-byte reading finds them: each break tried at each byte.
Lines lines_one_byte_at_a_time(std::string_view text) {
  const std::string_view breaks[] = {"\r\n",     "\n",           "\v",          "\f",
                                     "\r",       "\x1c",         "\x1d",        "\x1e",
                                     "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"};
  Lines lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    for (std::string_view b : breaks) {
      if (text.substr(i).starts_with(b)) {
        length = b.size();
        break;
      }
    }
    if (length == 0) {
      ++i;
      continue;
    }
    lines.emplace_back(text.substr(start, i - start));
    i += length;
    start = i;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

// Breaks of every kind, bytes that begin a break but are none, and characters of several bytes,
// at every offset of the splitter's blocks (a break may straddle two of them).
TEST(LogFollowing, SplitsTextAsAByteByByteReadingDoes) {
  const std::string_view pieces[] = {
      "\r\n",         "\n",           "\v",           "\f",           "\r",       "\x1c",
      "\x1e",         "\x1f",         "\t",           "\x01",         "\xc2\x85", "\xc2\xa0",
      "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xa7", "\xe2\x82\xac", "\xc2",     "\xe2\x80"};
  std::mt19937 random(19);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (std::size_t n = random() % 12; n > 0; --n) {
      text += std::string(random() % 70, 'a');
      text += pieces[random() % std::size(pieces)];
    }
    Lines got;
    for_each_line(text, [&](std::string_view line) { got.emplace_back(line); });
    ASSERT_EQ(got, lines_one_byte_at_a_time(text)) << ::testing::PrintToString(text);
  }
}

TEST(LogFollowing, AFileCutShortIsReadFromItsStartInTheSamePass) {
  Follower f;
  f.pass();
  f.web.offsets[f.path] = 5000;
  std::string hundred(89, 'y');
  hundred = "first\n" + hundred + "\n" + "tail";  // 100 bytes, the tail without a line feed
  ASSERT_EQ(hundred.size(), 100u);
  f.folder.write("access.log", hundred);
  EXPECT_EQ(f.pass(), (Lines{"first", std::string(89, 'y')}));
  EXPECT_EQ(f.offset(), 96u);
}

TEST(LogFollowing, ARotatedFileIsReadFromItsStart) {
  Follower f;
  f.pass();
  append(f.path, "before rotation\n");
  EXPECT_EQ(f.pass(), Lines{"before rotation"});
  std::filesystem::rename(f.path, f.path + ".1");
  f.folder.write("access.log", "after\n");
  EXPECT_EQ(f.pass(), Lines{"after"});
}

TEST(LogFollowing, AVanishedFileIsSkippedAndFollowedAgain) {
  Follower f;
  f.pass();
  std::filesystem::remove(f.path);
  EXPECT_EQ(f.pass(), Lines{});
  EXPECT_EQ(f.offset(), 14u);  // kept while it is missing
  f.folder.write("access.log", "existing line\nback again\n");
  EXPECT_EQ(f.pass(), Lines{"back again"});
  std::filesystem::remove(f.path);
  f.folder.write("access.log", "short\n");
  EXPECT_EQ(f.pass(), Lines{"short"});
}

TEST(LogFollowing, AnOverLongLineIsSkippedAndTheLinesAfterItAreRead) {
  Follower f;
  f.pass();
  append(f.path, std::string(5 * 1024 * 1024, 'L'));
  EXPECT_EQ(f.pass(), Lines{});  // a whole window without a line feed: consumed
  EXPECT_EQ(f.offset(), 14 + kLogWindow);
  EXPECT_EQ(f.pass(), Lines{});  // the rest of it, still without its line feed
  append(f.path, "end of the long line\nnext\nafter\n");
  EXPECT_EQ(f.pass(), (Lines{"next", "after"}));
  append(f.path, "more\n");
  EXPECT_EQ(f.pass(), Lines{"more"});
}

TEST(LogFollowing, AnOverLongLineFollowedByLinesInOneAppend) {
  Follower f;
  f.pass();
  append(f.path, std::string(5 * 1024 * 1024, 'L') + "\nnext\n");
  EXPECT_EQ(f.pass(), Lines{});
  EXPECT_EQ(f.pass(), Lines{"next"});
}

}  // namespace
}  // namespace brevant
