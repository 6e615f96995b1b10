#include "web/web_rules.h"

#include <vector>

namespace brevant {
namespace {

std::vector<std::string_view> attack_patterns() {
  std::vector<std::string_view> sources;
  for (const AttackRule& rule : ATTACK_RULES) sources.push_back(rule.pattern);
  return sources;
}

}  // namespace

WebRules::WebRules() : attack_rules(attack_patterns()) {
  // Compile the single patterns now, so that a faulty one fails at the first pass, not later.
  for (const FixedPattern* p :
       {&cri_line, &access_line, &command_parameter, &sign_in_path, &digit_run}) {
    (void)p->compiled();
  }
}

const WebRules& web_rules() {
  static const WebRules rules;
  return rules;
}

std::optional<std::string_view> attack_label(std::string_view decoded) {
  std::vector<std::size_t> matched = web_rules().attack_rules.search(decoded);
  if (matched.empty()) return std::nullopt;
  return ATTACK_RULES[matched.front()].label;  // ascending: the first row that matches
}

}  // namespace brevant
