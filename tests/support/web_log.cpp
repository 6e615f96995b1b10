/*
 * Builds an access log line by line from one seeded generator. For each line it picks a client and
 * an ordinary page, then a roll of 0 to 99 decides whether the page stays or one of five special
 * kinds of request takes its place. Every choice draws from the same generator, so a draw added or
 * moved changes all that follows it.
 */
#include "support/web_log.h"

#include <array>
#include <random>
#include <string_view>

namespace brevant::testing {
namespace {

constexpr std::array<std::string_view, 10> kPages = {"/",
                                                     "/index.php",
                                                     "/about",
                                                     "/static/app.js",
                                                     "/static/site.css",
                                                     "/blog/2025/12/hello-world",
                                                     "/api/items?page=2",
                                                     "/favicon.ico",
                                                     "/products/1234",
                                                     "/search?q=shoes+red"};

// Every attack label, plain and encoded.
constexpr std::array<std::string_view, 16> kAttacks = {
    "/item.php?id=1%20UNION%20SELECT%20password%20FROM%20users",
    "/item.php?id=1'+or+'1'='1",
    "/list?sort=sleep(5)",
    "/download?file=../../../../etc/passwd",
    "/view?page=..%2f..%2fwin.ini",
    "/ping?host=127.0.0.1;cat%20/etc/passwd",
    "/run?x=|whoami",
    "/greet?name={{7*7}}",
    "/t?x=${7*7}",
    "/fetch?url=http://169.254.169.254/latest/meta-data/",
    "/proxy?u=http://metadata.google.internal/computeMetadata/v1/",
    "/go?to=file:///etc/shadow",
    "/load?src=http://127.0.0.1:8080/admin",
    "/a?q=%2527%20or%201=1",
    "/reunion/selection",
    "/Shell.PHP?CMD=id"};

constexpr std::array<std::string_view, 3> kAgents = {
    "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0", "curl/8.4.0",
    "python-requests/2.31.0"};

}  // namespace

std::string generated_access_log(std::size_t lines, uint32_t seed) {
  std::mt19937 random(seed);
  // A number from 0 to n - 1. `n` must be at least 1, as 0 - 1 would wrap round to the largest
  // size_t.
  auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  std::string out;
  // An estimate of the line length; longer lines merely make the string grow again.
  out.reserve(lines * 190);
  for (std::size_t i = 0; i < lines; ++i) {
    std::string client =
        "198.51." + std::to_string(below(2) + 100) + "." + std::to_string(below(200));
    std::string method = "GET", target(kPages[below(kPages.size())]);
    int status = 200;
    // The limits add up: rolls 0 to 3 are attack targets (4%), 4 and 5 admin pages (2%), 6 and 7
    // sign-ins (2%), 8 script calls (1%) and 9 orders (1%). Rolls from 10 on keep the page drawn
    // above, with GET and 200.
    std::size_t roll = below(100);
    if (roll < 4) {
      target = kAttacks[below(kAttacks.size())];
      status = std::array{200, 403, 404, 500}[below(4)];
    } else if (roll < 6) {
      target = "/admin" + std::to_string(below(10000)) + ".php";
      // One in four is a 403, the others are 404.
      status = below(4) == 0 ? 403 : 404;
    } else if (roll < 8) {
      method = "POST";
      target = std::array{"/wp-login.php", "/login", "/api/auth/token"}[below(3)];
      status = std::array{200, 401, 302}[below(3)];
    } else if (roll < 9) {
      target = std::string("/uploads/shell.php?") + std::array{"cmd", "exec", "c"}[below(3)] + "=" +
               std::array{"id", "whoami", "ls+-la"}[below(3)];
    } else if (roll < 10) {
      // Order numbers run from 1000 to 1199, and the status stays 200.
      target = "/api/orders/" + std::to_string(1000 + below(200));
    }
    // Adding 10 to a number below 50 gives 10 to 59, two digits without padding. Times are drawn
    // singly, so the lines are not in order of time.
    out += client + " - - [13/Dec/2025:10:" + std::to_string(10 + below(50)) + ":" +
           std::to_string(10 + below(50)) + " +0000] \"" + method + " " + target + " HTTP/1.1\" " +
           std::to_string(status) + " " + std::to_string(below(20000)) +
           " \"https://www.example.com/\" \"" + std::string(kAgents[below(kAgents.size())]) +
           "\"\n";
  }
  return out;
}

}  // namespace brevant::testing
