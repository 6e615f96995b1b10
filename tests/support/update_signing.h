// Signing update lists in tests: with the test key of tests/fixtures/update-test-key.pem, or
// with a key made on the spot.
#pragma once

#include <string>
#include <string_view>

namespace brevant::testing {

// The PEM text of tests/fixtures/update-test-key.pem.
std::string test_update_key_pem();
// The PEM text of a fresh Ed25519 private key.
std::string fresh_ed25519_key_pem();
// The 32-byte public key of a private key, as 64 lower-case hexadecimal digits.
std::string public_key_hex(const std::string& private_pem);
// The Ed25519 signature of the message, as 128 lower-case hexadecimal digits.
std::string sign_hex(const std::string& private_pem, std::string_view message);

}  // namespace brevant::testing
