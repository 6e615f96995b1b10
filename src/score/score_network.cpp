// Where the program connects, and how: Tor, the metadata service, system tools on the internet,
// listed addresses and hosts, unusual ports, regular beacons and wide fan-out.
#include <algorithm>
#include <cmath>
#include <span>
#include <unordered_map>

#include "base/clip_text.h"
#include "score/score_steps.h"

namespace brevant::scoring {
namespace {

bool is_local_tor_proxy(const RemoteEndpoint& remote) {
  // The port is tested first, so that most remote ends never need their address parsed.
  if (!is_tor_proxy_port(remote.port)) return false;
  auto address = parse_address(remote.address);
  if (!address) return false;
  if (address->family == AddressFamily::ipv4) return address->bytes[0] == 127;
  std::array<uint8_t, 16> loopback{};
  loopback[15] = 1;
  return address->bytes == loopback;
}

// Takes a plain function pointer, so only a free function or a lambda without captures can be
// passed as the test.
bool any_public_remote(const Judgement& j, bool (*port_test)(uint16_t)) {
  return std::any_of(j.public_remotes.begin(), j.public_remotes.end(),
                     [&](const RemoteEndpoint& r) { return port_test(r.port); });
}

// A sum that keeps the low-order bits each addition loses and adds them back at the end.
class CompensatedSum {
 public:
  // Example: after 1e16, adding 1 leaves sum_ at 1e16, because a double cannot hold the
  // difference, and the lost 1 goes into correction_. Adding -1e16 then makes sum_ 0, and value()
  // gives 1 where a plain sum gives 0.
  void add(double value) {
    double total = sum_ + value;
    // Written without a branch: the choice depends on the data and is hard to predict.
    double lost_from_value = (sum_ - total) + value;
    // The brackets matter: a build that lets the compiler reorder floating-point sums could reduce
    // both expressions to zero and undo the correction.
    double lost_from_sum = (value - total) + sum_;
    // The smaller of the two numbers is the one that loses bits, so the larger magnitude decides
    // which loss is the right one.
    correction_ += std::fabs(sum_) >= std::fabs(value) ? lost_from_value : lost_from_sum;
    sum_ = total;
  }
  double value() const { return sum_ + correction_; }

