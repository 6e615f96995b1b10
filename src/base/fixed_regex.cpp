/*
 * Runs regular expressions on RE2 with Unicode meanings for the shorthand classes. Each source is
 * rewritten by translate_pattern, which replaces \d, \s, \w and their negations with code point
 * ranges taken from ICU, and is then compiled with shared options. A FixedPattern compiles on
 * first use and serves searches, captures and replacements from that one object; a FixedPatternSet
 * compiles in its constructor and reports which of its patterns match. A pattern that fails to
 * compile ends the program through fatal.
 */
#include "base/fixed_regex.h"

#include <re2/re2.h>
#include <re2/set.h>
#include <unicode/uniset.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "base/fatal.h"

namespace brevant {
namespace {

// The members of one ICU set, as the inside of an RE2 bracket expression.
std::string ranges_of(const char* icu_pattern, bool complement) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString(icu_pattern, -1, US_INV), status);
  if (U_FAILURE(status)) fatal("a fixed pattern");
  // Complementing comes before the surrogates are removed, since it would otherwise bring them
  // back in.
  if (complement) set.complement();
  set.remove(0xD800, 0xDFFF);  // surrogates are no scalar values
  std::string out;
  char buf[32];
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    UChar32 lo = set.getRangeStart(i), hi = set.getRangeEnd(i);
    if (lo == hi) {
      std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(lo));
    } else {
      std::snprintf(buf, sizeof buf, "\\x{%X}-\\x{%X}", static_cast<unsigned>(lo),
                    static_cast<unsigned>(hi));
    }
    out += buf;
  }
  return out;
}

struct ShorthandClasses {
  std::string digit, not_digit, space, not_space, word, not_word;
};

// Built on first use and kept, because the ICU lookups and range texts are the same for every
// pattern; initialisation of a local static is thread-safe.
const ShorthandClasses& shorthand_classes() {
  static const ShorthandClasses classes = [] {
    const char* digit = "[\\p{Nd}]";
    const char* space = "[\\p{White_Space}]";
    const char* word = "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]";
    return ShorthandClasses{ranges_of(digit, false), ranges_of(digit, true),
                            ranges_of(space, false), ranges_of(space, true),
                            ranges_of(word, false),  ranges_of(word, true)};
  }();
  return classes;
}

const std::string* shorthand(char letter) {
  const ShorthandClasses& c = shorthand_classes();
  switch (letter) {
    case 'd':
      return &c.digit;
    case 'D':
      return &c.not_digit;
    case 's':
      return &c.space;
    case 'S':
      return &c.not_space;
    case 'w':
      return &c.word;
    case 'W':
      return &c.not_word;
    default:
      return nullptr;
  }
}

}  // namespace

std::string translate_pattern(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  bool in_class = false;
  std::size_t class_start = 0;  // index just after "[" or "[^"
  for (std::size_t i = 0; i < source.size(); ++i) {
    char c = source[i];
    if (c == '\\' && i + 1 < source.size()) {
      char next = source[i + 1];
      if (const std::string* ranges = shorthand(next)) {
        // The ranges carry no brackets, so inside a class they join its other members and outside
        // one they get their own: [\d_] becomes [ranges_], and \d alone becomes [ranges].
        out += in_class ? *ranges : "[" + *ranges + "]";
      } else {
        // Both characters are copied together, so an escaped bracket neither opens nor closes a
        // class, and in \\d the d is not taken for a shorthand.
        out += c;
        out += next;
      }
      ++i;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      if (i + 1 < source.size() && source[i + 1] == '^') out += source[++i];
      class_start = i + 1;
      continue;
    }
    if (in_class && c == '[' && i + 1 < source.size() && source[i + 1] == ':') {
      // A POSIX class such as [:alpha:] is copied whole.
      std::size_t close = source.find(":]", i + 2);
      if (close != std::string_view::npos) {
        out.append(source.substr(i, close + 2 - i));
        i = close + 1;
        continue;
      }
    }
    // A bracket right after the opening is a literal member: in []a] only the second ] closes the
    // class.
    if (in_class && c == ']' && i != class_start) in_class = false;
    out += c;
  }
  return out;
}

FixedPattern::~FixedPattern() {
  delete re_;
}

namespace {

RE2::Options pattern_options(PatternFlags flags) {
  RE2::Options options;
  options.set_case_sensitive(!flags.case_insensitive);
  options.set_dot_nl(flags.dot_matches_newline);
  options.set_log_errors(false);
  // 64 MiB, RE2's budget for the compiled program and its automaton states; a pattern too large
  // for it does not compile.
  options.set_max_mem(64 << 20);
  return options;
}

}  // namespace

