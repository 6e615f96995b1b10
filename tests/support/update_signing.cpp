/*
 * Makes Ed25519 keys and signatures with OpenSSL and hands them on as text, so that a test can
 * sign an update list itself. Private keys pass between the functions as PEM strings, and
 * public_key_hex and sign_hex each parse theirs anew through read_private, so no key object
 * outlives a call.
 */
#include "support/update_signing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "base/random_hex.h"

namespace brevant::testing {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Throws on text that holds no private key, the empty string included. The BIO reads from `pem`
// without copying it and is freed before the check, so the throw does not leak it.
Pkey read_private(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!key) throw std::runtime_error("not a private key");
  return key;
}

}  // namespace

std::string test_update_key_pem() {
  std::ifstream in(std::string(BREVANT_FIXTURES) + "/update-test-key.pem");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string fresh_ed25519_key_pem() {
  EVP_PKEY* raw = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &raw);
  EVP_PKEY_CTX_free(ctx);
  Pkey key(raw);
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: read_private has none to give.
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own buffer, so the text is copied out before the BIO goes.
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string public_key_hex(const std::string& private_pem) {
  Pkey key = read_private(private_pem);
  unsigned char bytes[32];
  std::size_t size = sizeof bytes;
  EVP_PKEY_get_raw_public_key(key.get(), bytes, &size);
  return to_hex(std::string_view(reinterpret_cast<char*>(bytes), size));
}

std::string sign_hex(const std::string& private_pem, std::string_view message) {
  Pkey key = read_private(private_pem);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char signature[64];
  std::size_t size = sizeof signature;
  // Ed25519 does its own hashing, so no digest is named and the message is signed in one call.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get());
  EVP_DigestSign(ctx, signature, &size, reinterpret_cast<const unsigned char*>(message.data()),
                 message.size());
  EVP_MD_CTX_free(ctx);
  return to_hex(std::string_view(reinterpret_cast<char*>(signature), size));
}

}  // namespace brevant::testing
