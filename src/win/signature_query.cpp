/*
 * Builds one PowerShell query that checks the signatures of several files, and reads the answer
 * into a map. The script repeats each path beside its verdict, and that path is the key that joins
 * an answer to its question.
 */
#include "base/clip_text.h"
#include "win/win.h"

namespace brevant {
namespace {

constexpr std::size_t kSignerChars = 120;

std::string signature_status(const Json& element) {
  std::optional<std::string> status = json_text(element, "Status");
  if (status == "Valid") return "signed";
  if (status == "NotSigned") return "unsigned";
  // A missing status lands here too, as does a signature that is present but fails its check.
  return "untrusted";
}

}  // namespace

std::string signature_script(const std::vector<std::string>& paths) {
  std::string joined;
  for (const std::string& path : paths) {
    if (!joined.empty()) joined += ',';
    joined += '\'';
    // Doubling keeps an apostrophe in a file name from ending the literal: it's.exe is written
    // 'it''s.exe'.
    joined += powershell_quote(path);
    joined += '\'';
  }
  return "@(@(" + joined +
         ") | ForEach-Object { $s=Get-AuthenticodeSignature -LiteralPath $_; "
         "[pscustomobject]@{Path=$_;Status=[string]$s.Status;"
         "Signer=[string]$s.SignerCertificate.Subject} }) | ConvertTo-Json -Compress";
}

std::map<std::string, SignatureResult, std::less<>> read_signature_answer(
    const std::vector<Json>& values) {
  std::map<std::string, SignatureResult, std::less<>> results;
  for (const Json& element : values) {
    std::optional<std::string> path = json_text(element, "Path");
    if (!path) continue;
    SignatureResult result;
    result.status = signature_status(element);
    result.signer = clip_text(json_text(element, "Signer").value_or(""), kSignerChars);
    results.insert_or_assign(std::move(*path), std::move(result));
  }
  return results;
}

}  // namespace brevant
