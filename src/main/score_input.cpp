// The score command's work, from the text read on standard input to the line it prints.
#include "base/unicode.h"
#include "main/main.h"

namespace brevant {
namespace {

constexpr std::string_view kDefaultWindowsFolder = "c:\\windows\\";

// Every member whose value is an integer that fits 64 signed bits; nothing else is checked.
PolicyTable policy_of(const Json& value) {
  PolicyTable policy;
  if (!value.is_object()) return policy;
  for (const auto& [kind, adjustment] : value.items()) {
    if (auto number = json_i64(adjustment)) policy.emplace(kind, *number);
  }
  return policy;
}

std::string text_or_empty(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// One pair per element, in order; strings where they stand, else empty texts.
std::vector<ShapePair> shapes_of(const Json& value) {
  std::vector<ShapePair> pairs;
  if (!value.is_array()) return pairs;
  for (const Json& item : value) {
    ShapePair pair;
    if (item.is_array()) {
      if (item.size() > 0) pair.a = text_or_empty(item[0]);
      if (item.size() > 1) pair.b = text_or_empty(item[1]);
    }
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

Json judgement_json(const Assessment& assessment, const std::string& reason) {
  return Json{{"categories", assessment.categories},
              {"contain", reason},
              {"level", assessment.level},
              {"score", assessment.score},
              {"signals", assessment.signals}};
}

}  // namespace

Result<std::string> score_input_text(std::string_view input) {
  if (!is_valid_utf8(input)) return fail("standard input: the text is not valid UTF-8.");
  auto parsed = parse_json_or_error(input);
  if (!parsed) return fail("a JSON object: " + parsed.error());
  const Json& object = *parsed;
  static const Json null;
  auto member = [&](std::string_view key) -> const Json& {
    const Json* found = json_member(object, key);
    return found != nullptr ? *found : null;
  };

  ProcessView view = view_from_json(member("view"));
  double now = json_number(member("now")).value_or(0);
  const Json& root = member("system_root");
  std::string windows_folder =
      root.is_string() ? root.get<std::string>() : std::string(kDefaultWindowsFolder);
  PolicyTable policy = policy_of(member("policy"));
  std::vector<ShapePair> pairs = shapes_of(member("shapes"));

  Assessment assessment = score_process(view, now, policy, pairs, windows_folder);
  return dump_json(judgement_json(assessment, containment_reason(assessment)));
}

}  // namespace brevant
