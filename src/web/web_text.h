// Text helpers shared inside the web watch.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brevant {

// The first n characters (Unicode scalar values) of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n);

// True when the bytes are valid UTF-8 (quick on ASCII).
bool is_valid_text(std::string_view bytes);

// `decoded_target` as a view of the target itself when it needs no decoding, else of `buffer`,
// which is reused from line to line.
std::string_view decode_target(std::string_view target, std::string& buffer);

// A client address as the advisory and Tor lists are compared with it: the standard text of the
// address it holds (an IPv4-mapped IPv6 address as IPv4, a zone cut off), else the text itself.
std::string canonical_address(std::string_view address);

}  // namespace brevant
