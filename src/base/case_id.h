// Case ids: the stable, unguessable name of one judged subject on this machine.
#pragma once

#include <string>
#include <string_view>

namespace brevant {

// 32 lower-case hexadecimal digits: the first 16 bytes of SHA-256(salt + ":kestrane:" + subject).
std::string make_case_id(std::string_view salt, std::string_view subject);

// True when the text is exactly 32 characters of 0-9 and a-f.
bool is_case_id(std::string_view text);

}  // namespace brevant
