/*
 * Runs the HTTP client over real sockets against a local peer that plays scripted answers and
 * records the requests it receives. The plain tests check the exact bytes sent, the time-outs, the
 * deadline and the size cap. The TLS tests share one set of certificates, made once for the suite,
 * and check pins, names, dates and the way a connection ends. Failures are compared by their text,
 * where a common prefix marks an exchange that could not be completed with the service.
 */
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/silent_addresses.h"
#include "support/error_of.h"
#include "support/full_listener.h"
#include "support/peer.h"

namespace brevant {
namespace {

using testing::Peer;
using testing::peer_answer;
using testing::TestCertificates;

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
const std::string kReached = "The service could not be reached: ";

// The operation time-out bounds a single step such as a connect or a read, not the whole exchange;
// a test about total time sets a deadline on top.
HttpLimits short_limits(std::size_t body_limit = 1000) {
  HttpLimits limits;
  limits.body_limit = body_limit;
  limits.operation_timeout = std::chrono::milliseconds(2000);
  return limits;
}

// The header lines common to the requests, in the order they are sent. The path is fixed, so the
// result fits only requests for /v1/enroll, and the caller adds the optional headers and the
// closing blank line.
std::string head(const std::string& method, const std::string& host) {
  return method + " /v1/enroll HTTP/1.1\r\nHost: " + host +
         "\r\nUser-Agent: kestrane-agent/1.2.0\r\nAccept: application/json\r\n"
         "Content-Type: application/json\r\nConnection: close\r\n";
}

TEST(HttpClient, RequestBytesAsSent) {
  struct Case {
    std::optional<std::string> body, bearer;
    bool ipv6;
    std::string expected_tail;  // after the fixed head lines
  };
  // The presence of a value counts, not its content: an empty body still makes a POST with
  // Content-Length: 0, and an empty bearer still sends its header, while an absent one leaves no
  // trace. The 7 in the third row is the byte length of {"a":1}.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, "\r\n"},
      {std::string(), std::nullopt, false, "Content-Length: 0\r\n\r\n"},
      {std::string("{\"a\":1}"), std::string("tok"), false,
       "Authorization: Bearer tok\r\nContent-Length: 7\r\n\r\n{\"a\":1}"},
      {std::nullopt, std::string(), true, "Authorization: Bearer \r\n\r\n"},
  };
  // One scripted answer serves three of the rows, so the test relies on the peer giving it again
  // for later requests.
  Peer peer4(Json::array({peer_answer(kOk)}));
  Peer peer6(Json::array({peer_answer(kOk)}), {}, true);
  for (const Case& c : cases) {
    const Peer& peer = c.ipv6 ? peer6 : peer4;
    auto got =
        send_http_request(peer.url(), "/v1/enroll", c.body, c.bearer, std::nullopt, short_limits());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "{}");
    // The peer's port is not the default one, so it belongs in the Host line, and an IPv6 address
    // needs brackets to keep its colons apart from the port.
    std::string host = (c.ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(peer.port());
    // Calling back() on an empty list would be undefined, so a missing request has to end the test
    // first.
    ASSERT_FALSE(peer.requests().empty());
    EXPECT_EQ(peer.requests().back(), head(c.body ? "POST" : "GET", host) + c.expected_tail);
  }
}

TEST(HttpClient, ChunkedAnswerAndEarlyFailures) {
  Peer peer(Json::array({peer_answer(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n4\r\nWiki\r\n5;x=1\r\npedia\r\n"
      "0\r\n\r\n")}));
  auto got =
      send_http_request(peer.url(), "/", std::nullopt, std::nullopt, std::nullopt, short_limits());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->body, "Wikipedia");

  // Nothing listens on a port the peer gave up: the connect error comes with the prefix.
  auto refused = send_http_request("http://127.0.0.1:1", "/", std::nullopt, std::nullopt,
                                   std::nullopt, short_limits());
  EXPECT_EQ(testing::error_of(refused), kReached + "Connection refused (os error 111)");
  // The address is refused before a connect is tried, which is why this error comes without the
  // prefix.
  auto bad = send_http_request("https://[::1]:99999", "/", std::nullopt, std::nullopt, std::nullopt,
                               short_limits());
  EXPECT_EQ(testing::error_of(bad), "The server address is not understood.");
}

