// The score command's whole input path, from the text on standard input to the printed line:
// any bytes must give either one compact JSON object with the five members of a judgement, or
// one of the command's two error texts, and never a crash, a leak or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "main/main.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto line = brevant::score_input_text(input);
  if (!line) {
    const std::string& error = line.error();
    if (!error.starts_with("standard input: ") && !error.starts_with("a JSON object: "))
      __builtin_trap();
    return 0;
  }
  if (line->find('\n') != std::string::npos) __builtin_trap();
  auto judgement = brevant::parse_json(*line);
  if (!judgement || !judgement->is_object() || judgement->size() != 5) __builtin_trap();
  for (const char* key : {"categories", "contain", "level", "score", "signals"}) {
    if (!judgement->contains(key)) __builtin_trap();
  }
  if (!(*judgement)["score"].is_number_integer()) __builtin_trap();
  return 0;
}
