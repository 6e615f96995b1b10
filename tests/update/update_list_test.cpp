/*
 * Follows an update list from the site to the decision whether it offers something newer: its
 * signature, its text, the order of versions, the download, and all of these together in
 * fetch_update_list. The parsers are called directly with tables of good and bad text, while the
 * fetch tests talk to a Peer loaded with answers beforehand. Where a Peer holds several answers,
 * their order has to match the order of the calls. A last test covers the names of the files kept
 * beside the program.
 */
#include <gtest/gtest.h>

#include "base/sha256.h"
#include "fakes/fake_platform.h"
#include "support/error_of.h"
#include "support/peer.h"
#include "support/update_signing.h"
#include "update/update.h"

namespace brevant {
namespace {

using testing::Peer;
using testing::peer_answer;

// As long as a SHA-256 in hexadecimal. No program is downloaded in these tests, so it need not
// match anything.
const std::string kHash(64, 'a');

std::string answer_of(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// The tests below sign with the fixture key and expect success, which rests on the second slot
// holding its public half.
TEST(UpdateKeys, TestProgramCarriesTheFixtureKey) {
  EXPECT_EQ(update_key_slots()[1], testing::public_key_hex(testing::test_update_key_pem()));
}

// White space around the signature is allowed, but the list counts byte for byte: one space added
// at its end breaks the signature.
TEST(UpdateSignature, KeysAndSignatureForms) {
  const std::string list = "brevant 1.3.0\n";
  const std::string test_key = testing::test_update_key_pem();
  const std::string signature = testing::sign_hex(test_key, list);
  const std::array<std::string_view, 2> slots = update_key_slots();
  EXPECT_TRUE(list_is_signed(list, signature, slots));
  EXPECT_TRUE(list_is_signed(list, signature + "\n", slots));
  EXPECT_TRUE(list_is_signed(list, " " + signature + "\r\n", slots));
  EXPECT_FALSE(list_is_signed(list + " ", signature, slots));
  // 126 digits decode to 63 bytes, one short of a signature; 127 digits do not decode at all.
  EXPECT_FALSE(list_is_signed(list, signature.substr(0, 126), slots));
  EXPECT_FALSE(list_is_signed(list, signature.substr(0, 127), slots));
  // With both slots empty no key is left to accept even a good signature.
  EXPECT_FALSE(list_is_signed(list, signature, {"", ""}));

  const std::string other = testing::fresh_ed25519_key_pem();
  EXPECT_FALSE(list_is_signed(list, testing::sign_hex(other, list), slots));
  std::string other_public = testing::public_key_hex(other);
  // A slot that is not hexadecimal is passed over, and the next one is still tried.
  EXPECT_TRUE(list_is_signed(list, testing::sign_hex(other, list), {"zz", other_public}));

  // Under a key of small order (here the neutral point) the signature R = that point, S = 0
  // holds for every message; such a slot counts as empty.
  const std::string neutral = "01" + std::string(62, '0');
  const std::string forged = "01" + std::string(126, '0');
  EXPECT_FALSE(list_is_signed(list, forged, {neutral, ""}));
  std::string negative_neutral = neutral;
  // Digits 62 and 63 spell the last of the 32 bytes. Turning it from 00 into 80 sets its top bit,
  // where Ed25519 keeps the sign of x.
  negative_neutral[62] = '8';  // the same point with its sign bit set
  EXPECT_FALSE(list_is_signed(list, forged, {negative_neutral, ""}));
}

TEST(UpdateList, Format) {
  const std::string entry = kHash + "  brevant-windows.exe";
  struct Case {
    std::string text;
    bool ok;
    std::string version;
    std::vector<std::string> names;
  };
  // Accepted: either line ending, blank lines, a missing last line feed, extra spaces around the
  // version and a list without entries. Exactly two spaces part hash and name, so a third belongs
  // to the name: three spaces and "a b " give " a b ". Refused: a first line that does not start
  // with "brevant " exactly, five version parts, a hash that is not 64 hexadecimal digits, and a
  // name that is empty or holds a slash or backslash.
  const Case cases[] = {
      {"brevant 1.3.0\n" + entry + "\n", true, "1.3.0", {"brevant-windows.exe"}},
      {"brevant 1.3.0\r\n" + entry + "\r\n", true, "1.3.0", {"brevant-windows.exe"}},
      {"brevant  1.3.0 \n\n  \n" + entry, true, "1.3.0", {"brevant-windows.exe"}},
      {"brevant 1.3.0", true, "1.3.0", {}},
      {"brevant 1.3.0\n" + kHash + "   a b ", true, "1.3.0", {" a b "}},
      {"brevant 1.3.0\n" + std::string(64, 'F') + "  x", true, "1.3.0", {"x"}},
      {"", false, "", {}},
      {"Brevant 1.3.0\n", false, "", {}},
      {" brevant 1.3.0\n", false, "", {}},
      {"brevant 1.3.0.0.0\n", false, "", {}},
      {"brevant \n", false, "", {}},
      {"brevant 1.3.0\n" + std::string(63, 'a') + "  x", false, "", {}},
      {"brevant 1.3.0\n" + kHash + " x", false, "", {}},
      {"brevant 1.3.0\n" + kHash + "  ", false, "", {}},
      {"brevant 1.3.0\n" + kHash + "  a/b", false, "", {}},
      {"brevant 1.3.0\n" + kHash + "  a\\b", false, "", {}},
      {"brevant 1.3.0\n" + std::string(63, 'a') + "g  x", false, "", {}},
      {"brevant 1.3.0\n " + kHash + "  x", false, "", {}},
  };
  for (const Case& c : cases) {
    auto got = parse_update_list(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(got.error(), "the update list was not understood");
      continue;
    }
    EXPECT_EQ(got->version_text, c.version);
    std::vector<std::string> names;
    for (const UpdateEntry& e : got->entries) {
      names.push_back(e.name);
      // The accepted hashes are all 'a' or all 'F', and the latter must come back in lower case.
      // An 'F' left as it was would be compared with 64 times 'a' and fail.
      EXPECT_EQ(e.hash, std::string(64, e.hash[0] == 'f' ? 'f' : 'a'));
    }
    EXPECT_EQ(names, c.names) << c.text;
  }
}

TEST(UpdateList, VersionsAndHex) {
  using V = std::vector<uint64_t>;
  EXPECT_EQ(parse_version("1.2.0"), (V{1, 2, 0}));
  // The largest uint64_t still fits; the same number plus one is among the refused texts below, so
  // a part that overflows is an error and does not wrap. One plus sign before the first number is
  // let through.
  EXPECT_EQ(parse_version("+1.18446744073709551615"), (V{1, 18446744073709551615u}));
  for (const char* bad : {"", "1.", ".1", "1..2", "1.2.3.4.5", "1 .2", "-1",
                          "1.18446744073709551616", "1.+", "1.++2", "a"}) {
    EXPECT_EQ(parse_version(bad), std::nullopt) << bad;
  }
  EXPECT_LT(*parse_version("1.9"), *parse_version("1.10"));
  EXPECT_LT(*parse_version("1.2.0"), *parse_version("1.2.0.0"));
  EXPECT_LT(*parse_version("1.2"), *parse_version("1.2.0"));

  EXPECT_EQ(decode_hex(" 0aFf\n"), std::string("\x0a\xff", 2));
  // Empty text is valid and gives no bytes, unlike the nullopt of the failures below.
  EXPECT_EQ(decode_hex(""), std::string());
  EXPECT_EQ(decode_hex("abc"), std::nullopt);
  EXPECT_EQ(decode_hex("0g"), std::nullopt);
  // Two bytes outside ASCII: the number of characters is even, so it is the digits that are
  // refused.
  EXPECT_EQ(decode_hex("\xc3\xa9"), std::nullopt);
}

TEST(FetchFromSite, AddressesAndAnswers) {
  const std::string body(65536, 'x');
  Peer peer(Json::array({peer_answer(answer_of("200 OK", "abc"))}));
  std::string site = peer.url();
  struct Case {
    std::string base;
    std::string result;  // the body, or the error
    std::string request_path;
  };
  // Repeated and closing slashes are folded, so "//a/b/" asks for /a/b/update.txt. Two dots are
  // refused only as a whole path segment: "/a..b/c" passes, "/a/../b" does not. Spaces, '#', '?',
  // backslashes and control characters are refused too, since they would change the request's
  // meaning or its lines.
  const Case cases[] = {
      {site, "abc", "/update.txt"},
      {site + "/", "abc", "/update.txt"},
      {site + "//a/b/", "abc", "/a/b/update.txt"},
      {site + "/a..b/c", "abc", "/a..b/c/update.txt"},
      {"127.0.0.1", "The site address must start with https://", ""},
      {site + "/a/../b", "The site address is not understood.", ""},
      {site + "/..", "The site address is not understood.", ""},
      {site + "/a b", "The site address is not understood.", ""},
      {site + "/a#b", "The site address is not understood.", ""},
      {site + "/a?b", "The site address is not understood.", ""},
      {site + "/a\\b", "The site address is not understood.", ""},
      {site + "/a\r\nHost: x", "The site address is not understood.", ""},
      {site + "/a\x7f", "The site address is not understood.", ""},
      {"http://fleet.test/a", "The server address must start with https://", ""},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    auto got = fetch_from_site(c.base, "/update.txt", 100);
    EXPECT_EQ(got ? got->bytes : got.error(), c.result) << c.base;
    if (c.request_path.empty()) continue;
    // Only cases that expect a request are counted, so each of them must have made exactly one.
    ++sent;
    ASSERT_EQ(peer.requests().size(), sent);
    EXPECT_TRUE(peer.requests().back().starts_with("GET " + c.request_path + " HTTP/1.1\r\n"));
  }
}

TEST(FetchFromSite, SizesAndStatuses) {
  // The answers are used up in this order by the four calls below. The first body is exactly as
  // long as the limit of 65536 bytes and the second is one byte longer.
  Peer peer(Json::array({peer_answer(answer_of("200 OK", std::string(65536, 'x'))),
                         peer_answer(answer_of("200 OK", std::string(65537, 'x'))),
                         peer_answer(answer_of("404 Not Found", "")),
                         peer_answer("HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n")}));
  auto exact = fetch_from_site(peer.url() + "/s", "/update.txt", 65536);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->bytes, std::string(65536, 'x'));
  // Taken over the pieces as they came, and the same as over the whole file.
  EXPECT_EQ(exact->sha256, sha256(exact->bytes));
  EXPECT_EQ(testing::error_of(fetch_from_site(peer.url() + "/s", "/update.txt", 65536)),
            "/s/update.txt is larger than expected");
  EXPECT_EQ(testing::error_of(fetch_from_site(peer.url(), "/update.txt", 65536)),
            "the site answered 404 for /update.txt");
  // A redirect is reported like any other status that is not a success; its Location is not
  // followed.
  EXPECT_EQ(testing::error_of(fetch_from_site(peer.url(), "/update.txt", 65536)),
            "the site answered 302 for /update.txt");
}

TEST(FetchUpdateList, SignedNewerSameAndBroken) {
  const std::string key = testing::test_update_key_pem();
  auto serve = [&](const std::string& list, const std::string& signature) {
    return Json::array(
        {peer_answer(answer_of("200 OK", list)), peer_answer(answer_of("200 OK", signature))});
  };
  struct Case {
    std::string list;
    std::string signature;  // empty: signed with the test key
    std::string outcome;    // "newer 1.2.1", "none", or the error
  };
  // The two lists that are "not understood" are signed with the test key, so it is their text that
  // fails and not the signature.
  const Case cases[] = {
      {"brevant 1.2.1\n" + kHash + "  brevant-windows.exe\n", "", "newer 1.2.1"},
      {"brevant 1.2.0.0\n", "", "newer 1.2.0.0"},
      {"brevant 1.2.0\n", "", "none"},
      {"brevant 1.1.9\n", "", "none"},
      {"brevant 1.3.0\n", testing::sign_hex(testing::fresh_ed25519_key_pem(), "brevant 1.3.0\n"),
       "the update list is not signed by this project: nothing was installed"},
      {"brevant 1.3.0\n", "\xff",
       "the update list is not signed by this project: nothing was installed"},
      {"brevant 1.3.0\n\xff", "", "the update list was not understood"},
      {"brevant 1.3.0\nx\n", "", "the update list was not understood"},
  };
  // One peer serves each case's list and signature in turn.
  Json answers = Json::array();
  for (const Case& c : cases) {
    // An empty signature is replaced here, so a case cannot serve an empty one as it stands.
    std::string signature = c.signature.empty() ? testing::sign_hex(key, c.list) : c.signature;
    for (const Json& answer : serve(c.list, signature)) answers.push_back(answer);
  }
  Peer peer(answers);
  // Has to run through the cases in the same order as the loop above. Each call takes two answers,
  // list and then signature; one that stopped after the list would leave its signature to the next
  // case.
  for (const Case& c : cases) {
    UpdateCheck got = fetch_update_list(peer.url());
    std::string outcome = !got ? got.error()
                          : std::holds_alternative<NothingNewer>(*got)
                              ? "none"
                              : "newer " + std::get<UpdateList>(*got).version_text;
    EXPECT_EQ(outcome, c.outcome) << c.list;
  }
}

TEST(MakeSiblingPath, NamesBesideTheProgram) {
  // Stands in for the platform while it lives, and supplies the path separator that is changed
  // further down.
  fakes::FakePlatform fake;
  struct Case {
    std::string program, tag, sibling;
  };
  // A closing ".exe" in lower case stays at the end, with the tag put before it; any other name,
  // ".EXE" included, gets the tag appended after a dot. A path that ends in a slash has no file
  // name, and "brevant" is used for it.
  const Case cases[] = {
      {"/opt/b/brevant.exe", "new", "/opt/b/brevant-new.exe"},
      {"/opt/b/brevant.EXE", "new", "/opt/b/brevant.EXE.new"},
      {"/opt/b/brevant", "old", "/opt/b/brevant.old"},
      {"/opt/b/.exe", "old", "/opt/b/-old.exe"},
      {"/opt/b/", "new", "/opt/b/brevant.new"},
      {"brevant", "new", "brevant.new"},
  };
  for (const Case& c : cases) EXPECT_EQ(make_sibling_path(c.program, c.tag), c.sibling);
  // The cases above are written with '/', so the separator changes only after they have run.
  fake.system.separator = '\\';
  EXPECT_EQ(make_sibling_path("C:\\Program Files\\Brevant\\brevant.exe", "old"),
            "C:\\Program Files\\Brevant\\brevant-old.exe");
}

}  // namespace
}  // namespace brevant
