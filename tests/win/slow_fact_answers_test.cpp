/*
 * Turns hand-written JSON answers into signature, DNS, Defender and security log results and
 * compares them with what is expected, and pins three query scripts by their digests. An answer
 * goes from text through values() into one reader, whose whole container is then compared, so a
 * row that should have been dropped fails a test just as a missing one does. Good and malformed
 * rows are mixed in one answer to show that a bad row does not stop the rows after it. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "base/random_hex.h"
#include "base/sha256.h"
#include "win/win.h"

namespace brevant {
namespace {

// The values of a JSON array text, as run_powershell hands them over.
std::vector<Json> values(std::string_view text) {
  return powershell_values(text);
}

TEST(SlowFactQueries, TheFixedScriptsAreUnchanged) {
  // The scripts are part of the contract with what reads their members; any edit shows here.
  auto digest = [](std::string_view script) {
    auto bytes = sha256(script);
    // The view points into the local digest bytes, so the hex text has to be built before the
    // lambda returns.
    return to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  };
  EXPECT_EQ(digest(kDnsCacheScript),
            "e4e21c227126322add71d74a649e24c769c4228b82231f444ccc62f187b02ae7");
  EXPECT_EQ(digest(kDefenderScript),
            "f5b4651435abaa55c688375b0001888d86bc5ed256aa766b7c28b465fcd33757");
  EXPECT_EQ(digest(kSecurityLogScript),
            "067aa72e290dd4fe68c3d6774dac03698e5f167d22ca4d98ca0ef19e52ec656c");
}

TEST(SignatureAnswer, StatusAndSignerPerPath) {
  std::string long_signer(130, 's');
  // Only the exact text "Valid" gives "signed" and "NotSigned" gives "unsigned"; a lower-case
  // "valid", a number or no status at all ends as "untrusted". A signer that is not a string reads
  // as empty.
  auto results = read_signature_answer(
      values(R"([{"Path":"C:\\a.exe","Status":"Valid","Signer":"CN=A <x>"},)"
             R"({"Path":"C:\\b.exe","Status":"NotSigned"},)"
             R"({"Path":"C:\\c.exe","Status":"HashMismatch","Signer":")" +
             long_signer +
             R"("},)"
             R"({"Path":"C:\\d.exe","Status":"valid","Signer":5},)"
             R"({"Path":"C:\\e.exe","Status":0},)"
             R"({"Path":"C:\\f.exe"},)"
             R"({"Path":"C:\\a.exe","Status":"NotSigned","Signer":"CN=Later"},)"
             R"({"Path":7,"Status":"Valid"},{"Status":"Valid"},"C:\\g.exe",null])"));
  // The path a.exe appears twice and the later row replaces both fields. Rows whose path is a
  // number or absent, and elements that are no objects, leave no entry. The signer of 130
  // characters is cut to 120.
  std::map<std::string, SignatureResult, std::less<>> expected = {
      {"C:\\a.exe", {"unsigned", "CN=Later"}},
      {"C:\\b.exe", {"unsigned", ""}},
      {"C:\\c.exe", {"untrusted", std::string(120, 's')}},
      {"C:\\d.exe", {"untrusted", ""}},
      {"C:\\e.exe", {"untrusted", ""}},
      {"C:\\f.exe", {"untrusted", ""}},
  };
  EXPECT_EQ(results, expected);
  // A bare object instead of an array still counts as one row. Each angle bracket becomes a space,
  // hence the two spaces before the x and one after it; the first answer can't show this because
  // its later row overwrites that signer.
  EXPECT_EQ(read_signature_answer(values(R"({"Path":"x","Status":"Valid","Signer":"CN=A <x>"})")),
            (std::map<std::string, SignatureResult, std::less<>>{{"x", {"signed", "CN=A  x "}}}));
}

TEST(DnsAnswer, AddressKeysAndNames) {
  // An entry is kept only if its data is a plain address: a host name, a zone suffix, a leading
  // space, a leading zero as in "05" or brackets drop the row, as does a missing or non-string
  // member.
  auto names = read_dns_answer(
      values(R"([{"Entry":"WWW.Example.com.","Data":"93.184.216.34"},)"
             R"({"Entry":"www.example.com","Data":"93.184.216.34"},)"
             R"({"Entry":"cdn.example.net","Data":"93.184.216.34"},)"
             R"({"Entry":"a.example","Data":"93.184.216.34"},)"
             R"({"Entry":"..v6.example..","Data":"2001:0DB8:0:0::0001"},)"
             R"({"Entry":"mapped.example","Data":"::ffff:192.0.2.1"},)"
             R"({"Entry":"...","Data":"192.0.2.2"},)"
             R"({"Entry":"ÄRGER.example","Data":"192.0.2.3"},)"
             R"({"Entry":"alias.example","Data":"www.example.com"},)"
             R"({"Entry":"zone.example","Data":"fe80::1%12"},)"
             R"({"Entry":"padded.example","Data":" 192.0.2.4"},)"
             R"({"Entry":"zeros.example","Data":"192.0.2.05"},)"
             R"({"Entry":"bracket.example","Data":"[::1]"},)"
             R"({"Entry":5,"Data":"192.0.2.6"},{"Data":"192.0.2.7"},{"Entry":"x.example"}])"));
  std::map<std::string, std::vector<std::string>, std::less<>> expected = {
      {"93.184.216.34", {"a.example", "cdn.example.net", "www.example.com"}},
      {"2001:db8::1", {"v6.example"}},
      {"::ffff:192.0.2.1", {"mapped.example"}},
      {"192.0.2.2", {""}},
      {"192.0.2.3", {"\xC3\xA4rger.example"}},
  };
  EXPECT_EQ(names, expected);
}

TEST(DefenderAnswer, DetectionsWithTheirDefaults) {
  // Flags count only as JSON true, so "yes" and 1 read as false. A time must be an integer that
  // fits: 1.5 and 18446744073709551615 fall back to 0, while -5 is kept. Rows without a non-empty
  // string id are dropped.
  auto detections = read_defender_answer(values(
      R"([{"Id":"{A}","Name":"Trojan:Win32/Evil","Executed":true,"Active":true,"At":1700000000,)"
      R"("Process":"C:\\evil.exe","Resource":"file:_C:\\Users\\x\\evil.exe"},)"
      R"({"Id":"{B}","Name":"","Executed":"yes","Active":1,"At":1.5,"Resource":"C:\\x.dll"},)"
      R"({"Id":"{C}","Name":7,"At":18446744073709551615,"Resource":"containerfile:_C:\\a.zip"},)"
      R"({"Id":"{D}","At":-5,"Resource":"amsi:"},)"
      R"({"Id":"{E}","Resource":"behavior:process:_123"},)"
      R"({"Id":"","Name":"empty id"},{"Id":3},{"Name":"no id"},[1]])"));
  std::vector<DefenderDetection> expected = {
      {"{A}", "Trojan:Win32/Evil", true, true, 1700000000.0, "C:\\evil.exe",
       "C:\\Users\\x\\evil.exe"},
      {"{B}", "a threat", false, false, 0.0, "", "C:\\x.dll"},
      {"{C}", "a threat", false, false, 0.0, "", "C:\\a.zip"},
      {"{D}", "a threat", false, false, -5.0, "", ""},
      {"{E}", "a threat", false, false, 0.0, "", "process:_123"},
  };
  EXPECT_EQ(detections, expected);

  std::string long_name(150, 'n'), long_process(90, 'p'), long_resource(320, 'r');
  auto clipped = read_defender_answer(values(R"({"Id":"{F}\u0001","Name":")" + long_name +
                                             R"(","Process":")" + long_process +
                                             R"(","Resource":"file:_)" + long_resource + R"("})"));
  // Stops the test here if the row was dropped, since indexing an empty vector below would be
  // undefined.
  ASSERT_EQ(clipped.size(), 1u);
  EXPECT_EQ(clipped[0].id, "{F}\x01");  // kept whole
  EXPECT_EQ(clipped[0].name, std::string(120, 'n'));
  EXPECT_EQ(clipped[0].process, std::string(80, 'p'));
  // The prefix goes before the cut: cutting "file:_" and 320 letters to 300 first would leave only
  // 294.
  EXPECT_EQ(clipped[0].resource, std::string(300, 'r'));
}

TEST(DefenderAnswer, SchemePrefixRule) {
  struct Case {
    std::string resource, expected;
  };
  // A prefix is removed up to its colon, along with one underscore if that follows directly, so
  // "file:__double" keeps its second one. A single letter is left alone, which protects drive
  // paths such as C:\Temp, and so are a prefix with a digit, an empty one and text without a
  // colon.
  const Case cases[] = {
      {"file:_C:\\Temp\\x.exe", "C:\\Temp\\x.exe"},
      {"C:\\Temp\\x.exe", "C:\\Temp\\x.exe"},
      {"regkey:HKLM\\Run", "HKLM\\Run"},
      {"file:__double", "_double"},
      {"amsi:", ""},
      {"amsi", "amsi"},
      {"a1:_x", "a1:_x"},
      {":_x", ":_x"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(without_scheme_prefix(c.resource), c.expected) << c.resource;
}

TEST(SecurityAnswer, KindsCountsAndAccounts) {
  // Kinds match by exact case, and a count must be a positive integer within the signed 64-bit
  // range: 0, 2.0, "2", 9223372036854775808 and a missing count each drop their row.
  auto findings = read_security_answer(
      values(R"([{"Kind":"kerberoast","Account":"svc\u0007user","Count":6},)"
             R"({"Kind":"logon_failures","Account":"","Count":250000},)"
             R"({"Kind":"log_cleared","Count":1},)"
             R"({"Kind":"privileged_group","Account":null,"Count":9223372036854775807},)"
             R"({"Kind":"dcsync","Account":"eve","Count":0},)"
             R"({"Kind":"DCSYNC","Account":"eve","Count":3},)"
             R"({"Kind":"dcsync","Account":"eve","Count":2.0},)"
             R"({"Kind":"dcsync","Account":"eve","Count":"2"},)"
             R"({"Kind":"dcsync","Account":"eve","Count":9223372036854775808},)"
             R"({"Kind":"dcsync","Account":"eve"},{"Kind":"other","Count":1},{"Count":1}])"));
  // Large counts are capped, not dropped: 250000 and 9223372036854775807 both become 100000. An
  // empty, null or absent account gets the placeholder, and the control character in the first
  // account turns into a space.
  std::vector<SecurityFinding> expected = {
      {"kerberoast", "svc user", 6},
      {"logon_failures", "unknown account", 100000},
      {"log_cleared", "unknown account", 1},
      {"privileged_group", "unknown account", 100000},
  };
  EXPECT_EQ(findings, expected);
  std::string long_account(90, 'a');
  auto clipped = read_security_answer(
      values(R"({"Kind":"dcsync","Account":")" + long_account + R"(","Count":1})"));
  ASSERT_EQ(clipped.size(), 1u);
  EXPECT_EQ(clipped[0].account, std::string(80, 'a'));
}

}  // namespace
}  // namespace brevant
