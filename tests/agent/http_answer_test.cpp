/*
 * Checks the parts of the HTTP client that need no connection: reading an answer, decoding chunked
 * bodies, parsing the server address, building the request head and comparing a certificate pin.
 * Most tests run a table of inputs through one function, with -1 or an empty optional marking
 * input that must be refused. An answer can be read from one string or from an AnswerBuffer filled
 * piece by piece, and both ways find the head, undo the chunking where the head asks for it and
 * hash the resulting body. The address tests feed parse_target, whose result request_bytes turns
 * into the Host line.
 */
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/http_parts.h"
#include "base/sha256.h"
#include "support/error_of.h"

namespace brevant {
namespace {

const std::string kNotUnderstoodText = "The service response was not understood.";

TEST(HttpAnswer, StatusLinesAndTransferCoding) {
  struct Case {
    std::string answer;
    int status;  // -1: not understood
    std::string body;
  };
  const std::string wiki = "4\r\nWiki\r\n5;x=1\r\npedia\r\n0\r\n\r\n";
  // The status is the second field between blanks; it may carry a plus sign and must fit in 0 to
  // 65535. Chunking is recognised in any letter case and within a list, but not when a blank
  // stands before the colon, and then the body stays as it came. The literal with the em space is
  // split in two because the digits of 503 would otherwise be read as part of the hex escape
  // before them.
  const Case cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 200, "{}"},
      {"HTTP/1.1   +200\tOK\r\n\r\nx", 200, "x"},
      {"HTTP/1.1\xe2\x80\x83"
       "503\r\n\r\n",
       503, ""},  // an em space separates fields too
      {"HTTP/1.1 65535\r\n\r\n", 65535, ""},
      {"HTTP/1.1 65536\r\n\r\n", -1, ""},
      {"HTTP/1.1 -1\r\n\r\n", -1, ""},
      {"HTTP/1.1 2OO\r\n\r\n", -1, ""},
      {"HTTP/1.1\r\n\r\n", -1, ""},
      {"\r\n\r\n", -1, ""},
      {"HTTP/1.1 200 OK\r\n", -1, ""},  // no blank line
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + wiki, 200, "Wikipedia"},
      {"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: gzip, Chunked\r\n\r\n" + wiki, 200, "Wikipedia"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\n\r\n" + wiki, 200, wiki},
      {"HTTP/1.1 200 OK\r\nX: 1\r\nTransfer-Encoding: identity\r\n\r\n" + wiki, 200, wiki},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n", -1, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", -1, ""},
  };
  for (const Case& c : cases) {
    auto got = read_http_answer(c.answer);
    // A refused answer holds no value, so the checks below, which dereference it, must be skipped.
    if (c.status < 0) {
      EXPECT_EQ(testing::error_of(got), kNotUnderstoodText) << c.answer;
      continue;
    }
    ASSERT_TRUE(got) << c.answer << got.error();
    EXPECT_EQ(got->status, c.status) << c.answer;
    EXPECT_EQ(got->body, c.body) << c.answer;
  }
}

TEST(HttpAnswer, ChunkedFraming) {
  struct Case {
    std::string body;
    std::optional<std::string> decoded;
  };
  // Sizes are hexadecimal, so "+A" announces ten bytes. Two more bytes are skipped after the data
  // without a look at them, and adding those two to ffffffffffffffff or fffffffffffffffe would
  // wrap to 1 or 0, so both sizes must be refused before they can pass as small. A zero size with
  // its line end completes the body; the blank line after it is not required.
  const Case cases[] = {
      {"4\r\nWiki\r\n5;x=1\r\npedia\r\n0\r\n\r\n", "Wikipedia"},
      {"4\r\nWiki\r\n5\r\npedia\r\n", std::nullopt},      // no last chunk
      {"+A\r\n0123456789\r\n0\r\n", "0123456789"},        // a leading "+", upper case
      {" a \r\n0123456789\r\n0\r\n", "0123456789"},       // blanks around the size
      {"4\r\nWikiXY0\r\n", "Wiki"},                       // the two bytes after data unread
      {"ffffffffffffffff\r\nab\r\n0\r\n", std::nullopt},  // a size near 2^64 cannot wrap
      {"fffffffffffffffe\r\nab\r\n0\r\n", std::nullopt},
      {"10000000000000000\r\nab\r\n0\r\n", std::nullopt},  // beyond 64 bits
      {"-1\r\nab\r\n0\r\n", std::nullopt},
      {"0x4\r\nWiki\r\n0\r\n", std::nullopt},
      {"\r\nWiki\r\n0\r\n", std::nullopt},   // empty size
      {"5\r\nWiki\r\n0\r\n", std::nullopt},  // too short for its size
      {"\xff\r\n0\r\n", std::nullopt},       // not UTF-8
      {"0\r\n", ""},
      {"0", std::nullopt},  // one byte left is not a chunk
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_chunked_body(c.body), c.decoded) << c.body;
  }
}

