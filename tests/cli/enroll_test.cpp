/*
 * Runs the `enroll` command as a separate program against a scripted peer and checks what it
 * sends, what it prints and what it leaves in the state folder. One helper builds the peer's raw
 * HTTP answers, and another runs the command with a state folder inside a fresh temporary one.
 * Successful runs are checked down to the stored credential and its permissions. Refused answers
 * and bad options must end with status 1, one exact error line and no agent.json.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "support/peer.h"
#include "support/run_cli.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

using testing::CliOptions;
using testing::Peer;
using testing::peer_answer;
using testing::run_cli;
using testing::TempFolder;

const std::string kToken(64, 'c');
const std::string kDamagedKey =
    "brevant: The enrolment key is damaged. Copy the whole join command again.\n";

// The length is taken from the body, so an empty one is announced as 0. `status` is everything
// after the HTTP version, such as "503 Busy".
std::string answer_of(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// Members of `extra` win over the defaults because they are merged last: passing protocol
// "kestrane-v2" replaces "kestrane-v1" and gives an answer that must be refused.
std::string granted(const Json& extra = Json::object()) {
  Json body = {{"protocol", "kestrane-v1"}, {"token", kToken}};
  body.update(extra);
  return answer_of("200 OK", body.dump());
}

std::vector<std::string> folder_names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  // A directory iterator promises no order, so the names are sorted to compare them with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

testing::CliRun enroll(const TempFolder& dir, std::vector<std::string> args,
                       const CliOptions& options = {}) {
  args.insert(args.begin(), {"--state-dir", dir.file("state"), "enroll"});
  return run_cli(args, options);
}

TEST(EnrollCommand, EnrolsAndWritesThePrivateCredential) {
  Json extra = {{"mode", "report"},
                {"device_id", "dev-1"},
                {"interval", 120},
                {"pulse", 45},
                {"decide_after", 30},
                {"fallback", "hold"},
                {"state_key", std::string(64, 'd')}};
  // The only answer scripted is the grant, which the first run uses.
  Peer peer(Json::array({peer_answer(granted(extra))}));
  TempFolder dir;
  // The trailing slash given here must be gone from both the printed address and the stored one.
  // The key comes from the environment, as no --key is passed.
  auto run = enroll(dir, {"--server", peer.url() + "/", "--mode", "report", "--label", "lab"},
                    {.env = {{"KESTRANE_ENROLL_KEY", "k-e-y"}}});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "Enrolled with " + peer.url() + ". Mode: report.\n");
  EXPECT_EQ(run.status, 0);

  // The request is compared byte for byte, so the order of the keys and the absence of spaces
  // count too.
  std::string body = R"({"key":"k-e-y","label":"lab","mode":"report","platform":"windows",)"
                     R"("protocol":"kestrane-v1","version":"1.2.0"})";
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0],
            "POST /v1/enroll HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                "\r\nUser-Agent: kestrane-agent/1.2.0\r\nAccept: application/json\r\n"
                "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);

  std::string text = dir.read("state/agent.json");
  Json credential = *parse_json(text);
  EXPECT_EQ(dump_json(credential), text);  // compact, keys ascending
  // The salt is in neither the request nor the answer, so its value can't be predicted. Its length
  // is checked, then it is removed so that the rest can be compared whole.
  std::string salt = credential["salt"];
  EXPECT_EQ(salt.size(), 64u);
  credential.erase("salt");
  EXPECT_EQ(credential, (Json{{"decide_after", 30},
                              {"device_id", "dev-1"},
                              {"fallback", "hold"},
                              {"interval", 120},
                              {"mode", "report"},
                              {"pin", ""},
                              {"pulse", 45},
                              {"server", peer.url()},
                              {"state_key", std::string(64, 'd')},
                              {"token", kToken}}));
  namespace fs = std::filesystem;
  // The test never creates this folder itself, so its owner-only mode is the program's doing.
  EXPECT_EQ(fs::status(dir.file("state")).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir.file("state/agent.json")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  // A single name also shows that no temporary file stayed beside the credential.
  EXPECT_EQ(folder_names(dir.file("state")), std::vector<std::string>{"agent.json"});

  // Once enrolled, enrolling again is refused and nothing is sent.
  run = enroll(dir, {"--server", peer.url(), "--key", "k"});
  EXPECT_EQ(run.err,
            "brevant: This machine is already enrolled. Run `forget` first to enrol it again.\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(peer.requests().size(), 1u);
}

// The key is split at its last dot: "a.b." followed by the pin sends "a.b" and keeps the pin for
// the stored credential. Without --mode the request asks for kill, and the granted pause is what
// gets reported. Without --label the computer's name is sent.
TEST(EnrollCommand, PinnedServiceAndLowerMode) {
  testing::TestCertificates certs;
  std::string pin = testing::TestCertificates::pin_of(certs.self_signed.cert);
  Peer peer(Json::array({peer_answer(granted({{"mode", "pause"}}))}), certs.self_signed);
  TempFolder dir;
  // A link named agent.json counts as not enrolled and is replaced by the file.
  std::filesystem::create_directories(dir.file("state"));
  // The link's target is never created, so the link dangles. Its folder has to be made first.
  std::filesystem::create_symlink(dir.file("elsewhere"), dir.file("state/agent.json"));
  auto run = enroll(dir, {"--server", peer.url(), "--key", "a.b." + pin},
                    {.env = {{"COMPUTERNAME", "HOST-7"}}});
  EXPECT_EQ(run.out, "Enrolled with " + peer.url() +
                         ". Mode: pause (the service allows no more than this).\n");
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_NE(peer.requests()[0].find(R"({"key":"a.b","label":"HOST-7","mode":"kill",)"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::is_symlink(dir.file("state/agent.json")));
  EXPECT_EQ((*parse_json(dir.read("state/agent.json")))["pin"], pin);
}

TEST(EnrollCommand, RefusalsWriteNothing) {
  // `requests` counts what this case alone sends, not the running total of the shared peer.
  struct Case {
    std::vector<std::string> answers;
    std::vector<std::string> extra_args;
    std::string err;
    std::size_t requests;
  };
  // A JSON array is refused as a response, while an object with a wrong protocol or an upper-case
  // token is refused as an enrolment answer, hence the two messages. Each row expects a single
  // request, so no failure here is retried, not even the 501 with --patient.
  const Case cases[] = {
      {{granted({{"protocol", "kestrane-v2"}})},
       {},
       "brevant: The enrolment answer was not understood.\n",
       1},
      {{answer_of("200 OK",
                  R"({"protocol":"kestrane-v1","token":")" + std::string(64, 'C') + "\"}")},
       {},
       "brevant: The enrolment answer was not understood.\n",
       1},
      {{answer_of("503 Busy", "")}, {}, "brevant: The service answered 503.\n", 1},
      {{answer_of("501 No", "")}, {"--patient"}, "brevant: The service answered 501.\n", 1},
      {{answer_of("200 OK", "[]")}, {}, "brevant: The service response was not understood.\n", 1},
  };
  // One peer serves the whole table, so the answers must be queued in the order the cases run. A
  // case that sent an extra request would take the answer meant for the next one.
  Json answers = Json::array();
  for (const Case& c : cases) {
    for (const std::string& a : c.answers) answers.push_back(peer_answer(a));
  }
  Peer peer(answers);
  std::size_t requests_before = 0;
  for (const Case& c : cases) {
    TempFolder dir;
    std::vector<std::string> args = {"--server", peer.url(), "--key", "k"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    auto run = enroll(dir, args);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, 1);
    // The peer's list keeps growing: in the third case it goes from 2 to 3, which makes 1.
    EXPECT_EQ(peer.requests().size() - requests_before, c.requests);
    requests_before = peer.requests().size();
    EXPECT_FALSE(dir.exists("state/agent.json"));
  }
}

TEST(EnrollCommand, OptionAndKeyErrors) {
  // The peer would grant an enrolment, so a mistake let through would show up as a success and a
  // recorded request.
  Peer peer(Json::array({peer_answer(granted())}));
  // A well-formed pin is 64 lower-case hex digits. The damaged keys below miss that by being
  // upper-case, one digit short (63) or empty after the dot.
  const std::string pin(64, 'a');
  struct Case {
    std::vector<std::string> args;
    CliOptions options;
    std::string err;
  };
  // An empty KESTRANE_ENROLL_KEY counts as not set, and a server address with a path is refused.
  const Case cases[] = {
      {{}, {}, "brevant: Give --server.\n"},
      {{"--key", "k"}, {}, "brevant: Give --server.\n"},
      {{"--server", peer.url()}, {}, "brevant: Give --key or set KESTRANE_ENROLL_KEY.\n"},
      {{"--server", peer.url()},
       {.env = {{"KESTRANE_ENROLL_KEY", ""}}},
       "brevant: Give --key or set KESTRANE_ENROLL_KEY.\n"},
      {{"--server", peer.url(), "--key", "k", "--mode", "halt"},
       {},
       "brevant: --mode is one of: report, pause, decide, kill.\n"},
      {{"--server", peer.url(), "--key", "k", "--label"}, {}, "brevant: --label needs a value.\n"},
      {{"--server", peer.url(), "--key", "k." + std::string(64, 'A')}, {}, kDamagedKey},
      {{"--server", peer.url(), "--key", "k." + pin.substr(1)}, {}, kDamagedKey},
      {{"--server", peer.url(), "--key", "k."}, {}, kDamagedKey},
      {{"--server", "https://fleet.test/api", "--key", "k"},
       {},
       "brevant: Give the server's address only, for example https://fleet.example.com\n"},
  };
  for (const Case& c : cases) {
    TempFolder dir;
    auto run = enroll(dir, c.args, c.options);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(dir.exists("state/agent.json"));
  }
  // Checked once after the loop, as it covers every case: all these errors must be found before
  // anything is sent.
  EXPECT_TRUE(peer.requests().empty());
}

}  // namespace
}  // namespace brevant
