/*
 * Checks what the scorer makes of a process's outgoing traffic: destinations, ports, contact
 * rhythm, and system tools or web servers that connect where they rarely should. Most rules look
 * at public addresses alone, so many tables pair a raising case with the same facts on a private
 * address. A host name starting with "~" is one the address merely answers for; it weighs less
 * than a name the process used, or is worded differently. Evidence lists are sorted and cut to a
 * few entries, and the expected texts pin both. Contacts, which carry times, feed the two pattern
 * rules, while remotes feed the others.
 */
#include "score/scorer_support.h"

namespace brevant {
namespace {

using testing::check_step;
using testing::ids_of;
using testing::judge;
using testing::kNow;
using testing::remote;

const char* const kWin = "windows";
// The two paths stand for opposite answers to "is it installed": the first silences the relay-port
// and AI-host rules, the second does not.
const char* const kInstalled = "C:\\Program Files\\App\\app.exe";
const char* const kDownloads = "C:\\Users\\a\\Downloads\\app.exe";

TEST(ScoreDestinations, TorRouting) {
  // The three wordings share one id but not their weight: 3 for the local proxy, 1 for a relay
  // port, 2 for a Tor client. A view gets at most one of them.
  const Signal proxy{"tor_routing", 3, "destinations",
                     "Sends its traffic through the Tor proxy on this machine."};
  const Signal relay{"tor_routing", 1, "destinations",
                     "Connects to a port Tor relays usually listen on."};
  const Signal client{"tor_routing", 2, "destinations",
                      "A Tor client is running from outside the system folders."};
  auto app = [](std::string path, std::vector<RemoteEndpoint> remotes,
                std::string name = "app.exe") {
    return ProcessView{.name = std::move(name),
                       .path = std::move(path),
                       .system = kWin,
                       .remotes = std::move(remotes)};
  };
  // The proxy check comes first and wins even if a relay connection is listed before it. It needs
  // a loopback address, in IPv4, IPv6 or mapped form, and is not excused by an installed path. The
  // relay check wants a public address and a program that is not installed. A process named tor
  // counts outside the system folders once it has a public remote or a listening port, even one
  // without peers.
  check_step(
      {
          {"local proxy, even installed", app(kInstalled, {remote("127.0.0.1", 9050)}), {proxy}},
          {"IPv6 loopback proxy", app("", {remote("::1", 9150)}), {proxy}},
          {"mapped loopback proxy", app("", {remote("::ffff:127.0.0.2", 9050)}), {proxy}},
          {"proxy port elsewhere", app("", {remote("10.0.0.5", 9050)}), {}},
          {"proxy before relay",
           app("", {remote("8.8.8.8", 9001), remote("127.0.0.1", 9050)}),
           {proxy}},
          {"relay port", app(kDownloads, {remote("8.8.8.8", 9030)}), {relay}},
          {"relay port, installed", app(kInstalled, {remote("8.8.8.8", 9001)}), {}},
          {"relay port, private", app(kDownloads, {remote("10.0.0.5", 9001)}), {}},
          {"browser", app("", {remote("127.0.0.1", 9050)}, "firefox.exe"), {}},
          {"tor installed",
           app("C:\\Program Files\\Tor\\tor.exe", {remote("8.8.8.8", 443)}, "tor.exe"),
           {}},
          {"tor in downloads", app(kDownloads, {remote("8.8.8.8", 443)}, "Tor.exe"), {client}},
          {"tor, private remotes only", app(kDownloads, {remote("10.0.0.5", 443)}, "tor.exe"), {}},
          {"tor listening",
           ProcessView{.name = "tor", .path = "/home/a/tor", .inbound = {InboundPort{9001, {}}}},
           {client}},
      },
      {"tor_routing"});
}

TEST(ScoreDestinations, BrowsersSkipTheDestinationAndPatternSteps) {
  std::vector<ContactTimes> contacts;
  // Twenty distinct public addresses contacted right now, just enough for fan_out.
  for (int i = 0; i < 20; ++i) contacts.push_back({"8.8.4." + std::to_string(i), 443, {kNow}});
  // Holds facts for five rules at once: the local proxy, a paste host, an AI host, an odd port and
  // the burst of contacts.
  ProcessView view{.name = "firefox.exe",
                   .system = kWin,
                   .remotes = {remote("127.0.0.1", 9050),
                               remote("8.8.8.8", 4444, {"pastebin.com", "api.openai.com"})},
                   .contacts = contacts};
  EXPECT_TRUE(judge(view).signals.empty());
  // Nothing but the name changes, so the five signals below are exactly what the browser name held
  // back.
  view.name = "app.exe";
  EXPECT_EQ(ids_of(judge(view)),
            (std::vector<std::string>{"tor_routing", "drop_or_tunnel_host", "llm_api_host",
                                      "unusual_port", "fan_out"}));
}

TEST(ScoreBehaviour, MetadataAccessFromWeb) {
  const Signal raised{"metadata_access_from_web", 2, "behaviour",
                      "A web server process connected to the cloud metadata service, where "
                      "instance credentials are "
                      "handed out."};
  // The web server may connect itself or through a shell it started; an ordinary program reaching
  // the same service is normal and raises nothing. The last case is one address lower, so the
  // match is on the exact address and not on its range.
  check_step(
      {
          {"web server itself",
           {.name = "nginx", .remotes = {remote("169.254.169.254", 80)}},
           {raised}},
          {"web shell",
           {.name = "bash", .parent_name = "php-fpm", .remotes = {remote("169.254.169.254", 80)}},
           {raised}},
          {"ordinary program", {.name = "app", .remotes = {remote("169.254.169.254", 80)}}, {}},
          {"other address", {.name = "nginx", .remotes = {remote("169.254.169.253", 80)}}, {}},
      },
      {"metadata_access_from_web"});
}

TEST(ScoreBehaviour, SystemToolMisuse) {
  // The tool's name is fixed text: a process spelled "msbuild.exe" is still reported as
  // "MSBuild.exe". The parent is filled in, or "an unknown program" when there is none.
  auto msbuild = [](const char* by) {
    return Signal{"system_tool_misuse", 4, "behaviour",
                  std::string("MSBuild.exe is talking to the internet after being started by ") +
                      by + ", the pattern of a program hidden inside it."};
  };
  // The parent alone decides this one. No remote is needed, because the concern is gaining rights
  // and not traffic.
  const Signal cmstp{
      "system_tool_misuse", 5, "behaviour",
      "cmstp.exe was started by PowerShell.exe, a known way to get administrator rights without a "
      "prompt."};
  const Signal rundll{
      "system_tool_misuse", 3, "behaviour",
      "RunDll32.exe is talking to the internet, which it rarely has a reason to do."};
  const std::vector<RemoteEndpoint> online = {remote("8.8.8.8", 443)};
  // For MSBuild a missing parent counts against it while Explorer clears it, and a private remote
  // counts as offline. RunDll32 needs a public connection and no particular parent.
  check_step(
      {
          {"msbuild, no parent",
           {.name = "MSBuild.exe", .system = kWin, .remotes = online},
           {msbuild("an unknown program")}},
          {"msbuild by cmd",
           {.name = "msbuild.exe", .parent_name = "cmd.exe", .system = kWin, .remotes = online},
           {msbuild("cmd.exe")}},
          {"msbuild by explorer",
           {.name = "msbuild.exe",
            .parent_name = "explorer.exe",
            .system = kWin,
            .remotes = online},
           {}},
          {"msbuild offline",
           {.name = "msbuild.exe", .system = kWin, .remotes = {remote("10.0.0.1", 443)}},
           {}},
          {"cmstp by powershell",
           {.name = "cmstp.exe", .parent_name = "PowerShell.exe", .system = kWin},
           {cmstp}},
          {"cmstp by explorer",
           {.name = "cmstp.exe", .parent_name = "explorer.exe", .system = kWin},
           {}},
          {"rundll32 online",
           {.name = "RunDll32.exe", .system = kWin, .remotes = online},
           {rundll}},
          {"rundll32 offline", {.name = "rundll32.exe", .system = kWin}, {}},
      },
      {"system_tool_misuse"});
}

TEST(ScoreDestinations, AdvisoryIndicator) {
  // Taken from the scorer's own table, so the cases keep matching if its first entry is replaced.
  const std::string domain(ADVISORY_DOMAINS[0]);
  auto listed = [](const std::string& what) {
    return Signal{"advisory_indicator", 5, "destinations",
                  "Connected to " + what +
                      ", listed in FBI FLASH-20261113-001. The address may have been reassigned "
                      "since; review before "
                      "acting."};
  };
  // Worth 3 instead of 5, with a more careful text, since many sites can share one address.
  const Signal answered{
      "advisory_indicator", 3, "destinations",
      "Connected to an address that currently answers for " + domain +
          ", listed in FBI FLASH-20261113-001. Other sites may share that address; review before "
          "acting."};
  auto view = [](std::vector<RemoteEndpoint> remotes) {
    return ProcessView{.name = "a", .remotes = std::move(remotes)};
  };
  // Addresses are sorted as text, which puts 101 before 23, and names follow them whatever the
  // order of the remotes. The list is cut after three, so in the second case the domain, fourth in
  // line, is dropped. A name also matches as a subdomain or with a closing dot, and is printed as
  // it was given.
  check_step(
      {
          {"two addresses, sorted, each once",
           view({remote("38.244.50.120", 443), remote("144.172.64.60", 443),
                 remote("38.244.50.120", 80)}),
           {listed("144.172.64.60, 38.244.50.120")}},
          {"first three of addresses then names",
           view({remote("85.11.168.45", 443), remote("23.248.249.90", 443),
                 remote("8.8.8.8", 443, {domain}), remote("101.53.80.20", 443)}),
           {listed("101.53.80.20, 23.248.249.90, 85.11.168.45")}},
          {"a name used",
           view({remote("8.8.8.8", 443, {"www." + domain + "."})}),
           {listed("www." + domain + ".")}},
          {"address then name",
           view({remote("8.8.8.8", 443, {domain}), remote("91.92.240.238", 443)}),
           {listed("91.92.240.238, " + domain)}},
          {"a name answered", view({remote("8.8.8.8", 443, {"~" + domain})}), {answered}},
          {"unlisted", view({remote("8.8.8.8", 443)}), {}},
      },
      {"advisory_indicator"});
}

TEST(ScoreDestinations, FleetIndicator) {
  // Longer than the 90 characters the evidence keeps of a description.
  std::string long_text(120, 'd');
  // One address is described twice in the fleet list, and the later text wins: "older case" must
  // not appear in any result. The private address has an entry as well, to show that it is still
  // skipped.
  ProcessView view{
      .name = "a",
      .remotes = {remote("9.9.9.9", 443), remote("8.8.8.8", 443), remote("9.9.9.9", 80),
                  remote("7.7.7.7", 443), remote("10.0.0.1", 443)},
      .fleet = {{"8.8.8.8", "first case"},
                {"9.9.9.9", "older case"},
                {"9.9.9.9", long_text},
                {"7.7.7.7", "x"},
                {"10.0.0.1", "private"}}};
  // Repeated connections are kept, unlike in the advisory rule. The first view has four public
  // remotes, sorted to 7, 8, 9 and 9 by their first number; three are shown, and the description
  // belongs to the first of them, "x".
  check_step(
      {
          {"sorted with repeats, first three, the last description of the first",
           view,
           {Signal{"fleet_indicator", 3, "destinations",
                   "Connected to 7.7.7.7, 8.8.8.8, 9.9.9.9: x."}}},
          {"description clipped",
           ProcessView{.name = "a", .remotes = {remote("9.9.9.9", 443)}, .fleet = view.fleet},
           {Signal{"fleet_indicator", 3, "destinations",
                   "Connected to 9.9.9.9: " + std::string(90, 'd') + "."}}},
          {"repeated address",
           ProcessView{.name = "a",
                       .remotes = {remote("8.8.8.8", 1), remote("8.8.8.8", 2)},
                       .fleet = view.fleet},
           {Signal{"fleet_indicator", 3, "destinations",
                   "Connected to 8.8.8.8, 8.8.8.8: first case."}}},
          {"private address only",
           ProcessView{.name = "a", .remotes = {remote("10.0.0.1", 443)}, .fleet = view.fleet},
           {}},
      },
      {"fleet_indicator"});
}

TEST(ScoreDestinations, DropOrTunnelHost) {
  auto used = [](const char* names) {
    return Signal{"drop_or_tunnel_host", 2, "destinations",
                  std::string("Connected to a paste, file-drop or tunnel host: ") + names + "."};
  };
  // Half the weight of a name the process used, because the address may serve unrelated sites.
  const Signal answered{
      "drop_or_tunnel_host", 1, "destinations",
      "Connected to an address that currently answers for transfer.sh (other sites may share it)."};
  auto view = [](std::vector<std::string> names, std::string address = "8.8.8.8") {
    return ProcessView{.name = "a", .remotes = {remote(std::move(address), 443, std::move(names))}};
  };
  // Subdomains of a listed host match, but "notpastebin.com" does not, so the comparison respects
  // the dots. Names keep their own capitals in the text. Of four matches the first three in sorted
  // order are shown, which drops "zz.loca.lt".
  check_step(
      {
          {"used", view({"Pastebin.com", "example.com"}), {used("Pastebin.com")}},
          {"first three used",
           view({"x.ngrok.io", "a.duckdns.org", "pastebin.com", "zz.loca.lt"}),
           {used("a.duckdns.org, pastebin.com, x.ngrok.io")}},
          {"answered only", view({"~transfer.sh"}), {answered}},
          {"private address", view({"pastebin.com"}, "192.168.1.1"), {}},
          {"no match", view({"notpastebin.com"}), {}},
      },
      {"drop_or_tunnel_host"});
}

TEST(ScoreDestinations, LlmApiHost) {
  // The weight is 1 in every variant; just the part in brackets tells how the host was recognised.
  auto raised = [](const char* inside) {
    return Signal{"llm_api_host", 1, "destinations",
                  std::string("Calls an AI model API (") + inside +
                      ") from a program outside the system folders."};
  };
  auto view = [](std::vector<std::string> names, std::string path = "") {
    return ProcessView{.name = "a.exe",
                       .path = std::move(path),
                       .system = kWin,
                       .remotes = {remote("8.8.8.8", 443, std::move(names))}};
  };
  // At most two names are shown, with the used ones sorted ahead of the answered ones. Two used
  // names therefore push the answered one out, and one used name leaves room for it. "matched by
  // address" is added when no used name supports the finding. An empty path counts as outside the
  // system folders.
  check_step(
      {
          {"used", view({"api.openai.com"}), {raised("api.openai.com")}},
          {"first two of used then answered",
           view({"~api.mistral.ai", "api.openai.com", "api.anthropic.com"}),
           {raised("api.anthropic.com, api.openai.com")}},
          {"used then answered",
           view({"~api.mistral.ai", "api.openai.com"}),
           {raised("api.openai.com, api.mistral.ai")}},
          {"answered only",
           view({"~api.anthropic.com"}),
           {raised("api.anthropic.com, matched by address")}},
          {"installed program", view({"api.openai.com"}, kInstalled), {}},
      },
      {"llm_api_host"});
}

TEST(ScoreDestinations, UnusualPort) {
  auto view = [](std::vector<RemoteEndpoint> remotes) {
    return ProcessView{.name = "a", .remotes = std::move(remotes)};
  };
  // Ports are collected over all public remotes, so 4444 on two addresses is named once. The list
  // rises and stops at four: from 5, 4, 3, 2, 1 the evidence keeps 1 to 4.
  check_step(
      {
          {"usual ports",
           view({remote("8.8.8.8", 443), remote("8.8.8.8", 8443), remote("8.8.8.8", 51820)}),
           {}},
          {"each once, ascending",
           view({remote("8.8.8.8", 6666), remote("8.8.8.8", 4444), remote("1.1.1.1", 4444)}),
           {Signal{"unusual_port", 1, "destinations",
                   "Connects out on unusual port(s): 4444, 6666."}}},
          {"first four",
           view({remote("8.8.8.8", 5), remote("8.8.8.8", 4), remote("8.8.8.8", 3),
                 remote("8.8.8.8", 2), remote("8.8.8.8", 1)}),
           {Signal{"unusual_port", 1, "destinations",
                   "Connects out on unusual port(s): 1, 2, 3, 4."}}},
          {"private address", view({remote("10.1.1.1", 4444)}), {}},
      },
      {"unusual_port"});
}

TEST(ScorePattern, Beaconing) {
  // Turns gaps into times by walking backwards from the last contact and putting each earlier time
  // in front. Gaps of 60, 60, 60, 90 end at kNow and start 270 seconds before it. One more time
  // comes out than there are gaps.
  auto series = [](std::vector<double> gaps, double last = kNow) {
    std::vector<double> times = {last};
    for (auto it = gaps.rbegin(); it != gaps.rend(); ++it)
      times.insert(times.begin(), times.front() - *it);
    return times;
  };
  auto view = [](std::vector<double> times, std::string address = "8.8.8.8") {
    return ProcessView{.name = "a",
                       .contacts = {ContactTimes{std::move(address), 443, std::move(times)}}};
  };
  // The first number counts connections, not gaps; the second is the average gap rounded down, so
  // 270 seconds over 4 gaps is 67.5 and reads "67".
  auto raised = [](const char* count, const char* every) {
    return Signal{
        "beaconing", 3, "pattern",
        std::string(count) + " new connections to 8.8.8.8:443 about every " + every + " seconds."};
  };
  std::vector<double> shuffled = series({60, 60, 60, 60});
  // Puts two times out of order; the rule has to sort them, or the gaps would come out wrong and
  // partly negative.
  std::swap(shuffled[0], shuffled[3]);
  // Five connections are needed, and gaps of 10 seconds are too short to count. Alternating 30 and
  // 90 also averages 60 but varies too much. In the half-hour case the oldest contact is 2180
  // seconds back and is dropped, which leaves four. Times after kNow are kept, so a series that
  // runs past it still raises the signal.
  check_step(
      {
          {"five, 60 apart", view(series({60, 60, 60, 60})), {raised("5", "60")}},
          {"in any order", view(shuffled), {raised("5", "60")}},
          {"four", view(series({60, 60, 60})), {}},
          {"10 apart", view(series({10, 10, 10, 10})), {}},
          {"60, 60, 60, 90", view(series({60, 60, 60, 90})), {raised("5", "67")}},
          {"too irregular", view(series({30, 90, 30, 90})), {}},
          {"older than half an hour left out", view(series({2000, 60, 60, 60})), {}},
          {"later than now counts",
           view(series({60, 60, 60, 60}, kNow + 500)),
           {raised("5", "60")}},
          {"private address", view(series({60, 60, 60, 60}), "10.0.0.1"), {}},
      },
      {"beaconing"});

  // One signal per qualifying entry.
  ProcessView two{.name = "a",
                  .contacts = {ContactTimes{"8.8.8.8", 443, series({60, 60, 60, 60})},
                               ContactTimes{"9.9.9.9", 8080, series({100, 100, 100, 100, 100})}}};
  // Five gaps of 100 seconds make six contacts, hence the "6" expected from the second entry.
  // Signals follow the order of the contacts.
  auto signals = testing::signals_of(judge(two), {"beaconing"});
  // Stops the test here if a signal is missing, because indexing the second element below would
  // otherwise read past the end.
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_EQ(signals[1].evidence, "6 new connections to 9.9.9.9:8080 about every 100 seconds.");
}

TEST(ScorePattern, FanOut) {
  auto view = [](int count, double age) {
    ProcessView v{.name = "a"};
    // The last number runs from 0, so the repeat added after the loop hits the first address, on
    // another port.
    for (int i = 0; i < count; ++i)
      v.contacts.push_back({"8.8.4." + std::to_string(i), 443, {kNow - age}});
    v.contacts.push_back({"8.8.4.0", 80, {kNow}});    // the same address again
    v.contacts.push_back({"10.0.0.1", 443, {kNow}});  // private
    return v;
  };
  // The threshold is 20 distinct public addresses within 60 seconds, both limits included. With 19
  // the list has 21 entries, but the repeat and the private one add nothing. At 61 seconds the
  // repeated contact alone is recent enough, one address out of twenty.
  check_step(
      {
          {"nineteen", view(19, 10), {}},
          {"twenty",
           view(20, 60),
           {Signal{"fan_out", 2, "pattern",
                   "20 different internet addresses contacted in one minute."}}},
          {"twenty, too old", view(20, 61), {}},
      },
      {"fan_out"});
}

}  // namespace
}  // namespace brevant
