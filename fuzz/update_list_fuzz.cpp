// The update list reader and the signature's hexadecimal reader: any bytes give a list whose
// entries hold 64 lower-case hexadecimal digits and a name without path separators, or the one
// "not understood" text; never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/random_hex.h"
#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto list = brevant::parse_update_list(input);
  if (!list && list.error() != brevant::kListNotUnderstood) __builtin_trap();
  if (list) {
    if (!brevant::parse_version(list->version_text)) __builtin_trap();
    for (const brevant::UpdateEntry& entry : list->entries) {
      if (!brevant::is_lower_hex(entry.hash, 64) || entry.name.empty() ||
          entry.name.find_first_of("/\\") != std::string::npos) {
        __builtin_trap();
      }
    }
  }
  auto bytes = brevant::decode_hex(input);
  if (bytes && bytes->size() * 2 > size) __builtin_trap();
  return 0;
}
