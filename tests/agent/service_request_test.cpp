/*
 * Runs service_request against a local scripted peer and checks both what it returns and the bytes
 * it sent. The peer is given its answers up front and keeps the requests it receives, so a test
 * makes its calls first and inspects the requests afterwards. Success is compared as dumped JSON,
 * failure as display text plus an optional HTTP status. The last test covers random_between, which
 * needs no peer.
 */
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "support/peer.h"

namespace brevant {
namespace {

using testing::Peer;
using testing::peer_answer;

// Content-Length is taken from the body, so a size case fails for its size and not for a wrong
// header.
std::string answer_of(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// A JSON object of exactly `size` bytes.
std::string object_of_size(std::size_t size) {
  // The frame around the filler takes 8 bytes, 6 before it and 2 after, so size must be at least 8
  // or the subtraction wraps.
  return "{\"a\":\"" + std::string(size - 8, 'x') + "\"}";
}

TEST(ServiceRequest, AnswersAndErrors) {
  struct Case {
    std::string answer;
    std::string expected;  // the object as text, or the error's display text
    // Set only when the HTTP status itself is the error; a bad or oversized body under a 2xx
    // status leaves it empty.
    std::optional<uint16_t> status;
  };
  // A 204 passes the status check but its empty body is no JSON object, and "[]" parses but is not
  // an object either. The size limit is inclusive: 262144 bytes pass and 262145 fail.
  const Case cases[] = {
      {answer_of("200 OK", "{\"ok\":true}"), "{\"ok\":true}", std::nullopt},
      {answer_of("204 No Content", ""), "The service response was not understood.", std::nullopt},
      {answer_of("200 OK", "[]"), "The service response was not understood.", std::nullopt},
      {answer_of("200 OK", "{\"a\":"), "The service response was not understood.", std::nullopt},
      {answer_of("200 OK", object_of_size(262144)), object_of_size(262144), std::nullopt},
      {answer_of("200 OK", object_of_size(262145)), "The service response was too large.",
       std::nullopt},
      {answer_of("401 Unauthorized", "{}"), "The service answered 401.", 401},
      {"HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:1/\r\n\r\n", "The service answered 301.",
       301},
      {answer_of("199 Early", "{}"), "The service answered 199.", 199},
  };
  Json answers = Json::array();
  // Answers are queued in the order of the cases, and the loop below must call in that same order
  // to pair them up.
  for (const Case& c : cases) answers.push_back(peer_answer(c.answer));
  Peer peer(answers);
  for (const Case& c : cases) {
    // With no body the request goes out as a GET, and the key becomes the bearer token.
    auto got =
        service_request(peer.url(), "/v1/state", std::nullopt, std::string("key"), std::nullopt);
    if (got) {
      EXPECT_EQ(dump_json(*got), c.expected);
    } else {
      EXPECT_EQ(service_error_text(got.error()), c.expected);
      EXPECT_EQ(got.error().status(), c.status);
    }
  }
  // The redirect was not followed: one request per case reached the peer, all alike.
  std::vector<std::string> requests = peer.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_TRUE(requests[0].starts_with("GET /v1/state HTTP/1.1\r\n"));
  EXPECT_NE(requests[0].find("\r\nAuthorization: Bearer key\r\n"), std::string::npos);
}

TEST(ServiceRequest, BodyIsCompactJsonAndAddressIsChecked) {
  Peer peer(Json::array({peer_answer(answer_of("200 OK", "{}"))}));
  // The members are given as z, a and must arrive sorted as a, z without spaces.
  Json body = {{"z", 1}, {"a", Json::array({1, "x"})}};
  auto got = service_request(peer.url() + "/", "/v1/report", body, std::nullopt, std::nullopt);
  ASSERT_TRUE(got) << service_error_text(got.error());
  std::string request = peer.requests().at(0);
  EXPECT_TRUE(request.ends_with("\r\n\r\n{\"a\":[1,\"x\"],\"z\":1}")) << request;

  auto refused =
      service_request("http://fleet.test", "/v1/pulse", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(service_error_text(refused.error()), "The server address must start with https://");
  // The address is refused before any answer exists, so there is no status to report.
  EXPECT_FALSE(refused.error().status());
}

TEST(RandomBetween, BothEndsIncluded) {
  EXPECT_EQ(random_between(0.5, 1.5, 0), 0.5);
  // The draw is divided by 4294967295, the largest 32-bit value, not by 2 to the 32nd; otherwise
  // the upper end could not be reached.
  EXPECT_EQ(random_between(0.5, 1.5, 4294967295u), 1.5);
  EXPECT_EQ(random_between(0.6, 1.4, 2147483648u), 0.6 + 0.8 * 2147483648.0 / 4294967295.0);
  // Without a draw argument the result varies, so only the bounds can be checked.
  for (int i = 0; i < 100; ++i) {
    double r = random_between(0.7, 1.3);
    EXPECT_GE(r, 0.7);
    EXPECT_LE(r, 1.3);
  }
}

}  // namespace
}  // namespace brevant
