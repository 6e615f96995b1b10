/*
 * Decides whether a program name or path belongs to one of several built-in groups. The exact-name
 * lists are joined where needed, sorted and checked for repeats while compiling, and the family
 * objects hold spans over the finished arrays. Exact families depend on that sorting, whereas
 * prefix families are walked in table order and stay as written. Callers must pass lower-case
 * text, since no function here changes case.
 */
#include <algorithm>

#include "score/score.h"

namespace brevant {
namespace {

// Families are sorted when the program is built, so a look-up is a binary search.
template <std::size_t N>
consteval std::array<std::string_view, N> sorted_names(std::array<std::string_view, N> names) {
  std::sort(names.begin(), names.end());
  // Sorting has put equal names side by side, so comparing neighbours finds a repeat. A throw
  // reached during compile-time evaluation is a compile error, so a duplicate stops the build.
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) throw "a name given twice";
  return names;
}

// Two lists as one, for families that are another family plus names of their own.
template <std::size_t N, std::size_t M>
consteval std::array<std::string_view, N + M> joined(std::array<std::string_view, N> first,
                                                     std::array<std::string_view, M> second) {
  // The result keeps the input order, so it must pass through sorted_names before a NameFamily can
  // use it. That step also catches a name present in both halves.
  std::array<std::string_view, N + M> out{};
  std::copy(first.begin(), first.end(), out.begin());
  std::copy(second.begin(), second.end(), out.begin() + N);
  return out;
}

// Membership also shapes case keys: process_case_id adds the parent's name for these programs and
// for the recon tools, so moving a name in or out changes the key of its cases.
constexpr auto kScriptAndDownloadTools = sorted_names(std::to_array<std::string_view>({
    "sh",           "zsh",          "ksh",           "bash",           "dash",
    "curl",         "wget",         "cmd.exe",       "pwsh.exe",       "curl.exe",
    "wget.exe",     "mshta.exe",    "wscript.exe",   "cscript.exe",    "rundll32.exe",
    "regsvr32.exe", "certutil.exe", "bitsadmin.exe", "powershell.exe",
}));

// Kept apart from its sorted form because the everyday list joins it too. A browser added here
// enters both families, and both sizes in the static_assert must grow by one.
constexpr auto kBrowserList = std::to_array<std::string_view>({
    "chrome.exe",
    "msedge.exe",
    "firefox.exe",
    "brave.exe",
    "opera.exe",
    "vivaldi.exe",
    "chrome",
    "firefox",
    "safari",
    "google chrome",
    "microsoft edge",
    "brave browser",
});
constexpr auto kBrowserNames = sorted_names(kBrowserList);

constexpr auto kEverydayPrograms =
    sorted_names(joined(kBrowserList, std::to_array<std::string_view>({
                                          // office
                                          "winword.exe",
                                          "excel.exe",
                                          "powerpnt.exe",
                                          "onenote.exe",
                                          "microsoft word",
                                          "microsoft excel",
                                          "microsoft powerpoint",
                                          // mail
                                          "outlook.exe",
                                          "thunderbird.exe",
                                          "microsoft outlook",
                                          "mail",
                                          // PDF readers
                                          "acrord32.exe",
                                          "acrobat.exe",
                                          "foxitpdfreader.exe",
                                          "sumatrapdf.exe",
                                          "preview",
                                          // archivers
                                          "winrar.exe",
                                          "7zg.exe",
                                          "7zfm.exe",
                                      })));

// Some names, such as "conhost.exe" and "spoolsv.exe", are here but not in the core list, so
// is_protected_program does not spare them for their name.
constexpr auto kWindowsSystemNames = sorted_names(std::to_array<std::string_view>({
    "dwm.exe",
    "smss.exe",
    "csrss.exe",
    "lsass.exe",
    "sihost.exe",
    "svchost.exe",
    "wininit.exe",
    "conhost.exe",
    "dllhost.exe",
    "spoolsv.exe",
    "explorer.exe",
    "services.exe",
    "winlogon.exe",
    "taskhostw.exe",
    "runtimebroker.exe",
}));

// Names match whole, so "containerd-shim-runc-v2" needs its own entry beside "containerd-shim".
// is_protected_program is not told the system, so one list serves Windows, Linux and macOS.
constexpr auto kCoreSystemNames = sorted_names(std::to_array<std::string_view>({
    "system",
    "registry",
    "smss.exe",
    "csrss.exe",
    "wininit.exe",
    "winlogon.exe",
    "services.exe",
    "lsass.exe",
    "svchost.exe",
    "explorer.exe",
    "dwm.exe",
    "fontdrvhost.exe",
    "msmpeng.exe",
    "nissrv.exe",
    "securityhealthservice.exe",
    "mpdefendercoreservice.exe",
    "systemd",
    "init",
    "sshd",
    "kubelet",
    "containerd",
    "containerd-shim",
    "containerd-shim-runc-v2",
    "dockerd",
    "crio",
    "launchd",
    "kernel_task",
    "loginwindow",
    "windowserver",
}));

constexpr auto kReconTools = sorted_names(std::to_array<std::string_view>({
    "net.exe",
    "net1.exe",
    "nltest.exe",
    "dsquery.exe",
    "setspn.exe",
    "vssadmin.exe",
    "ntdsutil.exe",
    "reg.exe",
    "adfind.exe",
    "rubeus.exe",
    "mimikatz.exe",
    "procdump.exe",
    "procdump64.exe",
    "sharphound.exe",
}));

constexpr auto kMailList = std::to_array<std::string_view>({
    "outlook.exe",
    "olk.exe",
    "hxoutlook.exe",
    "thunderbird.exe",
    "thunderbird",
    "mail",
});
constexpr auto kMailPrograms = sorted_names(kMailList);
constexpr auto kMailAndArchivePrograms =
    sorted_names(joined(kMailList, std::to_array<std::string_view>({
                                       "7zg.exe",
                                       "7zfm.exe",
                                       "winrar.exe",
                                       "winzip64.exe",
                                       "peazip.exe",
                                       "bandizip.exe",
                                       "file-roller",
                                       "ark",
                                       "archive utility",
                                   })));

// A list cannot grow or shrink unnoticed: its number here has to change with it. The 31, for
// example, is 12 browsers plus 19 other programs.
static_assert(kScriptAndDownloadTools.size() == 19 && kEverydayPrograms.size() == 31 &&
              kBrowserNames.size() == 12 && kWindowsSystemNames.size() == 15 &&
              kCoreSystemNames.size() == 29 && kReconTools.size() == 14 &&
              kMailAndArchivePrograms.size() == 15);

constexpr std::string_view kWebServerPrefixes[] = {
    "w3wp", "php", "java", "httpd", "apache2", "nginx", "php-fpm", "php-cgi", "tomcat", "catalina",
};
constexpr std::string_view kInterpreterPrefixes[] = {"python", "perl", "ruby", "php", "node"};
constexpr std::string_view kAdvisoryToolNames[] = {"chisel", "vshell", "adaptix"};
constexpr std::string_view kSoftEtherNames[] = {"vpnserver", "vpnclient", "vpnbridge", "vpncmd"};
// The closing slash limits a match to whole folder names: "/opt/" does not accept "/optical/x".
constexpr std::string_view kSystemFolderPrefixes[] = {
    "/usr/bin/",     "/usr/sbin/", "/bin/",          "/sbin/", "/usr/lib/",
    "/usr/libexec/", "/system/",   "/applications/", "/opt/",
};

constexpr std::pair<std::string_view, std::string_view> kRemoteSessionHosts[] = {
    {"wsmprovhost.exe", "a remote PowerShell (WinRM) session"},
    {"wmiprvse.exe", "a remote WMI call"},
    {"psexesvc.exe", "a PsExec service"},
};

}  // namespace

