/*
 * Decodes base64 text in one pass: a reverse lookup table turns each character into six bits,
 * which collect in an accumulator that gives up a byte whenever eight are waiting.
 */
#include "core/Base64.h"

#include <array>

namespace PalvoroNQ
{
std::vector<std::uint8_t> base64Decode(std::string_view text)
{
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::array<std::int8_t, 256> table;
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);

    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int pending = 0;
    for (const char c : text)
    {
        const std::int8_t digit = table[static_cast<unsigned char>(c)];
        if (digit < 0)
            continue;
        bits = (bits << 6) | static_cast<std::uint32_t>(digit);
        pending += 6;
        if (pending >= 8)
        {
            pending -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> pending));
            // Keeps just the unsent bits: "TW" gives 1238 in 12 bits, emits 77 and leaves 6 in
            // four bits.
            bits &= (1u << pending) - 1u;
        }
    }
    return out;
}

} // namespace PalvoroNQ
