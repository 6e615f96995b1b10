/*
 * Computes SHA-256 with OpenSSL, either in one call or through a context that `add` feeds and
 * `finish` reads out; an OpenSSL failure ends in `fatal`, so callers get no error to handle.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include "base/fatal.h"

namespace brevant {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    fatal("SHA-256 failed");
  }
  return digest;
}

// Owns the OpenSSL context and has it ready for data once built. Copying is deleted because two
// owners would free the same pointer.
struct Sha256::Context {
  Context() : md(EVP_MD_CTX_new()) {
    if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) fatal("SHA-256 failed");
  }
  ~Context() { EVP_MD_CTX_free(md); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  EVP_MD_CTX* md;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::~Sha256() = default;
// A moved-from object has no context, so it must be assigned to before `add` or `finish` is called
// again.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::add(std::string_view bytes) {
  if (EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1) fatal("SHA-256 failed");
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int size = 0;
  // Reading the digest uses up the context, so the same condition initialises it again for the
  // next `add`.
  if (EVP_DigestFinal_ex(context_->md, digest.data(), &size) != 1 || size != digest.size() ||
      EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
    fatal("SHA-256 failed");
  }
  return digest;
}

}  // namespace brevant