// However the answer is cut into pieces on its way in (the head's blank line split between two
// of them included), the head, the body and the body's SHA-256 taken as it came are those of the
// whole; an announced length larger than what comes, or than the cap, changes nothing.
TEST(HttpAnswer, PiecesAsTheyArriveGiveTheWholeAnswer) {
  const std::string body(60000, 'b');
  struct Case {
    std::string head;
    std::size_t cap;
    std::string body;
  };
  const std::string plain = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The cap counts the head as well, so plain.size() + 10 leaves ten bytes of body. The last row
  // announces a length that does not fit in 64 bits, and the body must still come through whole.
  const Case cases[] = {
      {plain, plain.size() + body.size(), body},
      {plain, plain.size() + 10, body.substr(0, 10)},
      {"HTTP/1.1 200 OK\r\ncontent-length: 99999999999999999999\r\n\r\n", 1 << 20, body},
  };
  for (const Case& c : cases) {
    // With pieces of 3 the plain head of 43 bytes is cut inside its blank line, which starts at
    // byte 39: one piece is "\r\n\r" and the next begins with "\n". Pieces of 1 cut it at each
    // byte.
    for (std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(16384)}) {
      // A new buffer for each piece size, since reading the answer moves the buffer away.
      http::AnswerBuffer answer(c.cap);
      const std::string whole = c.head + body;
      for (std::size_t at = 0; at < whole.size(); at += piece) answer.take(whole.substr(at, piece));
      auto got = http::read_http_answer(std::move(answer));
      ASSERT_TRUE(got) << piece;
      EXPECT_EQ(got->body, c.body) << piece;
      EXPECT_EQ(got->body_sha256, sha256(c.body)) << piece;
    }
  }
  auto decoded = read_http_answer(chunked + "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n");
  ASSERT_TRUE(decoded);
  // The hash covers the decoded body, not the chunk sizes and line ends that came with it.
  EXPECT_EQ(decoded->body_sha256, sha256("Wikipedia"));
}

TEST(HttpAnswer, HeadEndAndStatusField) {
  EXPECT_EQ(find_head_end("\r\n\r"), std::nullopt);
  // The result is the offset where the first blank line begins, even if more follow.
  EXPECT_EQ(find_head_end("ab\r\n\r\n\r\n\r\n"), 2u);
  EXPECT_EQ(parse_status_code("HTTP/1.1"), std::nullopt);
  // Returned as text and without blanks; the range of the number is not judged at this step.
  EXPECT_EQ(parse_status_code("  HTTP/1.1   404  Not Found"), "404");
}

TEST(HttpTarget, AddressForms) {
  const std::string error = "The server address is not understood.";
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    int port;  // -1: the address error
  };
  // An https address means TLS and port 443, another scheme means no TLS and port 80. Brackets are
  // taken off an IPv6 host. After them a colon must be followed by a valid port, while other text
  // is passed over. Without brackets, a port that is no number stays part of the host, but one
  // that is too large is an error.
  const Case cases[] = {
      {"https://fleet.test", true, "fleet.test", 443},
      {"https://fleet.test:443", true, "fleet.test", 443},
      {"https://fleet.test:8443", true, "fleet.test", 8443},
      {"http://127.0.0.1:8080", false, "127.0.0.1", 8080},
      {"ftp://fleet.test", false, "fleet.test", 80},
      {"https://[::1]:8443", true, "::1", 8443},
      {"https://[::1]", true, "::1", 443},
      {"https://[::1]x", true, "::1", 443},
      {"https://[::1]:+9", true, "::1", 9},
      {"https://fleet.test:abc", true, "fleet.test:abc", 443},
      {"https://[::1]:", true, "", -1},
      {"https://[::1]:99999", true, "", -1},
      {"https://[::1", true, "", -1},
      {"https://[]:80", true, "", -1},
      {"https://fleet.test:99999", true, "", -1},
      {"https://", true, "", -1},
      {"fleet.test", true, "", -1},
      {"https://fl\xc3\xa9t.test", true, "", -1},
  };
  for (const Case& c : cases) {
    auto got = http::parse_target(c.url);
    if (c.port < 0) {
      EXPECT_EQ(testing::error_of(got), error) << c.url;
      continue;
    }
    ASSERT_TRUE(got) << c.url;
    EXPECT_EQ(got->tls, c.tls) << c.url;
    EXPECT_EQ(got->host, c.host) << c.url;
    EXPECT_EQ(got->port, c.port) << c.url;
  }
}

TEST(HttpTarget, HostLineLeavesOutDefaultPorts) {
  struct Case {
    std::string url;
    std::string host_line;
  };
  // A port is left out only when it is the default of its own scheme, so port 80 stays in an https
  // address. The brackets that parse_target removed from an IPv6 host must be put back here.
  const Case cases[] = {
      {"https://fleet.test", "Host: fleet.test\r\n"},
      {"https://fleet.test:443", "Host: fleet.test\r\n"},
      {"https://fleet.test:80", "Host: fleet.test:80\r\n"},
      {"https://fleet.test:8443", "Host: fleet.test:8443\r\n"},
      {"http://fleet.test:80", "Host: fleet.test\r\n"},
      {"http://127.0.0.1:8080", "Host: 127.0.0.1:8080\r\n"},
      {"https://[::1]:8443", "Host: [::1]:8443\r\n"},
      {"https://[::1]", "Host: [::1]\r\n"},
  };
  for (const Case& c : cases) {
    auto target = http::parse_target(c.url);
    ASSERT_TRUE(target);
    std::string bytes = http::request_bytes(*target, "/", std::nullopt, std::nullopt);
    // The line end in front makes the match start a header line, and the one inside host_line
    // keeps "fleet.test" from matching "fleet.test:443".
    EXPECT_NE(bytes.find("\r\n" + c.host_line), std::string::npos) << c.url << bytes;
  }
}

TEST(HttpPin, DigestComparedWhole) {
  // SHA-256 of "abc".
  const std::string pin = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(http::pin_matches("abc", pin));
  std::string upper = pin;
  // The cast matters because toupper is undefined for a negative char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(http::pin_matches("abc", upper));
  // A correct beginning is not enough: one digit short must fail.
  EXPECT_FALSE(http::pin_matches("abc", pin.substr(0, 63)));
  EXPECT_FALSE(http::pin_matches("abd", pin));
}

}  // namespace
}  // namespace brevant
