// What the program is and where its file lies.
#include <algorithm>
#include <string>

#include "score/score_steps.h"

namespace brevant::scoring {

void raise_unsigned_program(Judgement& j) {
  // A program with no signature information at all raises nothing; only a status of unsigned or
  // untrusted does.
  if (j.signed_badly()) {
    j.raise("unsigned_program", 2, "identity",
            "The program file has no valid publisher signature.");
  }
}

// Raises at most one of two signals. The stronger one needs a Unix temporary folder and a public
// remote end; without such a connection the same program can still get the weaker signal, if its
// folder counts as writable.
void raise_folder_signal(Judgement& j) {
  if (!j.windows && !j.public_remotes.empty() && UNIX_TEMP_PREFIX.search(j.view.path)) {
    j.raise("runs_from_temp", 3, "identity",
            "Runs from a temporary folder and talks to the internet.");
  } else if (j.writable) {
    j.raise("user_writable_path", 1, "identity", "Runs from a folder any program can write to.");
  }
}

void raise_system_name_elsewhere(Judgement& j) {
  // An empty path means the place is unknown. Without that test it would count as outside the
  // Windows folder, since it does not start with it. The folder must be given in lower case to
  // match lower_path.
  if (j.windows && WINDOWS_SYSTEM_NAMES.contains(j.name) && !j.view.path.empty() &&
      !j.lower_path.starts_with(j.windows_folder)) {
    j.raise("system_name_elsewhere", 3, "identity",
            "Named like a Windows system program but runs outside the Windows folder.");
  }
}

void raise_advisory_tool_name(Judgement& j) {
  if (auto tool = ADVISORY_TOOL_NAMES.contained_in(j.name)) {
    j.raise("advisory_tool_name", 2, "identity",
            fill_placeholders("Named like {}, a tool {} reports on compromised hosts.",
                              {*tool, ADVISORY_NAME}));
    // Stops here so that one program name gives at most one advisory_tool_name signal.
    return;
  }
  auto softether = SOFTETHER_NAMES.prefix_of(j.name);
  if (!softether) return;
  // These two names are enough by themselves. The other SoftEther prefixes need support from the
  // path or from a port, as the name alone could belong to something else.
  bool always = *softether == "vpnbridge" || *softether == "vpncmd";
  // Looks at all remote ends, not just the public ones, so a server on the local network counts
  // too.
  bool on_its_ports =
      std::any_of(j.view.remotes.begin(), j.view.remotes.end(),
                  [](const RemoteEndpoint& r) { return is_softether_port(r.port); });
  if (j.lower_path.find("softether") != std::string::npos || always || on_its_ports) {
    j.raise(
        "advisory_tool_name", 2, "identity",
        fill_placeholders("This is SoftEther VPN, which {} reports intruders tunnelling through.",
                          {ADVISORY_NAME}));
  }
}

void raise_fresh_file(Judgement& j) {
  // Written as a negated comparison so that an age that is not a number is turned away as well.
  if (!j.view.file_age || !(*j.view.file_age < 900) || !j.writable) return;
  // Below 900 seconds the minutes are at most 14; anything below two minutes (negative ages
  // included) says 1, so no conversion ever sees a value out of range.
  double age = *j.view.file_age;
  // The division is cut, not rounded: 150 seconds is 2.5 minutes and gives 2.
  int64_t minutes = age < 120 ? 1 : static_cast<int64_t>(age / 60);
  j.raise("fresh_file", 2, "identity",
          fill_placeholders("The program file appeared on this device {} minute(s) before it ran.",
                            {std::to_string(minutes)}));
}

}  // namespace brevant::scoring