 private:
  double sum_ = 0;
  double correction_ = 0;
};

// Within `window` seconds before now; later times count too.
bool within(double now, double time, double window) {
  // For a window of 60, a time 60 seconds ago still counts and one 61 seconds ago does not.
  return now - time <= window;
}

}  // namespace

// Raises at most one signal. Tor itself is judged by where it is installed; other programs are
// judged by what they connect to, and browsers among them are left alone.
void raise_tor_routing(Judgement& j) {
  bool tor = j.name == "tor.exe" || j.name == "tor";
  if (!tor) {
    if (j.browser) return;
    // Searches the full list of remote ends, because a loopback address is not public and
    // public_remotes would not hold it. This test comes first since a local proxy is stronger
    // evidence than a relay port, 3 points against 1.
    if (std::any_of(j.view.remotes.begin(), j.view.remotes.end(), is_local_tor_proxy)) {
      j.raise("tor_routing", 3, "destinations",
              "Sends its traffic through the Tor proxy on this machine.");
    } else if (!j.installed_ordinary && any_public_remote(j, is_tor_relay_port)) {
      j.raise("tor_routing", 1, "destinations", "Connects to a port Tor relays usually listen on.");
    }
    return;
  }
  // Tor from an installed location raises nothing, and neither does a copy elsewhere with no
  // public remote end and no inbound port.
  if (!j.installed_ordinary && (!j.public_remotes.empty() || !j.view.inbound.empty())) {
    j.raise("tor_routing", 2, "destinations",
            "A Tor client is running from outside the system folders.");
  }
}

void raise_metadata_access(Judgement& j) {
  bool to_metadata =
      std::any_of(j.view.remotes.begin(), j.view.remotes.end(),
                  [](const RemoteEndpoint& r) { return r.address == METADATA_ADDRESS; });
  // Many cloud programs use the metadata service normally, so the connection counts only for a web
  // server process or for a shell that raise_shell_from_web_server has marked. That step must have
  // run before.
  if (to_metadata && (j.web_shell || WEB_SERVER_PREFIXES.starts(j.name))) {
    j.raise(
        "metadata_access_from_web", 2, "behaviour",
        "A web server process connected to the cloud metadata service, where instance credentials "
        "are handed out.");
  }
}

// Each branch names different programs, so at most one signal comes out. The name tests use the
// lower-case names, while the sentences show the names as the view spells them.
void raise_system_tool_misuse(Judgement& j) {
  bool online = !j.public_remotes.empty();
  // An unknown parent counts like a script tool here, but a known parent of another kind, such as
  // a development tool, raises nothing.
  if (j.name == "msbuild.exe" && online &&
      (is_script_or_download_tool(j.parent) || j.view.parent_name.empty())) {
    std::string_view parent =
        j.view.parent_name.empty() ? "an unknown program" : std::string_view(j.view.parent_name);
    j.raise("system_tool_misuse", 4, "behaviour",
            fill_placeholders(
                "MSBuild.exe is talking to the internet after being started by {}, the pattern "
                "of a program hidden inside it.",
                {parent}));
  } else if (j.name == "cmstp.exe" && is_script_or_download_tool(j.parent)) {
    // No internet connection is needed for this one: the parent alone makes the start suspicious.
    j.raise("system_tool_misuse", 5, "behaviour",
            fill_placeholders(
                "cmstp.exe was started by {}, a known way to get administrator rights without "
                "a prompt.",
                {j.view.parent_name}));
  } else if ((j.name == "mshta.exe" || j.name == "regsvr32.exe" || j.name == "rundll32.exe") &&
             online) {
    j.raise("system_tool_misuse", 3, "behaviour",
            fill_placeholders("{} is talking to the internet, which it rarely has a reason to do.",
                              {j.view.name}));
  }
}

// Connections to listed addresses or used host names give 5 points. Host names that merely answer
// for an address in use give 3, and only when nothing stronger was found.
void raise_advisory_indicator(Judgement& j) {
  std::vector<std::string> named;  // the listed addresses, then the listed host names used
  // The loop relies on each call moving `it` past the match it returns; it ends when no listed
  // address is left.
  auto it = j.public_remotes.begin();
  while (auto address = first_advisory_address(it, j.public_remotes.end()))
    named.push_back(std::move(*address));
  // Sorting brings equal addresses together, which std::unique needs: an address used on three
  // ports is named once.
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  const DomainMatches& domains = j.hosts.advisory;
  // Host names go after the addresses and so get only the places left over: with two addresses and
  // two hosts, the sentence names both addresses and the first host.
  named.insert(named.end(), domains.used.begin(), domains.used.end());
  if (!named.empty()) {
    j.raise("advisory_indicator", 5, "destinations",
            fill_placeholders(
                "Connected to {}, listed in {}. The address may have been reassigned since; "
                "review before acting.",
                {join_first(named, 3), ADVISORY_NAME}));
  } else if (!domains.answered.empty()) {
    j.raise("advisory_indicator", 3, "destinations",
            fill_placeholders(
                "Connected to an address that currently answers for {}, listed in {}. Other "
                "sites may share that address; review before acting.",
                {domains.answered.front(), ADVISORY_NAME}));
  }
}

void raise_fleet_indicator(Judgement& j) {
  if (j.view.fleet.empty() || j.public_remotes.empty()) return;
  // The last entry for each address, looked up once per remote end (both lists can be long).
  std::unordered_map<std::string_view, const FleetIndicator*> last_entry;
  last_entry.reserve(j.view.fleet.size());
  // Assigning through the index lets a later entry replace an earlier one for the same address.
  // Keys and pointers refer to the view's own list, so nothing is copied.
  for (const FleetIndicator& f : j.view.fleet) last_entry[f.address] = &f;
  std::vector<std::string> taken;
  for (const RemoteEndpoint& remote : j.public_remotes) {
    if (last_entry.contains(remote.address)) taken.push_back(remote.address);
  }
  if (taken.empty()) return;
  // Sorted before the cut to three, so the addresses named do not depend on the order of the
  // connections.
  std::sort(taken.begin(), taken.end());
  taken.resize(std::min<std::size_t>(taken.size(), 3));
  // The lookup cannot fail, as each address in `taken` was found in this map. Only the description
  // of the first address is shown, even when several are named.
  std::string description = clip_text(last_entry.at(taken.front())->description, 90);
  j.raise("fleet_indicator", 3, "destinations",
          fill_placeholders("Connected to {}: {}.", {join_first(taken, 3), description}));
}

void raise_drop_or_tunnel_host(Judgement& j) {
  const DomainMatches& hosts = j.hosts.drop_tunnel;
  // A host name that was really used outweighs one that merely shares an address, so the second
  // kind is not mentioned when the first exists.
  if (!hosts.used.empty()) {
    j.raise("drop_or_tunnel_host", 2, "destinations",
            fill_placeholders("Connected to a paste, file-drop or tunnel host: {}.",
                              {join_first(hosts.used, 3)}));
  } else if (!hosts.answered.empty()) {
    j.raise("drop_or_tunnel_host", 1, "destinations",
            fill_placeholders(
                "Connected to an address that currently answers for {} (other sites may share it).",
                {join_first(hosts.answered, 3)}));
  }
}

void raise_llm_api_host(Judgement& j) {
  const DomainMatches& hosts = j.hosts.llm_api;
  if ((hosts.used.empty() && hosts.answered.empty()) || j.installed_ordinary) return;
  // A copy, because the answered names are added to it. The used names come first and therefore
  // fill the two places in the sentence first.
  std::vector<std::string> names = hosts.used;
  names.insert(names.end(), hosts.answered.begin(), hosts.answered.end());
  // Said only when no host name was used, so that the reader knows the match rests on the address
  // alone.
  std::string_view by_address = hosts.used.empty() ? ", matched by address" : "";
  j.raise(
      "llm_api_host", 1, "destinations",
      fill_placeholders("Calls an AI model API ({}{}) from a program outside the system folders.",
                        {join_first(names, 2), by_address}));
}

void raise_unusual_port(Judgement& j) {
  std::vector<uint16_t> ports;
  ports.reserve(j.public_remotes.size());
  for (const RemoteEndpoint& remote : j.public_remotes) {
    if (!is_usual_port(remote.port)) ports.push_back(remote.port);
  }
  if (ports.empty()) return;
  // Sorted as numbers, not as text, so 81 comes before 5000; remote ends that share a port then
  // count once.
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  constexpr std::size_t kNamed = 4;  // the evidence names the lowest four
  std::vector<std::string> texts;
  texts.reserve(kNamed);
  for (std::size_t i = 0; i < ports.size() && i < kNamed; ++i)
    texts.push_back(std::to_string(ports[i]));
  j.raise("unusual_port", 1, "destinations",
          fill_placeholders("Connects out on unusual port(s): {}.", {join_first(texts, kNamed)}));
}

// Looks for connections at an even pace. Five times 60 seconds apart have a mean gap of 60 and a
// deviation of 0, so they raise the signal. Gaps of 30, 90, 30 and 90 have the same mean but a
// deviation of 30; the ratio of 0.5 is too uneven.
void raise_beaconing(Judgement& j) {
  std::vector<double> buffer;  // one contact's recent times at its front, reused for the next
  for (const ContactTimes* contact_ptr : j.public_contacts) {
    const ContactTimes& contact = *contact_ptr;
    // Sized for all of the contact's times before any is kept, so the writes below stay in range.
    // The span made from it is valid until the next contact resizes the buffer.
    buffer.resize(contact.times.size());
    std::size_t count = 0;
    for (double t : contact.times) {
      if (within(j.now, t, 1800)) buffer[count++] = t;
    }
    std::span<double> times(buffer.data(), count);
    // Five times give four gaps, the fewest judged here. This also keeps the subtraction below
    // from wrapping round on an empty list.
    if (times.size() < 5) continue;
    // The gaps are only right for times in rising order; the check spares the sort in the usual
    // case.
    if (!std::is_sorted(times.begin(), times.end())) std::sort(times.begin(), times.end());
    std::size_t gaps = times.size() - 1;
    CompensatedSum total;
    for (std::size_t i = 1; i < times.size(); ++i) total.add(times[i] - times[i - 1]);
    double mean = total.value() / static_cast<double>(gaps);
    // Leaves out quick bursts, and a mean that is not a number. It also keeps the division by the
    // mean further down away from zero.
    if (!(mean >= 20)) continue;
    CompensatedSum squares;
    for (std::size_t i = 1; i < times.size(); ++i) {
      double off = (times[i] - times[i - 1]) - mean;
      squares.add(off * off);
    }
    // Divides by the number of gaps, not by one less: these gaps are the whole set being
    // described, not a sample.
    double deviation = std::sqrt(squares.value() / static_cast<double>(gaps));
    // The limit is relative to the pace: a mean of 60 seconds allows a deviation below 12, a mean
    // of 600 one below 120.
    if (deviation / mean < 0.2) {
      j.raise("beaconing", 3, "pattern",
              fill_placeholders("{} new connections to {}:{} about every {} seconds.",
                                {std::to_string(times.size()), contact.address,
                                 std::to_string(contact.port), whole_number_text(mean)}));
    }
  }
}

void raise_fan_out(Judgement& j) {
  constexpr std::size_t kWide = 20;
  std::vector<std::string_view> addresses;
  addresses.reserve(j.public_contacts.size());
  for (const ContactTimes* contact : j.public_contacts) {
    // The watcher keeps the times oldest first, so a recent one is found soonest from the end.
    bool recent = std::any_of(contact->times.rbegin(), contact->times.rend(),
                              [&](double t) { return within(j.now, t, 60); });
    // One address can have several contacts, for instance on different ports, so repeats are
    // expected here and removed below.
    if (recent) addresses.push_back(contact->address);
  }
  if (addresses.size() < kWide) return;  // fewer still once repeats are dropped
  // Only the number of different texts counts, so any order that brings equal texts together
  // will do; comparing lengths first spares most byte comparisons.
  std::sort(addresses.begin(), addresses.end(), [](std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  // The count is tested again after this, since 25 recent contacts with 10 addresses pass the
  // first test but are not a wide fan-out.
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  if (addresses.size() >= kWide) {
    j.raise("fan_out", 2, "pattern",
            fill_placeholders("{} different internet addresses contacted in one minute.",
                              {std::to_string(addresses.size())}));
  }
}

}  // namespace brevant::scoring