// constinit has these objects ready before any dynamic initialisation, so start-up code elsewhere
// can use them. They own nothing; the static arrays above keep their spans valid.
constinit const NameFamily SCRIPT_AND_DOWNLOAD_TOOLS{kScriptAndDownloadTools};
constinit const NameFamily EVERYDAY_PROGRAMS{kEverydayPrograms};
constinit const NameFamily BROWSER_NAMES{kBrowserNames};
constinit const NameFamily WINDOWS_SYSTEM_NAMES{kWindowsSystemNames};
constinit const NameFamily CORE_SYSTEM_NAMES{kCoreSystemNames};
constinit const NameFamily RECON_TOOLS{kReconTools};
constinit const NameFamily MAIL_AND_ARCHIVE_PROGRAMS{kMailAndArchivePrograms};
constinit const NameFamily MAIL_PROGRAMS{kMailPrograms};
constinit const PrefixFamily WEB_SERVER_PREFIXES{kWebServerPrefixes};
constinit const PrefixFamily INTERPRETER_PREFIXES{kInterpreterPrefixes};
constinit const PrefixFamily ADVISORY_TOOL_NAMES{kAdvisoryToolNames};
constinit const PrefixFamily SOFTETHER_NAMES{kSoftEtherNames};
constinit const PrefixFamily SYSTEM_FOLDER_PREFIXES{kSystemFolderPrefixes};

// On unsorted members a binary search can miss names that are present, so a family must be built
// from sorted_names output.
bool NameFamily::contains(std::string_view lower_name) const {
  return std::binary_search(members_.begin(), members_.end(), lower_name);
}

// Table order decides, not length: "php-fpm8.2" against the web-server entries gives "php", which
// stands before "php-fpm". The view returned points at the entry, so it does not depend on the
// text's lifetime.
std::optional<std::string_view> PrefixFamily::prefix_of(std::string_view text) const {
  for (std::string_view entry : entries_) {
    if (text.starts_with(entry)) return entry;
  }
  return std::nullopt;
}

// Here too the earliest entry in the table wins, even when a later one occurs nearer the start of
// the text.
std::optional<std::string_view> PrefixFamily::contained_in(std::string_view text) const {
  for (std::string_view entry : entries_) {
    if (text.find(entry) != std::string_view::npos) return entry;
  }
  return std::nullopt;
}

bool is_script_or_download_tool(std::string_view lower_name) {
  return SCRIPT_AND_DOWNLOAD_TOOLS.contains(lower_name);
}

bool is_everyday_program(std::string_view lower_name) {
  return EVERYDAY_PROGRAMS.contains(lower_name);
}

std::optional<std::string_view> remote_session_host(std::string_view lower_name) {
  for (const auto& [name, description] : kRemoteSessionHosts) {
    if (name == lower_name) return description;
  }
  return std::nullopt;
}

}  // namespace brevant
