// The signals that make a program look harmless (installed, vouched for, long known), and the
// pairs of kinds that confirmed attacks on this machine or the fleet share.
#include <algorithm>
#include <string>
#include <unordered_set>

#include "score/score_steps.h"

namespace brevant::scoring {
namespace {

std::string with_blanks(std::string kind) {
  std::replace(kind.begin(), kind.end(), '_', ' ');
  return kind;
}

}  // namespace

void raise_installed_program(Judgement& j) {
  bool inbound = std::any_of(j.signals.begin(), j.signals.end(),
                             [](const Signal& s) { return s.category == "inbound"; });
  // The inbound test sees only the signals raised so far, so this step must run after the inbound
  // ones. One such signal, or a bad signature verdict, cancels the credit.
  if (inbound || !j.installed_ordinary || j.signed_badly()) return;
  std::string signer;
  if (j.view.signature && !j.view.signature->signer.empty())
    signer = ", signed by " + j.view.signature->signer;
  j.raise("installed_program", -3, "trust",
          fill_placeholders("Installed under a system or program folder{}.", {signer}));
}

// The two credits exclude each other, the owner's mark first: a trusted program also seen for 5
// days gets -5, not -7. Both baseline limits are inclusive, and the message drops the fraction, so
// 2.9 days reads as 2.
void raise_owner_trust(Judgement& j) {
  if (j.view.trusted) {
    j.raise("owner_trusted", -5, "trust", "The owner marked this program as theirs.");
  } else if (j.view.baseline_days >= 2 && j.view.baseline_overlap >= 0.8) {
    j.raise("known_baseline", -2, "trust",
            fill_placeholders("Seen on this device for {} days talking to the same places.",
                              {whole_number_text(j.view.baseline_days)}));
  }
}

void raise_learned_attack_shape(Judgement& j) {
  // Holds views into the ids in `j.signals`. Raising a signal can move those strings, so the set
  // must not be read after a raise; the loop below breaks right after its own.
  std::unordered_set<std::string_view> positive_ids;
  if (!j.pairs.empty()) {
    for (const Signal& s : j.signals) {
      if (s.points >= 1) positive_ids.insert(s.id);
    }
  }
  auto positive = [&](std::string_view kind) { return positive_ids.contains(kind); };
  for (const ShapePair& pair : j.pairs) {
    if (positive(pair.a) && positive(pair.b)) {
      j.raise("learned_attack_shape", 2, "learned",
              fill_placeholders("Matches a combination your confirmed attacks share: {} with {}.",
                                {with_blanks(pair.a), with_blanks(pair.b)}));
      break;
    }
  }
  // Needs no learned pair. The `has_signal` test keeps a program that matches both ways at 2
  // points instead of 4.
  if (j.web_shell && j.view.siege && !j.has_signal("learned_attack_shape")) {
    j.raise("learned_attack_shape", 2, "learned",
            "The program that started this was used for an attack minutes ago, and this is not a "
            "command it "
            "normally runs.");
  }
}

}  // namespace brevant::scoring
