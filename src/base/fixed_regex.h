// Built-in patterns: compiled once on first use and shared by all threads. RE2 runs in linear
// time, which matters because command lines and log lines are written by attackers.
//
// The shorthand classes \d \D \s \S \w \W are rewritten to their Unicode meaning (decimal
// digits, White_Space, word characters) inside and outside brackets. \b and \B keep RE2's
// ASCII word boundary.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace brevant {

struct PatternFlags {
  bool case_insensitive = false;
  bool dot_matches_newline = false;
};

class FixedPattern {
 public:
  constexpr explicit FixedPattern(std::string_view source, PatternFlags flags = {})
      : source_(source), flags_(flags) {}
  ~FixedPattern();
  FixedPattern(const FixedPattern&) = delete;
  FixedPattern& operator=(const FixedPattern&) = delete;

  // True when the pattern matches somewhere in the text.
  bool search(std::string_view text) const;
  // True when the pattern matches the whole text.
  bool full_match(std::string_view text) const;
  // The groups of the first match (group 0 is the whole match); a group that did not take
  // part is nothing. Nothing at all when there is no match.
  std::optional<std::vector<std::optional<std::string_view>>> captures(std::string_view text) const;
  // Every non-overlapping match, left to right.
  std::vector<std::string_view> find_all(std::string_view text) const;
  // The text with every non-overlapping match replaced by `replacement` (taken literally).
  std::string replace_all(std::string_view text, std::string_view replacement) const;

  const re2::RE2& compiled() const;
  std::string_view source() const { return source_; }

 private:
  std::string_view source_;
  PatternFlags flags_;
  mutable std::once_flag once_;
  mutable re2::RE2* re_ = nullptr;  // owned; a raw pointer keeps the constructor constexpr
};

// Several built-in patterns tested together: one pass over a text tells which of them match
// somewhere in it, far cheaper than one search per pattern. Compiled when made (a pattern that
// does not compile is fatal, as for FixedPattern); matching is read-only and thread-safe.
class FixedPatternSet {
 public:
  explicit FixedPatternSet(std::span<const std::string_view> sources, PatternFlags flags = {});
  ~FixedPatternSet();
  FixedPatternSet(const FixedPatternSet&) = delete;
  FixedPatternSet& operator=(const FixedPatternSet&) = delete;

  // The indexes of the patterns that match somewhere in the text, ascending.
  std::vector<std::size_t> search(std::string_view text) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

// The pattern text that RE2 compiles for `source`: the shorthand classes spelled out.
std::string translate_pattern(std::string_view source);

}  // namespace brevant
