/*
 * Supplies the PowerShell query that searches the Security log for signs of account attacks, and
 * the reader that turns its JSON answer into findings. The script does the counting and applies
 * the thresholds; the reader only checks the shape of each element and bounds its values. The two
 * agree through the member names Kind, Account and Count and the five kind texts, so a name
 * changed on one side alone makes findings vanish or lose their account without an error.
 */
#include <algorithm>
#include <array>

#include "base/clip_text.h"
#include "win/win.h"

namespace brevant {
namespace {

// Bound given to clip_text: an account comes from event data, so its length is not known
// beforehand.
constexpr std::size_t kAccountChars = 80;
// Upper end of the range that SecurityFinding promises for its count.
constexpr int64_t kCountCap = 100000;

// Compared letter for letter, case included, with what the script writes: a kind added there is
// dropped until it is listed here too.
constexpr std::array<std::string_view, 5> kFindingKinds = {"kerberoast", "dcsync", "logon_failures",
                                                           "log_cleared", "privileged_group"};

}  // namespace

// Reads the last 6 minutes of the Security log, at most 2000 events per event id, and reports
// per account: RC4 service tickets for 5 or more distinct services (kerberoast), directory
// replication rights used by a non-machine account (dcsync), 20 or more failed sign-ins
// (logon_failures), the log being cleared (log_cleared) and members added to a privileged
// group (privileged_group). At most 20 findings, in that order of kinds.
const std::string_view kSecurityLogScript =
    R"ps($s=(Get-Date).AddMinutes(-6); $o=@(); )ps"
    R"ps(function Ev($id){ try { Get-WinEvent -FilterHashtable )ps"
    R"ps(@{LogName='Security';Id=$id;StartTime=$s} -MaxEvents 2000 -ErrorAction Stop } catch { )ps"
    R"ps(@() } }; )ps"
    R"ps(function Val($e,$n){ ([xml]$e.ToXml()).Event.EventData.Data | Where-Object { $_.Name )ps"
    R"ps(-eq $n } | ForEach-Object { [string]$_.'#text' } | Select-Object -First 1 }; $k=@{}; )ps"
    R"ps(foreach($e in Ev 4769){ if((Val $e 'TicketEncryptionType') -eq '0x17'){ $a=Val $e )ps"
    R"ps('TargetUserName'; $svc=Val $e 'ServiceName'; )ps"
    R"ps(if($svc -and -not $svc.EndsWith('$') -and $svc -ne 'krbtgt'){ if(-not )ps"
    R"ps($k[$a]){$k[$a]=@{}}; $k[$a][$svc]=1 } } }; )ps"
    R"ps(foreach($a in $k.Keys){ if($k[$a].Count -ge 5){ )ps"
    R"ps($o+=[pscustomobject]@{Kind='kerberoast';Account=$a;Count=$k[$a].Count} } }; $d=@{}; )ps"
    R"ps(foreach($e in Ev 4662){ $p=Val $e 'Properties'; $a=Val $e 'SubjectUserName'; )ps"
    R"ps(if($p -match )ps"
    R"ps('1131f6aa-9c07-11d1-f79f-00c04fc2dcd2|1131f6ad-9c07-11d1-f79f-00c04fc2dcd2' -and $a )ps"
    R"ps(-and -not $a.EndsWith('$')){ $d[$a]=1+[int]$d[$a] } }; )ps"
    R"ps(foreach($a in $d.Keys){ $o+=[pscustomobject]@{Kind='dcsync';Account=$a;Count=$d[$a]} }; )ps"
    R"ps($f=@{}; foreach($e in Ev 4625){ $a=Val $e 'TargetUserName'; $f[$a]=1+[int]$f[$a] }; )ps"
    R"ps(foreach($a in $f.Keys){ if($f[$a] -ge 20){ )ps"
    R"ps($o+=[pscustomobject]@{Kind='logon_failures';Account=$a;Count=$f[$a]} } }; )ps"
    R"ps($c=@(Ev 1102); if($c.Count){ )ps"
    R"ps($o+=[pscustomobject]@{Kind='log_cleared';)ps"
    R"ps(Account=[string](([xml]$c[0].ToXml()).Event.UserData.LogFileCleared.SubjectUserName);)ps"
    R"ps(Count=$c.Count} }; $g=@{}; )ps"
    R"ps(foreach($id in 4728,4732,4756){ foreach($e in Ev $id){ $n=Val $e 'TargetUserName'; )ps"
    R"ps(if($n -match '^(Domain Admins|Enterprise Admins|Schema Admins|Administrators|Account )ps"
    R"ps(Operators|Backup Operators)$'){ $a=Val $e 'SubjectUserName'; )ps"
    R"ps($g[$a]=1+[int]$g[$a] } } }; foreach($a in $g.Keys){ )ps"
    R"ps($o+=[pscustomobject]@{Kind='privileged_group';Account=$a;Count=$g[$a]} }; )ps"
    R"ps(@($o | Select-Object -First 20) | ConvertTo-Json -Compress)ps";

// A bad element is skipped by itself and the rest keep the script's order. No limit on their
// number is applied here; that comes from the script.
std::vector<SecurityFinding> read_security_answer(const std::vector<Json>& values) {
  std::vector<SecurityFinding> findings;
  for (const Json& element : values) {
    std::optional<std::string> kind = json_text(element, "Kind");
    if (!kind ||
        std::find(kFindingKinds.begin(), kFindingKinds.end(), *kind) == kFindingKinds.end()) {
      continue;
    }
    const Json* count_member = json_member(element, "Count");
    std::optional<int64_t> count = count_member ? json_i64(*count_member) : std::nullopt;
    // A missing count ends here like one below 1. The lower bound also protects the unsigned cast
    // below, where -1 would become a huge number.
    if (!count || *count < 1) continue;
    SecurityFinding finding;
    finding.kind = std::move(*kind);
    std::string account = json_text(element, "Account").value_or("");
    // A finding without an account is still reported, since its kind and count tell enough to act
    // on.
    finding.account = account.empty() ? "unknown account" : clip_text(account, kAccountChars);
    // A count of 250000 is stored as 100000; 37 stays 37.
    finding.count = static_cast<uint64_t>(std::min(*count, kCountCap));
    findings.push_back(std::move(finding));
  }
  return findings;
}

}  // namespace brevant
