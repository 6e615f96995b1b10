/*
 * Derives a case's id by hashing salt and subject, so the same pair gives the same id, and checks
 * whether a text has that id's form.
 */
#include "base/case_id.h"

#include "base/random_hex.h"
#include "base/sha256.h"

namespace brevant {

std::string make_case_id(std::string_view salt, std::string_view subject) {
  std::string text;
  text.reserve(salt.size() + 10 + subject.size());
  text.append(salt).append(":kestrane:").append(subject);
  auto digest = sha256(text);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

bool is_case_id(std::string_view text) {
  return is_lower_hex(text, 32);
}

}  // namespace brevant
