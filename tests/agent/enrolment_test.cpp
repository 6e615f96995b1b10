/*
 * Checks how the agent enrols with its service: which answers lead to another try, what the
 * request body holds, how a credential is derived from an answer and how it reaches the disk. The
 * retry test runs enrol against a peer with scripted answers, while the other tests call the
 * single steps directly. Where a test needs other platform services, it copies the native table,
 * swaps an entry for a fake and puts the table in force with ScopedPlatform, so the fake has to be
 * declared before the scope in order to outlive it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent.h"
#include "fakes/fake_platform.h"
#include "support/error_of.h"
#include "support/peer.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

using testing::Peer;
using testing::peer_answer;
using testing::TempFolder;

const std::string kToken(64, 'c');

// The length is counted from body, so the scripted answer is framed correctly whatever body it
// carries; status holds the code and the reason phrase together.
std::string answer_of(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

std::string granted() {
  return answer_of("200 OK", R"({"protocol":"kestrane-v1","token":")" + kToken + "\"}");
}

// The real network with a clock that records its sleeps instead of sleeping.
class SleepRecorder final : public platform::Clock {
 public:
  int64_t filetime_now() override { return platform::native().clock->filetime_now(); }
  std::chrono::steady_clock::time_point monotonic_now() override {
    return platform::native().clock->monotonic_now();
  }
  // Returns at once, so the long waits of a retry cost the test no time and the recorded durations
  // are what is checked.
  void sleep_for(std::chrono::nanoseconds duration) override { sleeps.push_back(duration); }
  void yield() override {}
  // In call order: entry i is the wait before request i + 2.
  std::vector<std::chrono::nanoseconds> sleeps;
};

struct PatientCase {
  std::vector<std::string> answers;
  bool patient;
  std::string error;  // empty: enrolled
  // The number of waits is one less, so a row must expect at least 1 or the unsigned subtraction
  // below would wrap.
  std::size_t requests;
};

// A patient caller tries again after 429, 500, 502, 503, 504 and a 200 that carries an empty
// array; 401 and 501 end the enrolment at once. The last row keeps a grant behind its bad answer,
// so a wrong retry would enrol and be noticed. That grant stays unserved, which does no harm
// because no row follows.
TEST(Enrol, RetryPolicy) {
  const PatientCase cases[] = {
      {{answer_of("503 Busy", ""), granted()}, true, "", 2},
      {{answer_of("503 Busy", "")}, false, "The service answered 503.", 1},
      {{answer_of("501 No", "")}, true, "The service answered 501.", 1},
      {{answer_of("401 No", "")}, true, "The service answered 401.", 1},
      {{answer_of("200 OK", "[]"), answer_of("429 Slow", ""), answer_of("502 Bad", ""),
        answer_of("500 Err", ""), answer_of("504 Late", ""), granted()},
       true,
       "",
       6},
      // A bad answer is never retried.
      {{answer_of("200 OK", R"({"protocol":"kestrane-v2","token":")" + kToken + "\"}"), granted()},
       true,
       "The enrolment answer was not understood.",
       1},
  };
  // One peer serves every case's answers in turn: each case uses up exactly its own.
  Json answers = Json::array();
  for (const PatientCase& c : cases) {
    for (const std::string& a : c.answers) answers.push_back(peer_answer(a));
  }
  Peer peer(answers);
  // The peer's list of requests grows over all rows, so what was there before is subtracted to get
  // the share of this row.
  std::size_t requests_before = 0;
  for (const PatientCase& c : cases) {
    SleepRecorder clock;
    platform::Platform table = platform::native();
    table.clock = &clock;
    platform::ScopedPlatform scope(table);
    TempFolder dir;
    EnrolRequest request{peer.url(), "key", "kill", std::string("lab"), c.patient};
    auto got = enrol(dir.path(), request);
    EXPECT_EQ(got ? "" : got.error(), c.error);
    EXPECT_EQ(peer.requests().size() - requests_before, c.requests);
    requests_before = peer.requests().size();
    // The folder is new for each row, so a credential found here was written by this enrolment,
    // and a failed one must leave none.
    EXPECT_EQ(dir.exists("agent.json"), c.error.empty());
    ASSERT_EQ(clock.sleeps.size(), c.requests - 1);
    // The waits double from 5 s, each spread by 0.5 to 1.5.
    for (std::size_t i = 0; i < clock.sleeps.size(); ++i) {
      double seconds = std::chrono::duration<double>(clock.sleeps[i]).count();
      // For the row with six requests the five bases are 5, 10, 20, 40 and 80 seconds, so its last
      // wait may lie between 40 and 120.
      double base = 5.0 * (1 << i);
      EXPECT_GE(seconds, base * 0.5);
      EXPECT_LE(seconds, base * 1.5);
    }
  }
}

TEST(Enrol, RequestBodyAndKeyForms) {
  fakes::FakeEnvironment environment;
  platform::Platform table = platform::native();
  table.environment = &environment;
  platform::ScopedPlatform scope(table);
  EXPECT_EQ(dump_json(enrolment_body("a.b", "decide", std::nullopt)),
            R"({"key":"a.b","label":"machine","mode":"decide","platform":"windows",)"
            R"("protocol":"kestrane-v1","version":"1.2.0"})");
  environment.set("COMPUTERNAME", "");
  EXPECT_EQ(enrolment_body("k", "kill", std::nullopt)["label"], "");
  // The control character and both angle brackets become spaces, which gives eight characters; 72
  // of the 100 x's then fill the label to its limit of 80.
  environment.set("COMPUTERNAME", "HOST\x01<1>" + std::string(100, 'x'));
  EXPECT_EQ(enrolment_body("k", "kill", std::nullopt)["label"], "HOST  1 " + std::string(72, 'x'));
  // The byte 0xff cannot occur in UTF-8, so the name is dropped as a whole for the fixed label.
  environment.set("COMPUTERNAME", "bad\xff");
  EXPECT_EQ(enrolment_body("k", "kill", std::nullopt)["label"], "machine");
  // A label given by the caller wins even when empty: the computer name is still the unreadable
  // one, which would have given "machine".
  EXPECT_EQ(enrolment_body("k", "kill", std::string(""))["label"], "");
  EXPECT_EQ(enrolment_body("k", "other", std::nullopt)["mode"], "kill");
}

TEST(SaveCredential, PrivateFileAndNoTemporaryLeftOnFailure) {
  fakes::FakePlatform fake;
  TempFolder dir;
  std::string state = dir.file("state");
  Json credential = {{"token", kToken}};
  ASSERT_TRUE(save_credential(state, credential));
  EXPECT_EQ(std::filesystem::status(state).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(state + "/agent.json").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(dir.read("state/agent.json"), R"({"token":")" + kToken + "\"}");

  // Each pair is an operation and a part of the path it fails on. "agent-" does not occur in
  // agent.json, so the first two rows aim at the temporary file.
  const std::pair<const char*, const char*> failures[] = {
      {"owner_only", "agent-"}, {"write", "agent-"}, {"rename", "agent.json"}};
  for (const auto& [operation, path_part] : failures) {
    // Without this the failure of the row before would stay armed and could strike first.
    fake.files.clear_failures();
    fake.files.fail(operation, path_part);
    auto saved = save_credential(state, Json{{"token", "other"}});
    EXPECT_EQ(testing::error_of(saved), "injected failure") << operation;
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(state)) {
      (void)entry;
      ++files;
    }
    EXPECT_EQ(files, 1u) << operation;  // agent.json alone, unchanged
    EXPECT_EQ(dir.read("state/agent.json"), R"({"token":")" + kToken + "\"}");
  }
}

TEST(CredentialFromAnswer, ValuesKeptAndBounded) {
  struct Case {
    std::string answer;
    std::string key;
    Json stored;
  };
  // An unusable decide_after falls back to 20, while interval and pulse are pulled to their
  // nearest bound when they are integers: 10 becomes 60 and 99999 becomes 3600. A fraction, a
  // string or a number beyond the signed 64-bit range gives the default instead, 300 for interval
  // and 60 for pulse. Words are compared with their case.
  const Case cases[] = {
      {R"({"decide_after":700})", "decide_after", 20},
      {R"({"decide_after":5})", "decide_after", 5},
      {R"({"decide_after":-3})", "decide_after", 20},
      {R"({"decide_after":600.0})", "decide_after", 20},
      {R"({"interval":10})", "interval", 60},
      {R"({"interval":99999})", "interval", 3600},
      {R"({"interval":120.5})", "interval", 300},
      {R"({"interval":18446744073709551615})", "interval", 300},
      {R"({"interval":-9223372036854775808})", "interval", 60},
      {R"({"pulse":-4})", "pulse", 30},
      {R"({"pulse":"45"})", "pulse", 60},
      {R"({"fallback":"HOLD"})", "fallback", "kill"},
      {R"({"fallback":"hold"})", "fallback", "hold"},
      {R"({"mode":"decide"})", "mode", "decide"},
      {R"({"mode":"Decide"})", "mode", "report"},
      {R"({})", "mode", "report"},
      {R"({"state_key":")" + std::string(63, 'a') + "\"}", "state_key", ""},
      {R"({"state_key":")" + std::string(64, 'a') + "\"}", "state_key", std::string(64, 'a')},
      {R"({"device_id":7})", "device_id", ""},
      {R"({"device_id":"d-1"})", "device_id", "d-1"},
  };
  for (const Case& c : cases) {
    // The parse result is dereferenced unchecked, so each answer in the table must be valid JSON.
    Json credential = credential_from_answer(*parse_json(c.answer), "https://f.test", "");
    EXPECT_EQ(credential[c.key], c.stored) << c.answer;
    // The number of fields does not depend on the answer; even an empty object yields the full
    // set.
    EXPECT_EQ(credential.size(), 11u);
  }
}

}  // namespace
}  // namespace brevant
