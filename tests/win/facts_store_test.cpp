#include <gtest/gtest.h>

#include "fakes/fake_platform.h"
#include "win/win.h"

namespace brevant {
namespace {

constexpr std::string_view kPrefix =
    "$ErrorActionPreference='Stop'; [Console]::OutputEncoding=[Text.UTF8Encoding]::new(); ";

// A store on a fake machine whose PowerShell tells the four queries apart and answers each as
// the test says; every query run is recorded by its kind.
class FactsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.clock.set_unix(1700000000.0);
    fake.programs.respond("powershell.exe", [this](const std::vector<std::string>& words) {
      std::string script = words.back();
      std::string kind = script.find("Get-AuthenticodeSignature") != std::string::npos ? "sig"
                         : script.find("Get-DnsClientCache") != std::string::npos      ? "dns"
                         : script.find("Get-MpThreat") != std::string::npos            ? "defender"
                         : script.find("Get-WinEvent") != std::string::npos            ? "security"
                                                                                       : "other";
      runs.push_back(kind);
      scripts.push_back(script);
      // PowerShell runs without the store's lock held.
      EXPECT_TRUE(store.try_lock().has_value()) << kind;
      return answers[kind];
    });
  }

  // The kinds of the queries one refresh ran, in order.
  std::vector<std::string> refresh(const std::vector<std::string>& remotes) {
    runs.clear();
    store.refresh(remotes);
    return runs;
  }
  void queue(std::initializer_list<std::string> paths) {
    auto facts = store.lock();
    for (const std::string& path : paths) facts->queue_signature_check(path);
  }

  fakes::FakePlatform fake;
  FactsStore store;
  std::map<std::string, fakes::FakeProgram> answers;
  std::vector<std::string> runs, scripts;
};

using Kinds = std::vector<std::string>;

TEST_F(FactsStoreTest, EachQueryRunsOnlyWhenItsIntervalAllows) {
  // The first refresh runs Defender and Security; DNS only for a public remote address.
  EXPECT_EQ(refresh({"10.0.0.1", "127.0.0.1"}), (Kinds{"defender", "security"}));
  fake.clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(refresh({"10.0.0.1", "8.8.8.8"}), (Kinds{"dns", "security"}));
  // 30 seconds later a new public address is not enough.
  fake.clock.advance(std::chrono::seconds(30));
  EXPECT_EQ(refresh({"8.8.8.8", "1.1.1.1"}), Kinds{});
  fake.clock.advance(std::chrono::seconds(30));
  EXPECT_EQ(refresh({"8.8.8.8", "1.1.1.1"}), (Kinds{"dns", "security"}));
  // Every public address was there at the last DNS query: however long ago, no DNS query.
  fake.clock.advance(std::chrono::seconds(3600));
  EXPECT_EQ(refresh({"1.1.1.1", "192.168.1.1"}), (Kinds{"defender", "security"}));
  fake.clock.advance(std::chrono::seconds(3600));
  EXPECT_EQ(refresh({}), (Kinds{"defender", "security"}));
  // The set of addresses seen is replaced only when the DNS query runs, non-public ones
  // included.
  auto facts = store.lock();
  EXPECT_EQ(facts->dns_addresses_seen, (std::set<std::string, std::less<>>{"8.8.8.8", "1.1.1.1"}));
  EXPECT_EQ(facts->last_dns, 1700000120.0);
  EXPECT_EQ(facts->last_defender, 1700007320.0);
}

