// The HTTP client's answer reader: any bytes a peer sends must give a status and a body no
// longer than what was read, or the one "not understood" text; chunked decoding never gives
// more bytes than it was handed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/agent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto answer = brevant::read_http_answer(input);
  if (!answer && answer.error() != brevant::kNotUnderstood) __builtin_trap();
  if (answer && answer->body.size() > size) __builtin_trap();
  auto decoded = brevant::decode_chunked_body(input);
  if (decoded && decoded->size() > size) __builtin_trap();
  return 0;
}
