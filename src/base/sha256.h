// SHA-256 digests.
#pragma once

#include <array>
#include <string_view>

namespace brevant {

std::array<unsigned char, 32> sha256(std::string_view bytes);

}  // namespace brevant