const re2::RE2& FixedPattern::compiled() const {
  // Compiles once even when several threads make the first call; a bad pattern therefore shows up
  // at first use, not at construction.
  std::call_once(once_, [this] {
    re_ = new re2::RE2(translate_pattern(source_), pattern_options(flags_));
    if (!re_->ok()) fatal("a fixed pattern");
  });
  return *re_;
}

bool FixedPattern::search(std::string_view text) const {
  return RE2::PartialMatch(text, compiled());
}

bool FixedPattern::full_match(std::string_view text) const {
  return RE2::FullMatch(text, compiled());
}

std::optional<std::vector<std::optional<std::string_view>>> FixedPattern::captures(
    std::string_view text) const {
  const re2::RE2& re = compiled();
  // One more than the capturing groups, since entry 0 is the whole match.
  int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(groups));
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, pieces.data(), groups)) return std::nullopt;
  std::vector<std::optional<std::string_view>> out;
  out.reserve(pieces.size());
  for (const re2::StringPiece& p : pieces) {
    // A null pointer marks a group that took no part in the match, as opposed to one that matched
    // empty text.
    if (p.data() == nullptr) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(std::string_view(p.data(), p.size()));
    }
  }
  return out;
}

// The results are views into text, which must outlive them. Empty matches count, also at the end:
// x* on "ax" gives "", "x" and "".
std::vector<std::string_view> FixedPattern::find_all(std::string_view text) const {
  const re2::RE2& re = compiled();
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  re2::StringPiece match;
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    out.emplace_back(match.data(), match.size());
    std::size_t end = static_cast<std::size_t>(match.data() - text.data()) + match.size();
    if (match.empty()) {
      // Step past one whole character so an empty match cannot repeat forever.
      if (end >= text.size()) break;
      ++end;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    pos = end;
  }
  return out;
}

// copied marks how far text has reached the output, pos where the next search starts. The
// replacement is inserted literally, with no group references. Replacing x* by "-" in "ax" gives
// "-a--".
std::string FixedPattern::replace_all(std::string_view text, std::string_view replacement) const {
  const re2::RE2& re = compiled();
  std::string out;
  std::size_t pos = 0, copied = 0;
  re2::StringPiece match;
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    std::size_t begin = static_cast<std::size_t>(match.data() - text.data());
    std::size_t end = begin + match.size();
    out.append(text.substr(copied, begin - copied));
    out.append(replacement);
    copied = end;
    if (match.empty()) {
      if (end >= text.size()) break;
      std::size_t step = end + 1;
      while (step < text.size() && (static_cast<unsigned char>(text[step]) & 0xC0) == 0x80) ++step;
      out.append(text.substr(end, step - end));
      copied = step;
      pos = step;
    } else {
      pos = end;
    }
  }
  if (copied < text.size()) out.append(text.substr(copied));
  return out;
}

struct FixedPatternSet::Compiled {
  explicit Compiled(PatternFlags flags) : set(pattern_options(flags), RE2::UNANCHORED) {}
  RE2::Set set;
  // Each pattern on its own, for a text on which the combined automaton gives up.
  std::vector<std::unique_ptr<re2::RE2>> each;
};

FixedPatternSet::FixedPatternSet(std::span<const std::string_view> sources, PatternFlags flags)
    : compiled_(std::make_unique<Compiled>(flags)) {
  for (std::string_view source : sources) {
    std::string translated = translate_pattern(source);
    auto alone = std::make_unique<re2::RE2>(translated, pattern_options(flags));
    // Add numbers the patterns from 0 in the order given, so an index means the same pattern in
    // set and in each.
    if (!alone->ok() || compiled_->set.Add(translated, nullptr) < 0) fatal("a fixed pattern");
    compiled_->each.push_back(std::move(alone));
  }
  if (!compiled_->set.Compile()) fatal("a fixed pattern");
}

// Defined here because deleting Compiled needs its full definition.
FixedPatternSet::~FixedPatternSet() = default;

std::vector<std::size_t> FixedPatternSet::search(std::string_view text) const {
  std::vector<std::size_t> out;
  std::vector<int> matched;
  RE2::Set::ErrorInfo error{RE2::Set::kNoError};
  // Match returns false both for no match and for failure; error tells them apart.
  if (compiled_->set.Match(text, &matched, &error)) {
    for (int index : matched) out.push_back(static_cast<std::size_t>(index));
    // RE2 does not promise an order; sorting gives the ascending indices that the fallback yields
    // by itself.
    std::sort(out.begin(), out.end());
  } else if (error.kind != RE2::Set::kNoError) {
    // The combined automaton ran out of memory on this text: ask each pattern alone, which
    // falls back to the slower but bounded matcher.
    for (std::size_t i = 0; i < compiled_->each.size(); ++i) {
      if (RE2::PartialMatch(text, *compiled_->each[i])) out.push_back(i);
    }
  }
  return out;
}

}  // namespace brevant
