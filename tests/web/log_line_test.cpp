#include <gtest/gtest.h>

#include <random>

#include "web/access_line.h"
#include "web/web.h"
#include "web/web_rules.h"
#include "web/web_text.h"

namespace brevant {
namespace {

const std::string kCombined =
    "203.0.113.5 - - [13/Dec/2025:10:00:00 +0000] \"GET /index.php?id=1 HTTP/1.1\" 200 512 "
    "\"-\" \"Mozilla/5.0\"";
const WebRequest kIndex{"203.0.113.5", "GET", "/index.php?id=1", 200};

std::string json_wrapped(const std::string& line) {
  return dump_json(Json{{"log", line + "\n"}, {"stream", "stdout"}});
}

TEST(LogLine, LinesOneByOne) {
  struct Case {
    std::string line;
    std::optional<WebRequest> request;
  };
  const Case cases[] = {
      {kCombined, kIndex},
      {json_wrapped(kCombined), kIndex},
      {"2025-12-13T10:00:00.123456789Z stdout F " + kCombined, kIndex},
      {"2025-12-13T10:00:00.123456789Z stderr P " + kCombined, kIndex},
      // A CRI-looking start that is not one: the line is read as it is, and fails.
      {"2025-12-13T10:00:00Z stdout X " + kCombined, std::nullopt},
      {"{\"log\":\"unterminated", std::nullopt},
      {"{\"log\":5,\"stream\":\"stdout\"}", std::nullopt},
      // Not unwrapped when "log" is not the first member: an ordinary line, which fails.
      {"{\"stream\":\"stdout\",\"log\":" + dump_json(Json(kCombined)) + "}", std::nullopt},
      {"", std::nullopt},
      {"# a comment", std::nullopt},
      // The common format (no referrer and agent), a host name as client.
      {"gw.example.net - alice [10/Oct/2000:13:55:36 -0700] \"POST /login HTTP/1.0\" 401 2326",
       WebRequest{"gw.example.net", "POST", "/login", 401}},
      // A quote inside the target that closes the request part itself.
      {"198.51.100.1 - - [x] \"GET /a\" 404 0", WebRequest{"198.51.100.1", "GET", "/a", 404}},
      // The method must be capital letters, the status three ASCII digits.
      {"198.51.100.1 - - [x] \"get /a HTTP/1.1\" 200 1", std::nullopt},
      {"198.51.100.1 - - [x] \"GET /a HTTP/1.1\" abc 1", std::nullopt},
      {"198.51.100.1 - - [x] \"GET /a HTTP/1.1\" \xd9\xa2\xd9\xa0\xd9\xa0 1", std::nullopt},
      {"198.51.100.1 - - [x] \"GET /a HTTP/1.1\" 20", std::nullopt},
  };
  for (const Case& c : cases) {
    WebWatchState web;
    EXPECT_EQ(parse_log_line(web, "access.log", c.line), c.request) << c.line;
  }
}

TEST(LogLine, W3cLogsAreReadByTheirColumns) {
  WebWatchState web;
  const std::string path = "u_ex251213.log";
  auto read = [&](std::string_view line) { return parse_log_line(web, path, line); };
  EXPECT_EQ(read("#Software: Microsoft Internet Information Services 10.0"), std::nullopt);
  EXPECT_EQ(
      read("#Fields: date time s-ip cs-method cs-uri-stem cs-uri-query s-port c-ip sc-status"),
      std::nullopt);
  EXPECT_EQ(read("2025-12-13 10:00:00 10.0.0.1 GET /default.aspx - 443 198.51.100.7 200"),
            (WebRequest{"198.51.100.7", "GET", "/default.aspx", 200}));
  EXPECT_EQ(read("2025-12-13 10:00:00 10.0.0.1 GET /find.aspx a=1 443 198.51.100.7 404"),
            (WebRequest{"198.51.100.7", "GET", "/find.aspx?a=1", 404}));
  // One value too many, an unreadable status, and a line of the other format: nothing.
  EXPECT_EQ(read("2025-12-13 10:00:00 10.0.0.1 GET /x - 443 198.51.100.7 200 extra"), std::nullopt);
  EXPECT_EQ(read("2025-12-13 10:00:00 10.0.0.1 GET /x - 443 198.51.100.7 abc"), std::nullopt);
  EXPECT_EQ(read(kCombined), std::nullopt);  // no fallback once the file had a header
  // A new layout in mid-file, without a query column; a "+" before the status is allowed.
  EXPECT_EQ(read("#Fields: c-ip cs-method cs-uri-stem sc-status"), std::nullopt);
  EXPECT_EQ(read("198.51.100.8 POST /upload.aspx +500"),
            (WebRequest{"198.51.100.8", "POST", "/upload.aspx", 500}));
  EXPECT_EQ(web.w3c_columns.at(path).size(), 4u);
  // Other files keep their own reading.
  EXPECT_EQ(parse_log_line(web, "other.log", kCombined), kIndex);
  // A header without columns: nothing from the lines after it.
  EXPECT_EQ(read("#Fields:"), std::nullopt);
  EXPECT_EQ(read("198.51.100.8 POST /upload.aspx 500"), std::nullopt);
}

TEST(LogLine, PercentDecodingAndCutting) {
  EXPECT_EQ(percent_decode("a%2Bb+c%zz%4"), "a+b c%zz%4");
  EXPECT_EQ(percent_decode("%C3%A9"), "\xc3\xa9");
  EXPECT_EQ(percent_decode("%FF"), "\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(decoded_target("/q?x=%2527"), "/q?x='");
  EXPECT_EQ(decoded_target("/%252e%252e%252fetc"), "/../etc");
  EXPECT_EQ(target_path("/a/b?c=d?e"), "/a/b");

  std::string e_acute;
  for (int i = 0; i < 250; ++i) e_acute += "\xc3\xa9";
  EXPECT_EQ(cut_text(e_acute), e_acute.substr(0, 400));
  EXPECT_EQ(cut_text("short"), "short");
  std::string long_target = "/" + e_acute + e_acute + e_acute + e_acute + e_acute + e_acute +
                            e_acute + e_acute + e_acute;  // 2,251 characters
  EXPECT_EQ(decoded_target(long_target).size(), 1 + 1999 * 2u);
}

// A target is decoded once, and a second time when the first decoding left an escape, then cut
// to 2,000 characters, whatever its bytes.
TEST(LogLine, DecodedTargetsOfAnyBytes) {
  const std::string_view pieces[] = {"a",   "/",      "%",     "%2", "%25",      "%41",
                                     "%2f", "%c3%a9", "%ff",   "+",  "\xc3\xa9", "\xff",
                                     "?",   "%%",     "%2527", "=",  "\xe2\x82"};
  std::mt19937 random(3);
  for (int i = 0; i < 20000; ++i) {
    std::string target;
    for (std::size_t n = random() % 12; n > 0; --n) target += pieces[random() % std::size(pieces)];
    if (i % 100 == 0) target += std::string(2100, i % 200 == 0 ? 'z' : '+');
    std::string once = percent_decode(target);
    bool escaped = once.find_first_of("%+") != std::string::npos;
    std::string twice = escaped ? percent_decode(once) : once;
    ASSERT_EQ(decoded_target(target), first_chars(twice, 2000)) << target;
  }
}

// The scanner must give exactly what the pattern gives. Lines built from pieces that sit on the
// pattern's edges: quotes, brackets, blanks of several kinds, digits of other scripts, long runs.
TEST(LogLine, TheScannerGivesThePatternsGroups) {
  const std::vector<std::string> pieces = {
      " ", "\"", "[", "]", "-", "GET", "POST", "get", "/a", "200", "2", "\t", "\xc2\xa0",
      "\xe2\x80\x83", "\xd9\xa2", "\xd9\xa2\xd9\xa0\xd9\xa0", "x", "\"\" 200", " 404", "HTTP/1.1\"",
      "\" 200 ", "\xc2\x85", "é", "[x] ", "\" ",
      // Runs long enough for the scanners' 16- and 64-byte steps.
      "/0123456789abcdefghij0123456789abcdefghij", "\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"",
      std::string(70, 'x')};
  const std::string base = "1.2.3.4 - - [d] \"GET /p HTTP/1.1\" 200 5";
  std::mt19937 random(1234);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  const FixedPattern& pattern = web_rules().access_line;
  int matched = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string line;
    if (i % 2 == 0) {
      // A well-formed line with a few pieces put in or cut out.
      line = base;
      for (std::size_t k = pick(4); k > 0; --k) {
        std::size_t at = pick(line.size() + 1);
        while (at < line.size() && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) ++at;
        if (pick(3) == 0 && at < line.size()) {
          line.erase(at, 1);
          while (at < line.size() && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) {
            line.erase(at, 1);
          }
        } else {
          line.insert(at, pieces[pick(pieces.size())]);
        }
      }
    } else {
      for (std::size_t k = 3 + pick(20); k > 0; --k) line += pieces[pick(pieces.size())];
    }
    auto expected = pattern.captures(line);
    auto got = scan_access_line(line);
    ASSERT_EQ(expected.has_value(), got.has_value()) << line;
    if (!got) continue;
    ++matched;
    AccessLineGroups want{*(*expected)[1], *(*expected)[2], *(*expected)[3], *(*expected)[4]};
    ASSERT_EQ(*got, want) << line;
  }
  EXPECT_GT(matched, 20000);  // the edges were really reached
}

}  // namespace
}  // namespace brevant