TEST(HttpClient, PlainEndsAndLimits) {
  // A peer that never answers is ended by the operation time-out.
  {
    Json silent = peer_answer(kOk);
    silent["delay"] = 5;
    Peer peer(Json::array({silent}));
    HttpLimits limits = short_limits();
    // Far shorter than the peer's delay, so the wait for the first byte of the answer is what runs
    // out.
    limits.operation_timeout = std::chrono::milliseconds(300);
    auto got = send_http_request(peer.url(), "/", std::nullopt, std::nullopt, std::nullopt, limits);
    EXPECT_EQ(testing::error_of(got), kReached + "Connection timed out (os error 110)");
  }
  // One that trickles a byte at a time never trips the per-operation time-out, but the
  // deadline of the whole exchange ends it.
  {
    // The answer is 240 bytes long, 40 for kOk and 200 spaces; at 0.05 seconds a byte it would
    // take about 12 seconds. Each read gets its byte well within the 2 seconds of the operation
    // time-out, so nothing but the deadline can end the exchange.
    Json trickle = peer_answer(kOk + std::string(200, ' '));
    trickle["trickle"] = 0.05;
    Peer peer(Json::array({trickle}));
    HttpLimits limits = short_limits();
    limits.deadline = std::chrono::seconds(1);
    auto begin = std::chrono::steady_clock::now();
    auto got = send_http_request(peer.url(), "/", std::nullopt, std::nullopt, std::nullopt, limits);
    EXPECT_EQ(testing::error_of(got), kReached + "the answer took more than 1 seconds.");
    // Shows that the exchange was cut off rather than read to its end and refused afterwards.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  }
  // More than limit + 16 KiB is cut at the cap without an error.
  {
    std::string head_text = "HTTP/1.1 200 OK\r\n\r\n";
    Json big = peer_answer(head_text);
    big["pad"] = Json::array({"x", 100000});
    Peer peer(Json::array({big}));
    auto got = send_http_request(peer.url(), "/", std::nullopt, std::nullopt, std::nullopt,
                                 short_limits(1000));
    ASSERT_TRUE(got) << got.error();
    // The cap of 1000 + 16384 = 17384 bytes covers head and body together. The head takes 19 of
    // them, which leaves 17365 bytes of the 100000 sent.
    EXPECT_EQ(got->body.size(), 1000 + 16384 - head_text.size());
  }
  // A chunked body cut before its last chunk does not decode.
  {
    // 186a0 is 100000 in hexadecimal, the length of the padding, and the tail closes the body
    // properly. The answer as sent is valid, so the error can come only from the cut at the cap,
    // which falls inside the chunk.
    Json big = peer_answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n186a0\r\n");
    big["pad"] = Json::array({"x", 100000});
    big["tail"] = "\r\n0\r\n\r\n";
    Peer peer(Json::array({big}));
    auto got = send_http_request(peer.url(), "/", std::nullopt, std::nullopt, std::nullopt,
                                 short_limits(1000));
    EXPECT_EQ(testing::error_of(got), "The service response was not understood.");
  }
}

// Several silent addresses behind one name: the exchange's deadline still ends it, whatever
// each connect could have taken.
TEST(HttpClient, SilentAddressesEndWithTheDeadline) {
  // Its queue must be full for a connect to stay unanswered; on a system where it does not fill,
  // connects could succeed and the test would prove nothing, so it is skipped.
  testing::FullListener listener;
  if (!listener.full()) GTEST_SKIP() << "the system here does not let a listener's queue fill";
  // The native network is passed along so that the connects are real ones, while the list of
  // addresses is the one given here.
  testing::SilentAddresses network({"127.0.0.1", "127.0.0.1", "127.0.0.1"}, std::chrono::seconds(0),
                                   platform::native().network);
  platform::Platform table = platform::native();
  table.network = &network;
  platform::ScopedPlatform scope(table);
  HttpLimits deadline_limits = short_limits();
  // Longer than the deadline on purpose: a client that used it unshortened could spend 5 seconds
  // on the first address alone.
  deadline_limits.operation_timeout = std::chrono::seconds(5);
  deadline_limits.deadline = std::chrono::seconds(2);
  const auto begin = std::chrono::steady_clock::now();
  auto got = send_http_request("http://fleet.localhost:" + std::to_string(listener.port()), "/",
                               std::nullopt, std::nullopt, std::nullopt, deadline_limits);
  EXPECT_EQ(testing::error_of(got), kReached + "the answer took more than 2 seconds.");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  // With an empty list the loop below would check nothing and still pass.
  ASSERT_FALSE(network.timeouts().empty());
  for (auto timeout : network.timeouts()) EXPECT_LE(timeout, std::chrono::seconds(2));
}

// The certificates are created once before the first test of the suite and deleted after the last.
// The tests share them, so they take them by const reference and must not change them.
class HttpTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = new TestCertificates(); }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }
  static TestCertificates* certificates_;
};
TestCertificates* HttpTls::certificates_ = nullptr;

