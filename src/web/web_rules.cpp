#include "web/web_rules.h"

#include <array>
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

namespace {

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool lower_starts_with(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (ascii_lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

// The bytes at which one of the characters or words that `may_match_attack_rule` looks for can
// begin, in either letter case, and every byte outside ASCII: all others are passed over.
constexpr std::array<bool, 256> kMayBegin = [] {
  std::array<bool, 256> table{};
  for (char c : std::string_view("';|`${<.:1impsuw")) {
    table[static_cast<unsigned char>(c)] = true;
    if (c >= 'a' && c <= 'z') table[static_cast<unsigned char>(c - 'a' + 'A')] = true;
  }
  for (std::size_t b = 0x80; b < table.size(); ++b) table[b] = true;
  return table;
}();

}  // namespace

bool may_match_attack_rule(std::string_view decoded) {
  // Every alternative of the attack rows holds one of these characters or words, compared
  // without letter case. Case-insensitive matching also folds some letters outside ASCII onto
  // ASCII ones (the long s, the Kelvin sign), so a text with such bytes is always searched.
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (!kMayBegin[static_cast<unsigned char>(decoded[i])]) continue;
    switch (ascii_lower(decoded[i])) {
      case '\'':
      case ';':
      case '|':
      case '`':
      case '$':
      case '{':
      case '<':
        return true;
      case '.':
        if (lower_starts_with(decoded, i, "..") || lower_starts_with(decoded, i, ".ini")) {
          return true;
        }
        break;
      case ':':
        if (lower_starts_with(decoded, i, "://")) return true;
        break;
      case '1':
        if (lower_starts_with(decoded, i, "169.254.169.254")) return true;
        break;
      case 'i':
        if (lower_starts_with(decoded, i, "information_schema")) return true;
        break;
      case 'm':
        if (lower_starts_with(decoded, i, "metadata.google.internal")) return true;
        break;
      case 'p':
        if (lower_starts_with(decoded, i, "passwd")) return true;
        break;
      case 's':
        if (lower_starts_with(decoded, i, "sleep(")) return true;
        break;
      case 'u':
        if (lower_starts_with(decoded, i, "union")) return true;
        break;
      case 'w':
        if (lower_starts_with(decoded, i, "waitfor")) return true;
        break;
      default:
        if (static_cast<unsigned char>(decoded[i]) >= 0x80) return true;
    }
  }
  return false;
}

std::optional<std::string_view> attack_label(std::string_view decoded) {
  if (!may_match_attack_rule(decoded)) return std::nullopt;
  std::vector<std::size_t> matched = web_rules().attack_rules.search(decoded);
  if (matched.empty()) return std::nullopt;
  return ATTACK_RULES[matched.front()].label;  // ascending: the first row that matches
}

}  // namespace brevant
