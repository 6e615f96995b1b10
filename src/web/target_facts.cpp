#include "web/target_facts.h"

#include <unicode/uchar.h>

#include "base/unicode.h"
#include "web/byte_scan.h"
#include "web/web.h"
#include "web/web_rules.h"
#include "web/web_text.h"

namespace brevant {
namespace {

constexpr std::size_t kDigitRun = 12;  // a longer run of digits counts as several

bool is_digit_at(std::string_view text, std::size_t pos, std::size_t& len) {
  unsigned char b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    len = 1;
    return b >= '0' && b <= '9';
  }
  std::size_t next = pos;
  char32_t c = next_char(text, next);
  len = next - pos;
  return u_isdigit(static_cast<UChar32>(c)) != 0;
}

// The record number of a decoded target: every run of up to twelve decimal digits (any script's)
// becomes "#" in `pattern`, cut to 200 characters, and the last run is the number given back.
// Nothing when the target holds no digit.
std::optional<std::string_view> find_record_number(std::string_view decoded, std::string& pattern) {
  pattern.clear();
  std::optional<std::string_view> digits;
  std::size_t copied = 0, pos = 0, len = 0;
  while (pos < decoded.size()) {
    pos = find_digit_or_non_ascii(decoded, pos);  // no other ASCII byte is a digit
    if (pos == decoded.size()) break;
    if (!is_digit_at(decoded, pos, len)) {
      pos += len;
      continue;
    }
    std::size_t start = pos;
    std::size_t count = 0;
    do {
      pos += len;
      ++count;
    } while (count < kDigitRun && pos < decoded.size() && is_digit_at(decoded, pos, len));
    pattern.append(decoded.substr(copied, start - copied));
    pattern.push_back('#');
    copied = pos;
    digits = decoded.substr(start, pos - start);
  }
  if (!digits) return std::nullopt;
  pattern.append(decoded.substr(copied));
  pattern.resize(cut_text(pattern).size());
  return digits;
}

}  // namespace

void TargetFacts::learn(std::string_view target) {
  target_.assign(target);
  // Decoded into `decoded_` when it needs decoding, else a view of the target itself.
  std::string_view decoded = decode_target(target, decoded_);
  if (decoded.data() != decoded_.data()) decoded_.assign(decoded);
  std::string_view path = target_path(decoded_);
  path_size_ = path.size();
  cut_path_ = cut_text(path).size();
  label_ = brevant::attack_label(decoded_);
  auto digits = find_record_number(decoded_, pattern_);
  has_number_ = digits.has_value();
  digits_at_ = digits ? static_cast<std::size_t>(digits->data() - decoded_.data()) : 0;
  digits_size_ = digits ? digits->size() : 0;
  // A command parameter is written with "=": a target without one is not searched.
  may_pass_command_ = find_byte(decoded_, 0, '=') < decoded_.size() && has_script_extension(path);
  signs_in_.reset();
  passes_command_.reset();
}

bool TargetFacts::look_up_sign_in(const WebRules& rules) const {
  return rules.sign_in_path.search(std::string_view(decoded_).substr(0, path_size_));
}

bool TargetFacts::look_up_command(const WebRules& rules) const {
  return rules.command_parameter.search(decoded_);
}

TargetFacts& TargetMemo::facts_of(std::string_view target) {
  if (target.size() > kLongestKept) {
    scratch_.learn(target);
    return scratch_;
  }
  if (slots_.empty()) {
    slots_.resize(kSlots);
    filled_.assign(kSlots, false);
  }
  std::size_t slot = hash_(target) & (kSlots - 1);
  TargetFacts& facts = slots_[slot];
  if (!filled_[slot] || !TextEqual()(facts.target(), target)) {
    facts.learn(target);
    filled_[slot] = true;
  }
  return facts;
}

}  // namespace brevant
