// The address parser: what it accepts prints as a canonical text that parses back to the same
// address and prints the same again.
#include "fuzz_support.h"
#include "net/net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brevant;
  std::string_view text = fuzzing::input_text(data, size);
  (void)is_public_address(text);
  std::optional<IpAddress> address = parse_address(text);
  std::optional<std::string> normal = normalize_ip_text(text);
  fuzzing::require(address.has_value() == normal.has_value());
  if (!address) return 0;
  std::string printed = address_text(*address);
  fuzzing::require(printed == *normal);
  std::optional<IpAddress> again = parse_address(printed);
  fuzzing::require(again && *again == *address);
  fuzzing::require(address_text(*again) == printed);
  fuzzing::require(normalize_ip_text(printed) == printed);
  return 0;
}
