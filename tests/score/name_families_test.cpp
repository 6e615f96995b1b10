/*
 * Checks the constant name and rule tables that scoring looks things up in. Three kinds of name
 * lookup are covered: exact membership, match at the start of a name, and match anywhere inside
 * it. Keyed lookups then return a phrase or a rule row, or an empty result for an unknown key. The
 * tested lookups do not fold case, so a caller that passes a name as the system spelled it gets no
 * match.
 */
#include <gtest/gtest.h>

#include "score/score.h"

namespace brevant {
namespace {

TEST(NameFamilies, ExactLowerCaseMembership) {
  struct Case {
    // A pointer lets one table of cases mix families, so a name can be shown inside one and
    // outside another: "olk.exe" is a mail or archive program but not an everyday one.
    const NameFamily* family;
    const char* name;
    bool member;
  };
  const Case cases[] = {
      {&SCRIPT_AND_DOWNLOAD_TOOLS, "powershell.exe", true},
      {&SCRIPT_AND_DOWNLOAD_TOOLS, "PowerShell.exe", false},  // callers lower-case first
      {&SCRIPT_AND_DOWNLOAD_TOOLS, "sh", true},
      {&SCRIPT_AND_DOWNLOAD_TOOLS, "shx", false},
      {&SCRIPT_AND_DOWNLOAD_TOOLS, "python", false},
      {&EVERYDAY_PROGRAMS, "outlook.exe", true},
      {&EVERYDAY_PROGRAMS, "olk.exe", false},
      {&EVERYDAY_PROGRAMS, "google chrome", true},
      {&EVERYDAY_PROGRAMS, "preview", true},
      {&MAIL_AND_ARCHIVE_PROGRAMS, "outlook.exe", true},
      {&MAIL_AND_ARCHIVE_PROGRAMS, "olk.exe", true},
      {&MAIL_AND_ARCHIVE_PROGRAMS, "archive utility", true},
      {&MAIL_PROGRAMS, "hxoutlook.exe", true},
      {&MAIL_PROGRAMS, "7zg.exe", false},
      {&BROWSER_NAMES, "brave browser", true},
      {&BROWSER_NAMES, "winword.exe", false},
      {&WINDOWS_SYSTEM_NAMES, "runtimebroker.exe", true},
      {&WINDOWS_SYSTEM_NAMES, "system", false},
      {&CORE_SYSTEM_NAMES, "system", true},
      {&CORE_SYSTEM_NAMES, "containerd-shim-runc-v2", true},
      {&CORE_SYSTEM_NAMES, "conhost.exe", false},
      {&RECON_TOOLS, "procdump64.exe", true},
      {&RECON_TOOLS, "cmstp.exe", false},
      {&RECON_TOOLS, "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.family->contains(c.name), c.member) << c.name;
  EXPECT_TRUE(is_script_or_download_tool("bitsadmin.exe"));
  EXPECT_FALSE(is_script_or_download_tool("BITSADMIN.EXE"));
  EXPECT_TRUE(is_everyday_program("7zfm.exe"));
  EXPECT_FALSE(is_everyday_program("peazip.exe"));

  // Subfamilies stay inside their families.
  for (std::string_view name : BROWSER_NAMES.members())
    EXPECT_TRUE(EVERYDAY_PROGRAMS.contains(name)) << name;
  // A name added to the smaller table alone fails here, so it has to go into both.
  for (std::string_view name : MAIL_PROGRAMS.members())
    EXPECT_TRUE(MAIL_AND_ARCHIVE_PROGRAMS.contains(name)) << name;
}

TEST(NameFamilies, PrefixAndContainedFamiliesInTableOrder) {
  // prefix_of returns the table entry that matched, not the name passed in. The match is anchored
  // at the first character and needs the whole entry, which is why "xphp" and "ph" both fail
  // below.
  EXPECT_EQ(WEB_SERVER_PREFIXES.prefix_of("php-cgi.exe"), "php");
  EXPECT_EQ(WEB_SERVER_PREFIXES.prefix_of("w3wp.exe"), "w3wp");
  EXPECT_TRUE(WEB_SERVER_PREFIXES.starts("catalina.sh"));
  EXPECT_FALSE(WEB_SERVER_PREFIXES.starts("xphp"));
  EXPECT_FALSE(WEB_SERVER_PREFIXES.starts("ph"));
  EXPECT_TRUE(INTERPRETER_PREFIXES.starts("python3.12"));
  EXPECT_FALSE(INTERPRETER_PREFIXES.starts("bash"));
  // Here the entry may stand anywhere, so text on both sides of "chisel" does not matter, but part
  // of an entry is not enough.
  EXPECT_EQ(ADVISORY_TOOL_NAMES.contained_in("my-vshell-chisel.exe"), "chisel");
  EXPECT_EQ(ADVISORY_TOOL_NAMES.contained_in("adaptix_agent"), "adaptix");
  EXPECT_EQ(ADVISORY_TOOL_NAMES.contained_in("chise"), std::nullopt);
  EXPECT_EQ(SOFTETHER_NAMES.prefix_of("vpncmd.exe"), "vpncmd");
  EXPECT_FALSE(SOFTETHER_NAMES.starts("openvpn"));
  EXPECT_TRUE(SYSTEM_FOLDER_PREFIXES.starts("/usr/libexec/x"));
  EXPECT_FALSE(SYSTEM_FOLDER_PREFIXES.starts("/usr/local/bin/x"));
  EXPECT_FALSE(SYSTEM_FOLDER_PREFIXES.starts("/opt"));
}

TEST(NameFamilies, RemoteSessionHostsAndMessageTables) {
  // The phrase is worded to fit into the remote_session_shell message, after "Started inside".
  EXPECT_EQ(remote_session_host("wsmprovhost.exe"), "a remote PowerShell (WinRM) session");
  EXPECT_EQ(remote_session_host("wmiprvse.exe"), "a remote WMI call");
  EXPECT_EQ(remote_session_host("psexesvc.exe"), "a PsExec service");
  EXPECT_EQ(remote_session_host("WmiPrvSE.exe"), std::nullopt);

  const AgentRule* stream = agent_rule("agent_command_stream");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->points, 3);
  const int64_t numbers[] = {6, 40};
  EXPECT_EQ(
      fill_number_placeholders(stream->message, numbers),
      "6 different commands were started one after another in 40 seconds under the same program, "
      "the pace of an automated operator.");
  EXPECT_EQ(agent_rule("agent_parallel_duplicates")->points, 2);
  EXPECT_EQ(agent_rule("agent_unknown"), nullptr);

  const DirectoryEventRule* dcsync = directory_event_rule("dcsync");
  ASSERT_NE(dcsync, nullptr);
  // An event kind and the signal it raises can have different names: the key "dcsync" leads to the
  // signal "dcsync_pattern".
  EXPECT_EQ(dcsync->signal_kind, "dcsync_pattern");
  EXPECT_EQ(dcsync->points, 7);
  EXPECT_EQ(directory_event_rule("logon_failures")->signal_kind, "logon_failure_burst");
  EXPECT_EQ(directory_event_rule("privileged_group")->message,
            "was added to a privileged group (%d change(s))");
  EXPECT_EQ(directory_event_rule("dcsync_pattern"), nullptr);  // looked up by event kind
}

}  // namespace
}  // namespace brevant
