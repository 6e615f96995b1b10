// The error text of a result, or the empty text when it holds a value (the standard library here
// has no error_or yet).
#pragma once

#include <string>

namespace brevant::testing {

template <class R>
std::string error_of(const R& result) {
  return result ? std::string() : std::string(result.error());
}

}  // namespace brevant::testing
