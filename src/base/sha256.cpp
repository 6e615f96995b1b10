#include "base/sha256.h"

#include <openssl/evp.h>

#include "base/fatal.h"

namespace brevant {

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    fatal("SHA-256 failed");
  }
  return digest;
}

}  // namespace brevant