TEST_F(FactsStoreTest, SignaturesAreCheckedEightAtATimeAndNeverAgain) {
  queue({"C:\\p0.exe", "C:\\O'Brien\\p1.exe", "C:\\p2.exe", "C:\\p3.exe", "C:\\p4.exe",
         "C:\\p5.exe", "C:\\p6.exe", "C:\\p7.exe", "C:\\p8.exe", "C:\\p9.exe"});
  answers["sig"] = {.output = R"([{"Path":"C:\\p0.exe","Status":"Valid","Signer":"CN=Maker"},)"
                              R"({"Path":"C:\\O'Brien\\p1.exe","Status":"NotSigned","Signer":""},)"
                              R"({"Path":"C:\\P2.EXE","Status":"Valid"},)"
                              R"({"Path":"C:\\not-asked.exe","Status":"Valid"}])"};
  EXPECT_EQ(refresh({}), (Kinds{"sig", "defender", "security"}));
  EXPECT_EQ(scripts[0],
            std::string(kPrefix) +
                "@(@('C:\\p0.exe','C:\\O''Brien\\p1.exe','C:\\p2.exe','C:\\p3.exe','C:\\p4.exe',"
                "'C:\\p5.exe','C:\\p6.exe','C:\\p7.exe') | ForEach-Object { "
                "$s=Get-AuthenticodeSignature -LiteralPath $_; [pscustomobject]@{Path=$_;"
                "Status=[string]$s.Status;Signer=[string]$s.SignerCertificate.Subject} }) | "
                "ConvertTo-Json -Compress");
  {
    auto facts = store.lock();
    EXPECT_EQ(facts->signature_queue, (std::vector<std::string>{"C:\\p8.exe", "C:\\p9.exe"}));
    EXPECT_EQ(facts->signature_results.size(), 8u);
    EXPECT_EQ(facts->signature_results["C:\\p0.exe"], (SignatureResult{"signed", "CN=Maker"}));
    EXPECT_EQ(facts->signature_results["C:\\O'Brien\\p1.exe"], (SignatureResult{"unsigned", ""}));
    // Matched by exact text only; what was not answered gets an empty entry.
    EXPECT_EQ(facts->signature_results["C:\\p2.exe"], SignatureResult{});
    EXPECT_FALSE(facts->signature_results.contains("C:\\not-asked.exe"));
  }

  // The next refresh takes the other two; this time the query outlives its limit.
  answers["sig"] = {.output = R"([{"Path":"C:\\p8.exe","Status":"Valid"}])", .forever = true};
  fake.clock.advance(std::chrono::seconds(1));
  auto before = fake.clock.monotonic_now();
  EXPECT_EQ(refresh({}), (Kinds{"sig"}));
  EXPECT_GE(fake.clock.monotonic_now() - before, std::chrono::seconds(60));
  EXPECT_NE(scripts.back().find("@(@('C:\\p8.exe','C:\\p9.exe') |"), std::string::npos);
  auto facts = store.lock();
  EXPECT_TRUE(facts->signature_queue.empty());
  EXPECT_EQ(facts->signature_results["C:\\p8.exe"], SignatureResult{});
  EXPECT_EQ(facts->signature_results["C:\\p9.exe"], SignatureResult{});
  // Paths with an entry, even an empty one, are never queued again.
  EXPECT_FALSE(facts->queue_signature_check("C:\\p8.exe"));
  EXPECT_FALSE(facts->queue_signature_check("C:\\p0.exe"));
}

TEST_F(FactsStoreTest, TheQueueTakesEachPathOnceAndAtMost64) {
  auto facts = store.lock();
  EXPECT_TRUE(facts->queue_signature_check("C:\\a.exe"));
  EXPECT_FALSE(facts->queue_signature_check("C:\\a.exe"));
  for (int i = 1; i < 64; ++i)
    EXPECT_TRUE(facts->queue_signature_check("C:\\" + std::to_string(i)));
  EXPECT_FALSE(facts->queue_signature_check("C:\\one-too-many.exe"));
  EXPECT_EQ(facts->signature_queue.size(), 64u);
  EXPECT_EQ(facts->signature_queue.front(), "C:\\a.exe");
}

TEST_F(FactsStoreTest, FailedAnswersReplaceListsButKeepTheDnsNames) {
  answers["dns"] = {.output = R"([{"Entry":"Example.COM.","Data":"93.184.216.34"}])"};
  answers["defender"] = {.output = R"([{"Id":"{1}","Name":"Trojan:Win32/X"}])"};
  answers["security"] = {.output = R"([{"Kind":"dcsync","Account":"eve","Count":2}])"};
  refresh({"93.184.216.34"});
  {
    auto facts = store.lock();
    EXPECT_EQ(facts->dns_names["93.184.216.34"], (std::vector<std::string>{"example.com"}));
    EXPECT_EQ(facts->defender_detections.size(), 1u);
    EXPECT_EQ(facts->security_findings, (std::vector<SecurityFinding>{{"dcsync", "eve", 2}}));
  }
  // Now PowerShell answers nothing useful: a DNS answer in which nothing parses, and nothing
  // at all for Defender and Security.
  answers["dns"] = {.output = R"([{"Entry":"cname.example","Data":"other.example"}])"};
  answers["defender"] = {.output = ""};
  answers["security"] = {.output = "not json", .exit_code = 1};
  fake.clock.advance(std::chrono::seconds(300));
  EXPECT_EQ(refresh({"93.184.216.34", "203.0.114.1"}), (Kinds{"dns", "defender", "security"}));
  auto facts = store.lock();
  EXPECT_EQ(facts->dns_names.size(), 1u);
  EXPECT_EQ(facts->last_dns, 1700000300.0);
  EXPECT_TRUE(facts->dns_addresses_seen.contains("203.0.114.1"));
  EXPECT_TRUE(facts->defender_detections.empty());
  EXPECT_TRUE(facts->security_findings.empty());
}

TEST_F(FactsStoreTest, APoisonedStoreIsLeftAlone) {
  queue({"C:\\a.exe"});
  store.lock().poison();
  EXPECT_EQ(refresh({"8.8.8.8"}), Kinds{});
  EXPECT_EQ(store.lock()->signature_queue.size(), 1u);
}

}  // namespace
}  // namespace brevant
