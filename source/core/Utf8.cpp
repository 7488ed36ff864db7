#include "core/Utf8.h"

#include <cstddef>

namespace PalvoroNQ
{

namespace
{

// Length of the well-formed UTF-8 sequence at `s[i]`, or 0 when it is ill-formed; `consumed` is
// then the length of its maximal ill-formed subpart (at least 1).
std::size_t utf8SequenceLength(const std::string& s, std::size_t i, std::size_t& consumed)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    consumed = 1;
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // no overlong forms
        else if (lead == 0xED)
            high = 0x9F; // no surrogates
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F; // nothing above U+10FFFF
    }
    else
        return 0;

    for (std::size_t k = 1; k < length; ++k)
    {
        if (i + k >= s.size())
            return 0;
        const unsigned char c = byte(i + k);
        const bool ok = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        if (!ok)
            return 0;
        consumed = k + 1;
    }
    consumed = length;
    return length;
}

} // namespace

std::string validUtf8(const std::string& text)
{
    std::string out;
    std::size_t copiedUpTo = 0;
    std::size_t i = 0;
    while (i < text.size())
    {
        std::size_t consumed = 0;
        if (utf8SequenceLength(text, i, consumed) != 0)
        {
            i += consumed;
            continue;
        }
        out.append(text, copiedUpTo, i - copiedUpTo);
        out += "\xEF\xBF\xBD";
        i += consumed;
        copiedUpTo = i;
    }
    if (copiedUpTo == 0)
        return text;
    out.append(text, copiedUpTo, std::string::npos);
    return out;
}

} // namespace PalvoroNQ
