// The facts of a target remembered across requests must be the facts worked out afresh, whatever
// the order, repetition and slot collisions of the targets.
#include "web/target_facts.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/web_log.h"
#include "web/client_windows.h"
#include "web/log_line.h"
#include "web/web.h"
#include "web/web_rules.h"

namespace brevant {
namespace {

constexpr double kNow = 1765620000;

void expect_same_facts(TargetFacts& got, TargetFacts& fresh) {
  const WebRules& rules = web_rules();
  ASSERT_EQ(got.target(), fresh.target());
  EXPECT_EQ(got.decoded(), fresh.decoded());
  EXPECT_EQ(got.not_found_path(), fresh.not_found_path());
  EXPECT_EQ(got.attack_label(), fresh.attack_label());
  ASSERT_EQ(got.has_record_number(), fresh.has_record_number());
  if (fresh.has_record_number()) {
    EXPECT_EQ(got.number_pattern(), fresh.number_pattern());
    EXPECT_EQ(got.record_number(), fresh.record_number());
  }
  EXPECT_EQ(got.signs_in(rules), fresh.signs_in(rules));
  EXPECT_EQ(got.passes_command(rules), fresh.passes_command(rules));
}

// A pool of targets (plain, escaped, doubly escaped, with digits of other scripts, attacks, long
// ones that are not kept) asked for in random order, many of them again and again.
TEST(TargetFacts, RememberedFactsAreTheFactsWorkedOutAfresh) {
  std::vector<std::string> pool = {
      "/",
      "/index.php",
      "/login",
      "/wp-login.php?redirect=1",
      "/api/auth/token",
      "/uploads/shell.php?cmd=id",
      "/uploads/SHELL.PHP?CMD=id",
      "/x.php?a=1&exec=ls+-la",
      "/item.php?id=1+UNION+SELECT+user",
      "/view?page=..%2f..%2fwin.ini",
      "/a%252e%252e%252fb",
      "/n/%D9%A2%D9%A0/x",
      "/caf\xc3\xa9/12345678901234567",
      "/bad%ff%fe",
      "/search?q=red+shoes",
      "",
      "?",
      "/p?x=" + std::string(600, '1'),
      "/" + std::string(513, 'a') + ".php?cmd=1",
  };
  std::mt19937 random(11);
  for (int i = 0; i < 3000; ++i) pool.push_back("/api/orders/" + std::to_string(random() % 5000));
  TargetMemo memo(TextHash::drawn());
  for (int i = 0; i < 40000; ++i) {
    const std::string& target = pool[random() % (i % 3 == 0 ? 20 : pool.size())];
    TargetFacts fresh;
    fresh.learn(target);
    ASSERT_NO_FATAL_FAILURE(expect_same_facts(memo.facts_of(target), fresh)) << target;
  }
}

// A whole generated log counted with one pass's memo gives the same clients as counted request
// by request, each with nothing remembered.
TEST(TargetFacts, ALogCountedWithTheMemoGivesTheSameClients) {
  WebWatchState with_memo, without;
  ClientPass pass(with_memo.text_hash);
  const std::string log = testing::generated_access_log(20000, 5);
  double now = kNow;
  for (std::size_t start = 0; start < log.size(); now += 0.01) {
    std::size_t end = log.find('\n', start);
    auto request =
        parse_log_line(with_memo, "access.log", std::string_view(log).substr(start, end - start));
    start = end + 1;
    ASSERT_TRUE(request);
    note_request(with_memo,
                 RequestView{request->client, request->method, request->target, request->status},
                 now, pass);
    note_request(without, *request, now);
  }
  ASSERT_EQ(with_memo.clients.size(), without.clients.size());
  for (const auto& [address, client] : without.clients) {
    const WebClientState& other = with_memo.clients.at(address);
    ASSERT_EQ(other.shaped_requests.size(), client.shaped_requests.size()) << address;
    for (std::size_t i = 0; i < client.shaped_requests.size(); ++i) {
      EXPECT_EQ(other.shaped_requests[i].label, client.shaped_requests[i].label);
      EXPECT_EQ(other.shaped_requests[i].time, client.shaped_requests[i].time);
    }
    EXPECT_EQ(other.sign_in_times, client.sign_in_times) << address;
    EXPECT_EQ(other.shell_times, client.shell_times) << address;
    EXPECT_EQ(other.failure_times, client.failure_times) << address;
    EXPECT_EQ(other.not_found_paths, client.not_found_paths) << address;
    EXPECT_EQ(other.number_patterns, client.number_patterns) << address;
  }
  EXPECT_EQ(judge_clients(with_memo, now), judge_clients(without, now));
}

// Texts that differ anywhere, in length or in one byte, hash apart; equal texts hash alike.
TEST(TargetFacts, TheTextHashSeesEveryByte) {
  const TextHash hash = TextHash::drawn();
  std::mt19937 random(3);
  for (std::size_t n = 0; n < 40; ++n) {
    std::string text(n, 'a');
    for (char& c : text) c = static_cast<char>('a' + random() % 26);
    EXPECT_EQ(hash(text), hash(std::string(text)));
    EXPECT_NE(hash(text), hash(text + 'a')) << n;
    for (std::size_t i = 0; i < n; ++i) {
      std::string other = text;
      other[i] = static_cast<char>(other[i] ^ 1);
      EXPECT_NE(hash(text), hash(other)) << n << " at " << i;
    }
  }
}

}  // namespace
}  // namespace brevant
