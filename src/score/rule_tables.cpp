/*
 * Matches command lines against tables of patterns and reports the labels of the rows that hit. A
 * table starts as a plain span over its rows, and its patterns are compiled together when first
 * asked for. matching_rule_labels then searches the text once and uses the returned indexes to
 * find the rows. Pattern order must therefore equal row order.
 */
#include <algorithm>

#include "score/score.h"

namespace brevant {
namespace {

// The limits inside the patterns hold off chance matches. The encoded-command row wants at least
// 16 Base64 characters after the switch, so "-e 5" does not count. The piped-download row allows
// no "|" or ";" between the tool and its pipe, so "curl x | sh" matches but "curl x; y | sh" does
// not.
constexpr RuleRow kRiskyCommandRules[] = {
    {R"re((?i)(^|\s)-e(n|nc|nco|ncod|ncode|ncoded|ncodedc|ncodedcommand)?\s+[A-Za-z0-9+/=]{16,})re",
     "encoded PowerShell command"},
    {R"re((?i)FromBase64String|Invoke-Expression|(^|[\s;(|])IEX([\s(]|$))re", "decode-and-run"},
    {R"re((?i)DownloadString|DownloadFile|Invoke-WebRequest|Invoke-RestMethod)re",
     "download from a script"},
    {R"re((?i)-w(indowstyle)?\s+hidden)re", "hidden window"},
    {R"re((?i)(curl|wget)\b[^|;]{0,200}\|\s*(ba|z|da)?sh\b)re", "download piped to a shell"},
    {R"re((?i)/dev/tcp/|\bnc\b[^|;]{0,80}\s-e\s|\bbash\s+-i\b)re", "reverse shell pattern"},
    {R"re((?i)base64\s+(-d|--decode)\b[^|;]{0,80}\|\s*(ba|z|da)?sh\b)re",
     "decode piped to a shell"},
    {R"re((?i)mshta(\.exe)?[\s"']+(https?:|javascript:|vbscript:)|regsvr32(\.exe)?\s.*/i:\s*https?:|rundll32(\.exe)?\s.*(javascript:|https?:))re",
     "a remote script run through a Windows system tool"},
    {R"re((?i)certutil(\.exe)?\s.*-urlcache\b.*https?:|bitsadmin(\.exe)?\s.*/transfer\b.*https?:)re",
     "a download through a Windows system tool"},
    {R"re((?i)(regsvr32|rundll32)(\.exe)?\s.*\\(Temp|AppData|Downloads|ProgramData|Users\\Public)\\)re",
     "a library loaded from a temporary or downloads folder"},
    {R"re((?is)socket\b.{0,200}(dup2|pty\.spawn|subprocess)|fsockopen\(.{0,120}(exec|proc_open|shell_exec))re",
     "a scripted reverse shell"},
};

constexpr RuleRow kCredentialTheftRules[] = {
    {R"re((?i)mimikatz|sekurlsa::|lsadump::|kerberos::(list|ptt|golden))re",
     "a credential dumping tool"},
    {R"re((?i)\brubeus\b|invoke-kerberoast|\bkerberoast\b|asreproast)re",
     "Kerberos ticket harvesting (Kerberoasting)"},
    {R"re((?i)dcsync|secretsdump|invoke-dcsync)re", "a domain replication dump (DCSync)"},
    {R"re((?i)ntdsutil\b.*\b(ifm|ntds)|\bntds\.dit\b)re", "a copy of the domain database"},
    {R"re((?i)comsvcs(\.dll)?[ ,#]+.*minidump|procdump(64)?(\.exe)?\s.*lsass|\blsass\.dmp\b)re",
     "a memory dump of the sign-in process"},
    {R"re((?i)reg(\.exe)?\s+save\s+hklm\\(sam|security|system)\b)re",
     "a copy of the local account database"},
};

// The account listing row needs the domain switch: "net user /domain" matches, a plain "net user"
// does not.
constexpr RuleRow kDirectoryReconRules[] = {
    {R"re((?i)nltest(\.exe)?\s+/(dclist|domain_trusts|dsgetdc))re", "domain controller lookup"},
    {R"re((?i)\bnet1?(\.exe)?\s+(group|user|accounts|localgroup)\b.*\s/do(main)?\b)re",
     "domain account listing"},
    {R"re((?i)\bdsquery(\.exe)?\s|\badfind(\.exe)?\b|setspn(\.exe)?\s+-(q|t)\b)re",
     "directory query tool"},
    {R"re((?i)get-ad(user|computer|group|groupmember|domain|trust|object)\b.*-filter\s+['"]?\*)re",
     "listing every directory object"},
    {R"re((?i)sharphound|bloodhound|get-(domain|net)(user|computer|group|controller)|invoke-(sharefinder|userhunter)|get-lapspasswords?|ms-mcs-admpwd)re",
     "directory mapping tool"},
};

}  // namespace

constinit const RuleTable RISKY_COMMAND_RULES{kRiskyCommandRules};
constinit const RuleTable CREDENTIAL_THEFT_RULES{kCredentialTheftRules};
constinit const RuleTable DIRECTORY_RECON_RULES{kDirectoryReconRules};

// Short words such as "id" need a border on both sides, so "/usr/bin/id" matches but "pid" does
// not. The pattern contains a bracket followed by a quote, which would end a raw string without
// the "re" delimiter.
constinit const FixedPattern DISCOVERY_PATTERN(
    R"re((?i)(^|[\s;&|("'/\\])(whoami|systeminfo|ipconfig|ifconfig|hostname|uname\s+-a|id|net1?\s+(user|localgroup)|cat\s+/etc/(passwd|shadow)|quser|tasklist|ps\s+(aux|-ef))(\.exe)?(\s|$|[;&|)"']))re");

const FixedPatternSet& RuleTable::patterns() const {
  // Threads that arrive during the first build wait for it to finish. If the build throws, the
  // flag stays unset and the next call tries again.
  std::call_once(once_, [this] {
    std::vector<std::string_view> sources;
    for (const RuleRow& row : rows_) sources.push_back(row.pattern);
    patterns_ = new FixedPatternSet(sources);
  });
  return *patterns_;
}

std::vector<std::string_view> matching_rule_labels(const RuleTable& table, std::string_view text) {
  std::vector<std::string_view> labels;
  for (std::size_t index : table.patterns().search(text))
    labels.push_back(table.rows()[index].label);
  // std::unique removes only neighbouring repeats, so the sort must come first. For "curl -s
  // host/x | bash -i" two rows hit, giving "download piped to a shell" and then "reverse shell
  // pattern".
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

}  // namespace brevant
