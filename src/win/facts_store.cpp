#include <algorithm>

#include "base/clock.h"
#include "net/net.h"
#include "win/win.h"

namespace brevant {
namespace {

constexpr double kDnsInterval = 60;
constexpr double kDefenderInterval = 300;
constexpr double kSecurityInterval = 60;

constexpr uint32_t kSignatureLimit = 60;
constexpr uint32_t kDnsLimit = 60;
constexpr uint32_t kDefenderLimit = 60;
constexpr uint32_t kSecurityLimit = 90;

// What one refresh asks, decided under the lock.
struct DueQueries {
  std::vector<std::string> paths;
  bool dns = false;
  bool defender = false;
  bool security = false;
};

// The answers, gathered without the lock.
struct Answers {
  std::map<std::string, SignatureResult, std::less<>> signatures;
  std::map<std::string, std::vector<std::string>, std::less<>> dns_names;
  std::vector<DefenderDetection> defender;
  std::vector<SecurityFinding> security;
};

// A public remote address that was not there at the last DNS query.
bool has_new_public_address(const SlowFacts& facts, const std::vector<std::string>& remotes) {
  return std::any_of(remotes.begin(), remotes.end(), [&](const std::string& remote) {
    return is_public_address(remote) && !facts.dns_addresses_seen.contains(remote);
  });
}

DueQueries due_queries(SlowFacts& facts, const std::vector<std::string>& remotes, double now) {
  DueQueries due;
  auto& queue = facts.signature_queue;
  auto taken =
      queue.begin() + static_cast<std::ptrdiff_t>(std::min(kSignaturesPerQuery, queue.size()));
  due.paths.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(taken));
  queue.erase(queue.begin(), taken);
  due.dns = has_new_public_address(facts, remotes) && now - facts.last_dns >= kDnsInterval;
  due.defender = now - facts.last_defender >= kDefenderInterval;
  due.security = now - facts.last_security >= kSecurityInterval;
  return due;
}

Answers run_queries(const DueQueries& due) {
  Answers answers;
  if (!due.paths.empty()) {
    answers.signatures =
        read_signature_answer(run_powershell(signature_script(due.paths), kSignatureLimit));
  }
  if (due.dns) answers.dns_names = read_dns_answer(run_powershell(kDnsCacheScript, kDnsLimit));
  if (due.defender) {
    answers.defender = read_defender_answer(run_powershell(kDefenderScript, kDefenderLimit));
  }
  if (due.security) {
    answers.security = read_security_answer(run_powershell(kSecurityLogScript, kSecurityLimit));
  }
  return answers;
}

void store_answers(SlowFacts& facts, DueQueries& due, Answers& answers,
                   const std::vector<std::string>& remotes, double now) {
  // Every path asked about gets an entry, an empty one when the query did not answer for it,
  // so that it is never queued again.
  for (std::string& path : due.paths) {
    auto answer = answers.signatures.find(path);
    SignatureResult result;
    if (answer != answers.signatures.end()) result = std::move(answer->second);
    facts.signature_results.insert_or_assign(std::move(path), std::move(result));
  }
  if (due.dns) {
    facts.last_dns = now;
    facts.dns_addresses_seen = std::set<std::string, std::less<>>(remotes.begin(), remotes.end());
    // A failed or useless query keeps the names learnt before.
    if (!answers.dns_names.empty()) facts.dns_names = std::move(answers.dns_names);
  }
  if (due.defender) {
    facts.last_defender = now;
    facts.defender_detections = std::move(answers.defender);
  }
  if (due.security) {
    facts.last_security = now;
    facts.security_findings = std::move(answers.security);
  }
}

}  // namespace

bool SlowFacts::queue_signature_check(std::string_view path) {
  if (signature_results.contains(path)) return false;
  if (std::find(signature_queue.begin(), signature_queue.end(), path) != signature_queue.end()) {
    return false;
  }
  if (signature_queue.size() >= kSignatureQueueCap) return false;
  signature_queue.emplace_back(path);
  return true;
}

void FactsStore::refresh(const std::vector<std::string>& remote_addresses) {
  double now = unix_now();
  DueQueries due;
  {
    auto facts = facts_.lock();
    // What a failed holder left may be half-changed: leave it alone.
    if (facts.poisoned()) return;
    due = due_queries(*facts, remote_addresses, now);
  }
  // No lock while PowerShell runs: the watch cycle reads the store meanwhile.
  Answers answers = run_queries(due);
  auto facts = facts_.lock();
  if (facts.poisoned()) return;
  store_answers(*facts, due, answers, remote_addresses, now);
}

FactsStore& facts_store() {
  // Never destroyed: detached threads may read it while the program ends.
  static FactsStore* const store = new FactsStore;
  return *store;
}

}  // namespace brevant
