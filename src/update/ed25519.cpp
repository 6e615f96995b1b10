/*
 * Checks the update list's Ed25519 signature through OpenSSL. list_is_signed decodes the
 * hexadecimal signature and tries the key slots in order, and ed25519_verify checks one raw key.
 * Malformed input, a rejected key and an OpenSSL failure all end as false, so a caller cannot tell
 * them apart.
 */
#include <openssl/evp.h>

#include <memory>

#include "update/update.h"

namespace brevant {
namespace {

// The encodings of the eight points of small order, the sign bit left out. A signature can be
// forged for any message under such a key, and OpenSSL 3.0 does not refuse them.
constexpr unsigned char kSmallOrder[][32] = {
    {0x00},
    {0x01},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

// Reads 32 bytes, so the caller must check the length first. The differences are OR-ed together,
// so the result is 0 only when all bytes match. Masking the top bit lets one table row cover both
// signs: a last byte of 0xff is compared as 0x7f.
bool has_small_order(const unsigned char* key) {
  for (const auto& point : kSmallOrder) {
    unsigned char difference = static_cast<unsigned char>((key[31] & 0x7f) ^ point[31]);
    for (int i = 0; i < 31; ++i) difference |= static_cast<unsigned char>(key[i] ^ point[i]);
    if (difference == 0) return true;
  }
  return false;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

}  // namespace

bool ed25519_verify(std::string_view public_key, std::string_view message,
                    std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  const auto* key = reinterpret_cast<const unsigned char*>(public_key.data());
  // Must come before the OpenSSL calls, which would accept such a key.
  if (has_small_order(key)) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, 32));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a named
  // digest here.
  if (!pkey || !ctx ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // Ed25519 takes the whole message in one call. The result can be negative on an error, so only
  // exactly 1 counts as verified.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

bool list_is_signed(std::string_view list, std::string_view signature_text,
                    const std::array<std::string_view, 2>& slots) {
  std::optional<std::string> signature = decode_hex(signature_text);
  // 64 bytes means 128 hexadecimal digits.
  if (!signature || signature->size() != 64) return false;
  for (std::string_view slot : slots) {
    // An empty or undecodable slot is passed over and the next one still gets its turn. A decoded
    // key's length is checked in ed25519_verify.
    std::optional<std::string> key = slot.empty() ? std::nullopt : decode_hex(slot);
    if (key && ed25519_verify(*key, list, *signature)) return true;
  }
  return false;
}

}  // namespace brevant
