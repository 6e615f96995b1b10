// agent.json as status, learned and the enrolled loop read it: a credential comes back only with
// a server address in its normal form and a token of 64 hexadecimal digits; anything else is the
// one "damaged" error.
#include "agent/agent.h"
#include "base/random_hex.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brevant;
  fuzzing::put_state_file(kCredentialFile, fuzzing::input_text(data, size));
  auto credential = load_credential(fuzzing::scratch_folder());
  if (!credential) {
    fuzzing::require(!credential.error().empty());
    return 0;
  }
  fuzzing::require(credential->has_value());
  const Json& c = **credential;
  fuzzing::require(is_hex64(json_text(c, "token").value_or("")));
  fuzzing::require(bool(normalize_server_address(json_text(c, "server").value_or(""))));
  return 0;
}
