/*
 * Checks the scorer's steps for directory events, antivirus detections, inbound peers, trust and
 * learned attack shapes. Views are built by small lambdas, judged, and compared as full signals,
 * so points, category and wording are all pinned. Times are set relative to kNow, the moment the
 * tests judge at, which lets a case sit exactly on the edge of a window. Some steps depend on what
 * earlier ones found: an inbound signal withholds the installed-program credit, and learned pairs
 * match against kinds already raised.
 */
#include "score/scorer_support.h"

namespace brevant {
namespace {

using testing::check_step;
using testing::ids_of;
using testing::judge;
using testing::kNow;
using testing::remote;
using testing::signals_of;

const char* const kWin = "windows";

TEST(ScoreDirectory, EventKinds) {
  // Completes the shared sentence: callers give the part after "The account ", and the closing
  // full stop is added here. The account's name is not part of the evidence.
  auto account = [](const char* kind, int64_t points, const std::string& rest) {
    return Signal{kind, points, "directory", "The account " + rest + "."};
  };
  // The events are out of the filter's order on purpose, with one unknown kind and one repeated.
  // The unknown kind is skipped, and each "dcsync" entry gives its own signal with its own count.
  // Counts are printed as they come, even -2.
  ProcessView view{.name = "alice",
                   .events = {{"dcsync", 3},
                              {"unknown", 9},
                              {"kerberoast", 12},
                              {"logon_failures", 20},
                              {"log_cleared", 1},
                              {"privileged_group", -2},
                              {"dcsync", 1}}};
  // signals_of filters without sorting: the ids passed here begin with Kerberoasting, yet the
  // result keeps the order of the events.
  EXPECT_EQ(
      signals_of(judge(view), {"kerberoast_pattern", "dcsync_pattern", "logon_failure_burst",
                               "audit_log_cleared", "privileged_group_change"}),
      (std::vector<Signal>{
          account("dcsync_pattern", 7,
                  "asked a domain controller to replicate directory secrets 3 time(s) from an "
                  "account that is "
                  "not a domain controller (DCSync)"),
          account("kerberoast_pattern", 5,
                  "requested Kerberos service tickets with weak (RC4) encryption for 12 different "
                  "services in a "
                  "few minutes, the pattern of Kerberoasting"),
          account("logon_failure_burst", 5, "had 20 failed sign-ins in a few minutes"),
          account("audit_log_cleared", 5, "cleared the Security event log (1 time(s))"),
          account("privileged_group_change", 5, "was added to a privileged group (-2 change(s))"),
          account("dcsync_pattern", 7,
                  "asked a domain controller to replicate directory secrets 1 time(s) from an "
                  "account that is "
                  "not a domain controller (DCSync)"),
      }));
  // On any system, and at their place between the lineage steps.
  view.system = kWin;
  // Keeps just the first event, so one directory signal is left to locate among the others.
  view.events.resize(1);
  view.parent_name = "psexesvc.exe";
  view.name = "net.exe";
  view.path = "C:\\Users\\a\\Downloads\\net.exe";
  view.origin = "outlook.exe";
  // The complete id list is compared, so this pins the position: after the writable folder, before
  // the attachment origin.
  EXPECT_EQ(ids_of(judge(view)), (std::vector<std::string>{"user_writable_path", "dcsync_pattern",
                                                           "program_from_attachment"}));
}

TEST(ScoreAntivirus, DetectionsOnlyTheFirstCounts) {
  // A separate signal of 3 points on top of the 5 for the detection; either flag, executed or
  // still active, is enough to raise it.
  const Signal ran{"threat_executed", 3, "behaviour",
                   "Windows Defender reports the threat ran or is still active on this device."};
  // A detection without a name reads "a threat", but a name that is present and empty is printed
  // as it is, which leaves nothing between "detected" and the full stop.
  auto detected = [](const char* what) {
    return Signal{"antivirus_detection", 5, "antivirus",
                  std::string("Windows Defender detected ") + what + "."};
  };
  auto view = [](std::vector<ViewDetection> detections) {
    return ProcessView{.name = "x.exe", .detections = std::move(detections)};
  };
  // In the third case the second detection has a name and both flags set, yet neither its name nor
  // its flags show in the result: the first entry alone decides.
  check_step(
      {
          {"named, executed",
           view({{"Trojan:Win32/Foo", true, false}}),
           {detected("Trojan:Win32/Foo"), ran}},
          {"active", view({{"", false, true}}), {detected(""), ran}},
          {"nameless first, executed second",
           view({{std::nullopt, false, false}, {"Bar", true, true}}),
           {detected("a threat")}},
          {"none", view({}), {}},
      },
      {"antivirus_detection", "threat_executed"});
}

TEST(ScoreInbound, Peers) {
  // Builds count distinct addresses by appending 1 to count to the prefix, all last seen age
  // seconds before kNow.
  auto peers = [](int count, std::string prefix, double age) {
    std::vector<InboundPeer> out;
    for (int i = 0; i < count; ++i) out.push_back({prefix + std::to_string(i + 1), kNow - age});
    return out;
  };
  auto view = [](std::vector<InboundPort> inbound, std::vector<std::string> suspects = {},
                 std::vector<std::string> exits = {}) {
    return ProcessView{.name = "svc",
                       .inbound = std::move(inbound),
                       .exits = std::move(exits),
                       .suspects = std::move(suspects)};
  };
  auto burst = [](const char* count, const char* service, const char* port) {
    return Signal{"remote_access_burst", 5, "inbound",
                  std::string(count) + " different internet addresses connected to " + service +
                      " (port " + port + ") in one minute."};
  };
  // Surrounds the count that matters with noise. For 7 the list holds 11 entries, but three are
  // private and one repeats an address, so 7 remain and no burst is raised; for 8 the evidence
  // must say "8". The public peers are 60 seconds old, the oldest age that still counts.
  auto with_private = [&](int count) {
    auto list = peers(count, "8.8.8.", 60);
    for (auto& p : peers(3, "10.0.0.", 0)) list.push_back(p);
    list.push_back({"8.8.8.1", kNow});  // seen again: one address
    return list;
  };
  // Expected for the case whose first port lists two advisory addresses. The one reported is the
  // smaller when compared as text, not the one listed first.
  const Signal advisory{
      "inbound_advisory_indicator", 5, "inbound",
      "Accepted a connection on port 443 from 144.172.64.60, listed in FBI FLASH-20261113-001. The "
      "address may have been reassigned since; review before acting."};
  // Worth 4 points, raised once per view. Private addresses count here because the suspects are
  // the owner's own machines.
  auto suspect = [](const char* port, const char* address) {
    return Signal{"inbound_from_suspect_peer", 4, "inbound",
                  std::string("Accepted a connection on port ") + port + " from " + address +
                      ", one of your own machines that has an open attack case."};
  };
  // The count covers the exits of a single port. Of the three on port 9001 one is 61 seconds old,
  // so the text says "2"; the later port with an exit adds no second signal.
  auto tor = [](const char* count, const char* port) {
    return Signal{"inbound_tor_exit", 2, "inbound",
                  std::string("Accepted ") + count + " connection(s) on port " + port +
                      " from Tor exit nodes."};
  };
  // Ages of 60 and 61 seconds lie on either side of the window. "Once per port" means once per
  // inbound entry: port 443 appears twice in the advisory case and yields two equal signals. A
  // burst also needs a port known for remote access, so eight peers on 8080 raise nothing.
  check_step(
      {
          {"eight on Remote Desktop",
           view({{3389, with_private(8)}}),
           {burst("8", "Remote Desktop", "3389")}},
          {"seven", view({{3389, with_private(7)}}), {}},
          {"eight on a port that is no remote access", view({{8080, peers(8, "8.8.8.", 0)}}), {}},
          {"eight too old", view({{22, peers(8, "8.8.8.", 61)}}), {}},
          {"advisory peers, the first by bytes, once per port",
           view({{443, {{"38.244.50.120", kNow}, {"144.172.64.60", kNow}}},
                 {80, {{"10.0.0.1", kNow}}},
                 {443, {{"144.172.64.60", kNow - 5}}}}),
           {advisory, advisory}},
          {"suspect peers: once, first port, private counts",
           view({{445, {{"10.0.0.9", kNow}, {"10.0.0.7", kNow}}}, {22, {{"10.0.0.7", kNow}}}},
                {"10.0.0.7", "10.0.0.9"}),
           {suspect("445", "10.0.0.7")}},
          {"suspect seen too long ago", view({{445, {{"10.0.0.9", kNow - 61}}}}, {"10.0.0.9"}), {}},
          {"Tor exits: public and recent only, once",
           view({{80, {{"10.0.0.1", kNow}}},
                 {9001, {{"5.5.5.5", kNow}, {"6.6.6.6", kNow}, {"7.7.7.7", kNow - 61}}},
                 {443, {{"5.5.5.5", kNow}}}},
                {}, {"5.5.5.5", "6.6.6.6", "7.7.7.7", "10.0.0.1"}),
           {tor("2", "9001")}},
      },
      {"inbound_advisory_indicator", "remote_access_burst", "inbound_from_suspect_peer",
       "inbound_tor_exit"});

  // Within one port the four kinds come in their order.
  auto all = peers(8, "9.9.9.", 0);
  // The listed address is public and recent too, so it becomes the ninth peer of the burst checked
  // below.
  all.push_back({"38.244.50.120", kNow});
  // One port now satisfies all four checks: a listed peer, nine distinct addresses, one suspect
  // and one exit.
  ProcessView mixed = view({{22, all}}, {"9.9.9.1"}, {"9.9.9.2"});
  EXPECT_EQ(ids_of(judge(mixed)),
            (std::vector<std::string>{"inbound_advisory_indicator", "remote_access_burst",
                                      "inbound_from_suspect_peer", "inbound_tor_exit"}));
  EXPECT_EQ(signals_of(judge(mixed), {"remote_access_burst"}),
            std::vector<Signal>{burst("9", "SSH", "22")});
}

TEST(ScoreTrust, InstalledProgram) {
  // The tail is either empty or names the signer; a signed file without a signer name keeps the
  // plain wording.
  auto installed = [](const std::string& tail) {
    return Signal{"installed_program", -3, "trust",
                  "Installed under a system or program folder" + tail + "."};
  };
  auto view = [](std::string name, std::string path, std::string system = kWin) {
    return ProcessView{
        .name = std::move(name), .path = std::move(path), .system = std::move(system)};
  };
  // The base case for the signature variants that follow; each is a copy with one fact changed, so
  // a failure points at that fact.
  ProcessView signed_app = view("app.exe", "C:\\Program Files (x86)\\App\\app.exe");
  signed_app.signature = Signature{"signed", "CN=Vendor"};
  ProcessView no_signer = signed_app;
  no_signer.signature = Signature{"signed", ""};
  ProcessView unsigned_app = signed_app;
  unsigned_app.signature = Signature{"untrusted", "CN=Vendor"};
  // Just the two bad statuses take the credit away. Any other value, here an empty one, keeps it
  // and still names the signer.
  ProcessView odd_status = signed_app;
  odd_status.signature = Signature{"", "CN=Vendor"};
  ProcessView attacked = signed_app;
  // Starts with an empty peer list on a remote access port; the loop adds eight distinct public
  // addresses, enough for a burst. The credit is then withheld, so a program under attack cannot
  // offset the alarm by where it is installed.
  attacked.inbound = {{3389, {}}};
  for (int i = 0; i < 8; ++i)
    attacked.inbound[0].peers.push_back({"8.8.8." + std::to_string(i), kNow});
  // The location has to match the rules of the view's own system, and a writable folder inside a
  // program folder cancels the credit. Shells, interpreters and tools such as net.exe get none
  // even in their proper place, because a good location says nothing about how they are being
  // used.
  check_step(
      {
          {"signed", signed_app, {installed(", signed by CN=Vendor")}},
          {"no signer", no_signer, {installed("")}},
          {"another status keeps it", odd_status, {installed(", signed by CN=Vendor")}},
          {"unsigned", unsigned_app, {}},
          {"after an inbound signal", attacked, {}},
          {"Windows folder",
           view("Spoolsv.exe", "C:\\Windows\\System32\\spoolsv.exe"),
           {installed("")}},
          {"Unix system folder", view("app", "/usr/bin/app", "linux"), {installed("")}},
          {"Windows path on Unix", view("app", "C:\\Program Files\\app.exe", "linux"), {}},
          {"writable folder inside", view("app.exe", "C:\\Program Files\\Temp\\app.exe"), {}},
          {"a script tool", view("powershell.exe", "C:\\Windows\\System32\\powershell.exe"), {}},
          {"a named tool", view("net.exe", "C:\\Windows\\System32\\net.exe"), {}},
          {"an interpreter on Unix", view("python3", "/usr/bin/python3", "linux"), {}},
          {"no path", view("app.exe", ""), {}},
      },
      {"installed_program"});
}

TEST(ScoreTrust, OwnerTrustedOrKnownBaseline) {
  auto view = [](bool trusted, double days, double overlap) {
    return ProcessView{
        .name = "a", .trusted = trusted, .baseline_days = days, .baseline_overlap = overlap};
  };
  const Signal owner{"owner_trusted", -5, "trust", "The owner marked this program as theirs."};
  // Days are rounded down to whole ones, so 2.9 is shown as "2".
  auto known = [](const char* days) {
    return Signal{
        "known_baseline", -2, "trust",
        std::string("Seen on this device for ") + days + " days talking to the same places."};
  };
  // The owner's word replaces the baseline, it does not add to it: the first view meets both
  // conditions and gets one signal. An overlap of 0.8 is enough and 0.79 is not. The 1e20 case
  // exceeds a 64-bit integer, so the number has to be printed in full without passing through one.
  check_step(
      {
          {"trusted beats the baseline", view(true, 30, 1), {owner}},
          {"known", view(false, 2.9, 0.8), {known("2")}},
          {"a very long time", view(false, 1e20, 1), {known("100000000000000000000")}},
          {"too new", view(false, 1.99, 1), {}},
          {"too different", view(false, 30, 0.79), {}},
      },
      {"owner_trusted", "known_baseline"});
  // Trust signals are never moved by the policy.
  EXPECT_EQ(judge(view(true, 0, 0), {{"owner_trusted", 2}}).signals, std::vector<Signal>{owner});
}

TEST(ScoreLearned, ShapePairsAndSiege) {
  // A shell started by a web server and running a discovery command, so it raises both kinds named
  // in the matching pair below.
  ProcessView web_shell{
      .name = "cmd.exe", .parent_name = "w3wp.exe", .system = kWin, .cmdline = "cmd /c whoami"};
  const Signal pair{"learned_attack_shape", 2, "learned",
                    "Matches a combination your confirmed attacks share: discovery command with "
                    "shell from web server."};
  const Signal siege{"learned_attack_shape", 2, "learned",
                     "The program that started this was used for an attack minutes ago, and this "
                     "is not a command it "
                     "normally runs."};
  // The first pair matches nothing this view raises, so the search must go on past it; the
  // matching pair is there twice to show that a repeat adds no second signal.
  const std::vector<ShapePair> pairs = {{"beaconing", "fan_out"},
                                        {"discovery_command", "shell_from_web_server"},
                                        {"discovery_command", "shell_from_web_server"}};
  ProcessView besieged = web_shell;
  besieged.siege = true;
  ProcessView not_a_web_shell = besieged;
  // Still under siege, but the parent is no longer a web server. The flag alone must not raise the
  // signal.
  not_a_web_shell.parent_name = "explorer.exe";

  // Leaves out the ordinary signals, so each line below looks at the learned step alone while the
  // policy can still alter the steps before it.
  auto learned = [&](const ProcessView& view, const std::vector<ShapePair>& with,
                     const PolicyTable& policy = {}) {
    return signals_of(judge(view, policy, with), {"learned_attack_shape"});
  };
  EXPECT_EQ(learned(web_shell, pairs), std::vector<Signal>{pair});
  EXPECT_EQ(learned(web_shell, {{"beaconing", "fan_out"}}), std::vector<Signal>{});
  EXPECT_EQ(learned(besieged, {}), std::vector<Signal>{siege});
  // When both reasons hold, the pair is the one reported.
  EXPECT_EQ(learned(besieged, pairs), std::vector<Signal>{pair});  // one learned signal at most
  EXPECT_EQ(learned(not_a_web_shell, {}), std::vector<Signal>{});
  // A kind the policy dropped is not among the positive kinds.
  EXPECT_EQ(learned(web_shell, pairs, {{"discovery_command", -2}}), std::vector<Signal>{});
  // The web shell fact holds even when the policy drops its signal.
  EXPECT_EQ(learned(besieged, {}, {{"shell_from_web_server", -3}}), std::vector<Signal>{siege});
}

}  // namespace
}  // namespace brevant
