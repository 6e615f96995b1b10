// The test program's update keys: the release key of the build settings, and the public key of
// tests/fixtures/update-test-key.pem, whose private half signs the lists made by the tests.
#include "update/update.h"

namespace brevant {

std::array<std::string_view, 2> update_key_slots() {
  return {BREVANT_UPDATE_KEY, "5bdc687f78c79b607fbc7a9ce83c2cf689d7c9760e5c7a78a8f3ed1c4ceabe07"};
}

}  // namespace brevant
