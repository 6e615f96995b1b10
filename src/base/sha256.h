// SHA-256 digests, of bytes held whole or of bytes fed piece by piece as they arrive.
#pragma once

#include <array>
#include <memory>
#include <string_view>

namespace brevant {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::string_view bytes);

// A digest taken over pieces, in order; the same as `sha256` of the pieces joined.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void add(std::string_view bytes);
  // The digest of everything added; the object starts afresh after it.
  Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace brevant