TEST_F(HttpTls, PinnedSelfSigned) {
  const TestCertificates& certs = *certificates_;
  // The pin is computed from the very certificate the peer presents, so the exchange is accepted
  // although no authority has signed it.
  std::string pin = TestCertificates::pin_of(certs.self_signed.cert);
  Peer peer(Json::array({peer_answer(kOk)}), certs.self_signed);
  auto got =
      send_http_request(peer.url(), "/v1/enroll", std::nullopt, std::nullopt, pin, short_limits());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->body, "{}");
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0], head("GET", "127.0.0.1:" + std::to_string(peer.port())) + "\r\n");
  // Any other pin (upper case included) ends the exchange before a request is sent.
  std::string upper = pin;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The right length with wrong digits, and the right digits in the wrong case: the comparison is
  // exact in both respects.
  for (const std::string& wrong : {std::string(64, '0'), upper}) {
    got =
        send_http_request(peer.url(), "/", std::string("{}"), std::nullopt, wrong, short_limits());
    EXPECT_EQ(
        testing::error_of(got),
        kReached + "The service did not present the certificate this machine was told to expect.");
  }
  // Without a pin a self-signed certificate does not chain to any root.
  got = send_http_request(peer.url(), "/", std::nullopt, std::nullopt, "", short_limits());
  // Only the start is compared, because the rest of the message gives the detail of the failed
  // check.
  EXPECT_TRUE(testing::error_of(got).starts_with(kReached + "certificate verify failed"))
      << testing::error_of(got);
  EXPECT_EQ(peer.requests().size(), 1u);  // none of the refused exchanges sent its request
}

TEST_F(HttpTls, TestAuthorityNamesAndDates) {
  const TestCertificates& certs = *certificates_;
  HttpLimits limits = short_limits();
  // Makes the test authority known for calls that pass these limits, and for no others.
  limits.extra_roots_pem = certs.ca_pem;
  struct Case {
    const testing::PeerTls* tls;
    std::string host;
    bool pinned;
    std::string error;  // empty: accepted; else the start of the error
  };
  // Without a pin the name or address called and the dates must both fit the certificate. The last
  // two rows use the same expired certificate: refused by the usual checks, accepted once its pin
  // is given, since the pin then decides.
  const Case cases[] = {
      {&certs.right_name, "localhost", false, ""},
      {&certs.right_name, "127.0.0.1", false, ""},
      {&certs.other_name, "localhost", false,
       kReached + "certificate verify failed: hostname mismatch"},
      {&certs.expired, "localhost", false,
       kReached + "certificate verify failed: certificate has expired"},
      {&certs.expired, "localhost", true, ""},
  };
  // One peer answers every case with the certificate of that case.
  Json answers = Json::array();
  // The answers must stand in the order of the cases, because the peer picks the certificate by
  // the turn of the connection. A refused handshake uses up its turn too.
  for (const Case& c : cases) answers.push_back(peer_answer(kOk, *c.tls));
  // One more turn for the call after the loop, which leaves out the test authority.
  answers.push_back(peer_answer(kOk, certs.right_name));
  Peer peer(answers, certs.right_name);
  for (const Case& c : cases) {
    std::optional<std::string> pin;
    if (c.pinned) pin = TestCertificates::pin_of(c.tls->cert);
    // The host in the URL is the name the certificate is checked against, so the same peer is
    // reached as localhost or by its address.
    auto got = send_http_request(peer.url(c.host), "/", std::nullopt, std::nullopt, pin, limits);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.host << ": " << testing::error_of(got);
    } else {
      EXPECT_TRUE(testing::error_of(got).starts_with(c.error))
          << c.host << ": " << testing::error_of(got);
    }
  }
  // The test authority reaches the client only through the call: by default it is unknown.
  auto got = send_http_request(peer.url("localhost"), "/", std::nullopt, std::nullopt, std::nullopt,
                               short_limits());
  EXPECT_TRUE(testing::error_of(got).starts_with(kReached + "certificate verify failed"));
  // The IPv6 loopback address is checked as an address too.
  Peer peer6(Json::array({peer_answer(kOk)}), certs.right_name, true);
  EXPECT_TRUE(
      send_http_request(peer6.url(), "/", std::nullopt, std::nullopt, std::nullopt, limits));
}

// A peer may drop the connection without the TLS closing alert. An answer that has arrived by then
// is kept; if nothing has come, the early end is reported as an error.
TEST_F(HttpTls, ClosingWithoutCloseAlert) {
  const TestCertificates& certs = *certificates_;
  std::string pin = TestCertificates::pin_of(certs.self_signed.cert);
  Json abrupt = peer_answer(kOk);
  abrupt["close"] = "abrupt";
  {
    Peer peer(Json::array({abrupt}), certs.self_signed);
    auto got = send_http_request(peer.url(), "/", std::nullopt, std::nullopt, pin, short_limits());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->body, "{}");
  }
  // The same abrupt close, now with no byte of an answer before it.
  abrupt["send"] = "";
  Peer peer(Json::array({abrupt}), certs.self_signed);
  auto got = send_http_request(peer.url(), "/", std::nullopt, std::nullopt, pin, short_limits());
  EXPECT_EQ(testing::error_of(got), kReached + "unexpected eof while reading");
}

}  // namespace
}  // namespace brevant
