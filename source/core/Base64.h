// The base64 text a file dropped on the page arrives in.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace PalvoroNQ
{
// Base64 (RFC 4648) with everything outside the alphabet skipped and leftover bits dropped;
// never fails.
std::vector<std::uint8_t> base64Decode(std::string_view text);
} // namespace PalvoroNQ
