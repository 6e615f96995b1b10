// Errors are values: every operation that can fail returns Result<T>, the value or an error text.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace brevant {

template <class T>
using Result = std::expected<T, std::string>;

// Success or an error text, for operations without a value.
using Status = std::expected<void, std::string>;

// The error side of a Result: `return fail("the text");`.
inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace brevant
