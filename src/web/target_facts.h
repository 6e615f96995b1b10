// What counting a request needs to know of its target, worked out once per distinct target and
// remembered for the rest of the pass: a busy site's log asks for the same few hundred targets
// over and over, and everything here depends on the target's bytes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "watch/state/text_hash.h"

namespace brevant {

struct WebRules;

class TargetFacts {
 public:
  // Works the facts out for `target` (the target as logged, still percent-encoded).
  void learn(std::string_view target);

  std::string_view target() const { return target_; }
  // The target decoded twice and cut (`decode_target`).
  std::string_view decoded() const { return decoded_; }
  // The path the 403/404 window keeps: the decoded path, cut to 200 characters.
  std::string_view not_found_path() const {
    return std::string_view(decoded_).substr(0, cut_path_);
  }
  // The attack row's label, when a row matches.
  std::optional<std::string_view> attack_label() const { return label_; }
  // The record-number pattern and the number, when the decoded target holds a digit.
  bool has_record_number() const { return has_number_; }
  std::string_view number_pattern() const { return pattern_; }
  std::string_view record_number() const {
    return std::string_view(decoded_).substr(digits_at_, digits_size_);
  }
  // Whether the path is a sign-in path (looked up the first time it is asked).
  bool signs_in(const WebRules& rules) {
    if (!signs_in_) signs_in_ = look_up_sign_in(rules);
    return *signs_in_;
  }
  // Whether the target calls a server-side script with a command parameter (likewise; asked for
  // nearly every request, so the answer once known is read inline).
  bool passes_command(const WebRules& rules) {
    if (!passes_command_) passes_command_ = may_pass_command_ && look_up_command(rules);
    return *passes_command_;
  }

 private:
  bool look_up_sign_in(const WebRules& rules) const;
  bool look_up_command(const WebRules& rules) const;

  std::string target_;
  std::string decoded_;
  std::string pattern_;
  std::size_t path_size_ = 0;
  std::size_t cut_path_ = 0;
  std::size_t digits_at_ = 0, digits_size_ = 0;
  std::optional<std::string_view> label_;
  bool has_number_ = false;
  bool may_pass_command_ = false;  // "=" in the target and a script ending on the path
  std::optional<bool> signs_in_, passes_command_;
};

// The facts of recent targets, one slot per hash of the target: a target asked for again finds
// its facts without any work but a comparison; one that lands on a taken slot replaces it.
// Long targets are worked out each time and not kept.
class TargetMemo {
 public:
  // Slots are chosen with the web maps' keyed hash, so that no one can make the targets asked
  // for most often take turns in one slot.
  explicit TargetMemo(const TextHash& hash) : hash_(hash) {}

  // The facts of `target`, valid until the next call.
  TargetFacts& facts_of(std::string_view target);

 private:
  static constexpr std::size_t kSlots = 1024;
  static constexpr std::size_t kLongestKept = 512;
  TextHash hash_;
  std::vector<TargetFacts> slots_;
  std::vector<bool> filled_;
  TargetFacts scratch_;
};

}  // namespace brevant
