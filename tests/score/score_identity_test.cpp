/*
 * Checks the identity steps of the process scorer, and the frame that folds their signals into a
 * level, a score and a category list. A test builds a ProcessView and either passes it to judge or
 * gives check_step a table of labelled views with the signals expected for each. The ids at the
 * end of a check_step call limit the comparison, so a view may raise signals of other kinds
 * without failing the table. The views set just the facts a case needs; the rest stay at their
 * defaults and must raise nothing by themselves.
 */
#include "score/scorer_support.h"

namespace brevant {
namespace {

using testing::check_step;
using testing::ids_of;
using testing::judge;
using testing::remote;

const char* const kWin = "windows";

// Missing facts count neither for nor against a process: with no signal raised the score stays 0
// and the level is CLEAR.
TEST(ScoreFrame, EmptyViewIsClear) {
  Assessment a = judge(ProcessView{});
  EXPECT_EQ(a.level, "CLEAR");
  EXPECT_EQ(a.score, 0);
  EXPECT_TRUE(a.signals.empty());
  EXPECT_TRUE(a.categories.empty());
}

TEST(ScoreFrame, SignalsComeInRaiseOrderAndFoldIntoTheAssessment) {
  // A renamed svchost in Temp, unsigned, run by Word with a risky command line, talking to an
  // advisory address on an unusual port: steps 1, 2, 3, 8, 22, 26, in that order, though the
  // view lists its facts in another.
  ProcessView view{.name = "svchost.exe",
                   .path = "C:\\Users\\a\\AppData\\Local\\Temp\\svchost.exe",
                   .parent_name = "winword.exe",
                   .system = kWin,
                   .cmdline = "svchost -w hidden",
                   .signature = Signature{"unsigned", ""},
                   .remotes = {remote("38.244.50.120", 4444)}};
  Assessment a = judge(view);
  EXPECT_EQ(ids_of(a), (std::vector<std::string>{"unsigned_program", "user_writable_path",
                                                 "system_name_elsewhere", "risky_command_line",
                                                 "advisory_indicator", "unusual_port"}));
  // The terms stand in the order of the ids above, so a changed weight can be traced to its step;
  // together they make 15. The Temp path adds 1 and not 3 because a Windows view gets the
  // writable-folder signal.
  EXPECT_EQ(a.score, 2 + 1 + 3 + 3 + 5 + 1);
  // Each category appears once and in alphabetical order, not in raise order: six signals fold
  // into three names, and "destinations" comes first although its signals were raised last.
  EXPECT_EQ(a.categories, (std::vector<std::string>{"destinations", "identity", "lineage"}));
  EXPECT_EQ(a.level, "HOSTILE");
  // Pure: the same arguments give the same judgement.
  EXPECT_EQ(judge(view).signals, a.signals);
}

TEST(ScoreFrame, OnlyTheExactSystemWordSelectsTheWindowsRules) {
  // The capital W is the point of the case. This view would raise system_name_elsewhere under the
  // Windows rules, and its path matches none of the folders the other rules know, so the list is
  // empty.
  ProcessView view{.name = "svchost.exe", .path = "C:\\Users\\a\\svchost.exe", .system = "Windows"};
  EXPECT_TRUE(judge(view).signals.empty());
  view.system = kWin;
  EXPECT_EQ(ids_of(judge(view)), std::vector<std::string>{"system_name_elsewhere"});
}

// The command line is optional, and a present but empty one must not open a path of its own. Whole
// signal lists are compared, so points and evidence have to agree as well as ids.
TEST(ScoreFrame, AnEmptyCommandLineIsLikeNone) {
  ProcessView with_empty{
      .name = "cmd.exe", .parent_name = "winword.exe", .system = kWin, .cmdline = ""};
  ProcessView without = with_empty;
  without.cmdline.reset();
  EXPECT_EQ(judge(with_empty).signals, judge(without).signals);
}

TEST(ScoreIdentity, UnsignedProgram) {
  // Both failing statuses share one signal, and its text leaves out the signer, so "untrusted"
  // with a named signer reads the same as "unsigned" with none.
  const Signal raised{"unsigned_program", 2, "identity",
                      "The program file has no valid publisher signature."};
  // The status is matched exactly: "Unsigned" with a capital raises nothing. An empty status and
  // an absent signature are also no evidence, so a process whose file was not checked is not
  // punished for it.
  check_step(
      {
          {"unsigned", {.name = "a.exe", .signature = Signature{"unsigned", ""}}, {raised}},
          {"untrusted", {.name = "a.exe", .signature = Signature{"untrusted", "CN=x"}}, {raised}},
          {"capital U", {.name = "a.exe", .signature = Signature{"Unsigned", ""}}, {}},
          {"signed", {.name = "a.exe", .signature = Signature{"signed", "CN=x"}}, {}},
          {"empty status", {.name = "a.exe", .signature = Signature{"", ""}}, {}},
          {"no verdict", {.name = "a.exe"}, {}},
      },
      {"unsigned_program"});
}

TEST(ScoreIdentity, TemporaryOrWritableFolder) {
  // The stronger signal needs two facts together, a temporary folder and a public remote address.
  // With a private remote the same path falls back to the 1-point signal below.
  const Signal temp{"runs_from_temp", 3, "identity",
                    "Runs from a temporary folder and talks to the internet."};
  const Signal writable{"user_writable_path", 1, "identity",
                        "Runs from a folder any program can write to."};
  // Both ids are listed, so a case also fails if the two signals come together; a view gets one or
  // the other. A downloads folder stays at 1 point even with a public remote, and the folder list
  // follows the system: a Unix temp path under the Windows rules raises nothing.
  check_step(
      {
          {"unix temp, public remote",
           {.name = "x", .path = "/tmp/x", .remotes = {remote("8.8.8.8", 443)}},
           {temp}},
          {"unix temp, private remote",
           {.name = "x", .path = "/tmp/x", .remotes = {remote("10.0.0.5", 443)}},
           {writable}},
          {"unix shm, no remote", {.name = "x", .path = "/dev/shm/x"}, {writable}},
          {"unix downloads",
           {.name = "x", .path = "/home/a/Downloads/x", .remotes = {remote("8.8.8.8", 443)}},
           {writable}},
          {"unix system folder",
           {.name = "x", .path = "/usr/bin/x", .remotes = {remote("8.8.8.8", 443)}},
           {}},
          {"windows appdata, public remote",
           {.name = "x.exe",
            .path = "C:\\Users\\a\\AppData\\x.exe",
            .system = kWin,
            .remotes = {remote("8.8.8.8", 443)}},
           {writable}},
          {"windows never says temp",
           {.name = "x", .path = "/tmp/x", .system = kWin, .remotes = {remote("8.8.8.8", 443)}},
           {}},
          {"no path", {.name = "x", .remotes = {remote("8.8.8.8", 443)}}, {}},
      },
      {"runs_from_temp", "user_writable_path"});
}

TEST(ScoreIdentity, SystemNameElsewhere) {
  const Signal raised{"system_name_elsewhere", 3, "identity",
                      "Named like a Windows system program but runs outside the Windows folder."};
  // Name and path are compared without regard to case. Without a path the location is unknown, and
  // the step stays silent instead of assuming the worst.
  check_step(
      {
          {"in System32",
           {.name = "svchost.exe", .path = "C:\\Windows\\System32\\svchost.exe", .system = kWin},
           {}},
          {"capitals",
           {.name = "SVCHOST.EXE", .path = "C:\\WINDOWS\\SYSTEM32\\SVCHOST.EXE", .system = kWin},
           {}},
          {"profile folder",
           {.name = "svchost.exe", .path = "C:\\Users\\a\\svchost.exe", .system = kWin},
           {raised}},
          {"capital name elsewhere",
           {.name = "LSASS.exe", .path = "D:\\lsass.exe", .system = kWin},
           {raised}},
          {"no path", {.name = "svchost.exe", .system = kWin}, {}},
          {"not a system name",
           {.name = "notepad.exe", .path = "C:\\Users\\a\\notepad.exe", .system = kWin},
           {}},
          {"unix rules",
           {.name = "svchost.exe", .path = "/home/a/svchost.exe", .system = "linux"},
           {}},
      },
      {"system_name_elsewhere"});

  // The Windows folder is the one the scorer is given.
  ProcessView view{.name = "svchost.exe", .path = "D:\\WinNT\\svchost.exe", .system = kWin};
  // The folder is passed in lower case with its closing backslash, while the view spells it in
  // mixed case, so the path has to be lowered before the prefix is compared.
  EXPECT_TRUE(
      testing::signals_of(score_process(view, 0, {}, {}, "d:\\winnt\\"), {"system_name_elsewhere"})
          .empty());
  // The same view under judge's own Windows folder does raise the signal, which shows that the
  // argument above made the difference.
  EXPECT_EQ(ids_of(judge(view)), std::vector<std::string>{"system_name_elsewhere"});
}

// The two steps do not exclude each other: one looks at the folder, the other at the name, and the
// folder step comes first.
TEST(ScoreIdentity, SystemNameInTempAlsoRaisesTheWritableFolder) {
  ProcessView view{.name = "svchost.exe",
                   .path = "C:\\Users\\a\\AppData\\Local\\Temp\\svchost.exe",
                   .system = kWin};
  EXPECT_EQ(ids_of(judge(view)),
            (std::vector<std::string>{"user_writable_path", "system_name_elsewhere"}));
}

TEST(ScoreIdentity, AdvisoryToolName) {
  // The evidence quotes the table's spelling of the tool, not the process name, so "Chisel.exe" is
  // reported as "chisel".
  auto named = [](const char* tool) {
    return Signal{"advisory_tool_name", 2, "identity",
                  std::string("Named like ") + tool +
                      ", a tool FBI FLASH-20261113-001 reports on compromised hosts."};
  };
  const Signal softether{
      "advisory_tool_name", 2, "identity",
      "This is SoftEther VPN, which FBI FLASH-20261113-001 reports intruders tunnelling through."};
  // The first three tools match anywhere in the name, and the first table entry found ends the
  // search, so "vshell-chisel" gives one signal. The VPN names must stand at the start. Its server
  // and client also need a second sign, a telling port (even on a private address) or the
  // product's folder, while vpncmd and vpnbridge need none.
  check_step(
      {
          {"chisel", {.name = "Chisel.exe"}, {named("chisel")}},
          {"both names, chisel first in the table", {.name = "vshell-chisel"}, {named("chisel")}},
          {"vshell", {.name = "my_vshell"}, {named("vshell")}},
          {"adaptix", {.name = "adaptix-agent"}, {named("adaptix")}},
          {"vpnserver without a sign",
           {.name = "vpnserver", .remotes = {remote("8.8.8.8", 443)}},
           {}},
          {"vpnserver on 5555 (any address)",
           {.name = "vpnserver", .remotes = {remote("10.0.0.2", 5555)}},
           {softether}},
          {"vpnclient on 992",
           {.name = "vpnclient.exe", .remotes = {remote("8.8.8.8", 992)}},
           {softether}},
          {"vpnserver in a SoftEther folder",
           {.name = "vpnserver.exe", .path = "C:\\Program Files\\SoftEther\\v.exe"},
           {softether}},
          {"vpncmd always", {.name = "vpncmd.exe"}, {softether}},
          {"vpnbridge always", {.name = "vpnbridge"}, {softether}},
          {"prefix only", {.name = "myvpncmd"}, {}},
          {"ordinary", {.name = "notepad.exe"}, {}},
      },
      {"advisory_tool_name"});
}

TEST(ScoreIdentity, FreshFile) {
  // The age arrives in seconds and is shown as whole minutes, rounded down but at least 1: 30
  // gives "1", 119 gives "1" and 179 gives "2".
  auto fresh = [](const char* minutes) {
    return Signal{"fresh_file", 2, "identity",
                  std::string("The program file appeared on this device ") + minutes +
                      " minute(s) before it ran."};
  };
  auto view = [](std::optional<double> age, std::string path = "/tmp/x") {
    return ProcessView{.name = "x", .path = std::move(path), .file_age = age};
  };
  // The limit is exclusive: 899 seconds still counts and 900 does not. A negative age counts as
  // fresh and shows as 1 minute. The huge values guard the conversion to whole minutes, since
  // turning a double that does not fit into an integer is undefined in C++.
  check_step(
      {
          {"30 seconds", view(30), {fresh("1")}},
          {"119 seconds", view(119), {fresh("1")}},
          {"179 seconds", view(179), {fresh("2")}},
          {"899 seconds", view(899), {fresh("14")}},
          {"900 seconds", view(900), {}},
          {"negative", view(-5), {fresh("1")}},
          {"hugely negative", view(-1e300), {fresh("1")}},
          {"hugely positive", view(1e300), {}},
          {"no age", view(std::nullopt), {}},
          {"not a writable folder", view(30, "/usr/bin/x"), {}},
      },
      {"fresh_file"});
}

}  // namespace
}  // namespace brevant
