#pragma once
// UUID texts: version 4, RFC 4122 variant, lower-case 8-4-4-4-12.
#include <string>
#include <string_view>

#include "common/random.hpp"

namespace tessaryn {

// A new random UUID text from 16 bytes of `random`. A failing random source is fatal: the
// message "could not retrieve random bytes for uuid: {}" goes to stderr and the process aborts.
std::string new_uuid_v4(RandomSource& random = system_random());

// True for the canonical 36-character hyphenated form (8-4-4-4-12 hex digits, any case).
// Checks the shape only, not the version or variant.
bool is_uuid_text(std::string_view text) noexcept;

}  // namespace tessaryn
