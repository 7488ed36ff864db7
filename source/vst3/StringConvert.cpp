/*
 * Converts between UTF-8 and UTF-16 by way of single code points. Towards UTF-16, decodeUtf8 takes
 * one code point at a time from the bytes and appendUtf16 writes it; towards UTF-8, fromUtf16
 * joins surrogate pairs and appendUtf8 writes the result. The overloads that take a pointer first
 * settle the length, then use the same path, except the 8-bit one, which copies bytes unchanged.
 * No state is kept between calls.
 */
#include "vst3/StringConvert.h"

#if !PALVORO_SDK_HAS_STRINGCONVERT

#include <algorithm>

namespace VST3
{
namespace StringConvert
{

namespace
{

constexpr char32_t kReplacement = 0xFFFD;

void appendUtf16(std::u16string& out, char32_t cp)
{
    if (cp < 0x10000)
    {
        out.push_back(static_cast<char16_t>(cp));
        return;
    }
    // U+1F600 leaves 0xF600 here: the upper ten bits, 0x3D, give 0xD83D and the lower ten, 0x200,
    // give 0xDE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
}

void appendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80)
        out.push_back(static_cast<char>(cp));
    else if (cp < 0x800)
    {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    else if (cp < 0x10000)
    {
        // U+20AC becomes E2 82 AC: four bits in the lead byte, then six in each following byte.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    else
    {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes one code point at text[pos], advancing pos; overlong forms, surrogates and values
// above U+10FFFF count as malformed and consume one byte.
char32_t decodeUtf8(const std::string& text, size_t& pos)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80)
    {
        ++pos;
        return lead;
    }
    int length = 0;
    char32_t cp = 0;
    // The smallest code point that needs this many bytes. C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0)
    {
        length = 2;
        cp = lead & 0x1F;
        minimum = 0x80;
    }
    else if ((lead & 0xF0) == 0xE0)
    {
        length = 3;
        cp = lead & 0x0F;
        minimum = 0x800;
    }
    else if ((lead & 0xF8) == 0xF0)
    {
        length = 4;
        cp = lead & 0x07;
        minimum = 0x10000;
    }
    else
    {
        // A continuation byte without a lead, or a lead of F8 and above, ends up here.
        ++pos;
        return kReplacement;
    }
    // Checked before the loop so that a sequence cut off by the end of the text is not read past
    // it.
    if (pos + static_cast<size_t>(length) > text.size())
    {
        ++pos;
        return kReplacement;
    }
    for (int i = 1; i < length; ++i)
    {
        const unsigned char next = byte(pos + static_cast<size_t>(i));
        if ((next & 0xC0) != 0x80)
        {
            // Only the lead is consumed, so the byte that broke the sequence is decoded on its
            // own: C3 41 gives U+FFFD and then "A".
            ++pos;
            return kReplacement;
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    {
        ++pos;
        return kReplacement;
    }
    pos += static_cast<size_t>(length);
    return cp;
}

std::string fromUtf16(const char16_t* str, size_t length)
{
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i)
    {
        const char32_t unit = str[i];
        // The next unit is looked at only if there is one; a high surrogate at the very end counts
        // as lone.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length && str[i + 1] >= 0xDC00 &&
            str[i + 1] <= 0xDFFF)
        {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (str[i + 1] - 0xDC00));
            ++i;
        }
        else if (unit >= 0xD800 && unit <= 0xDFFF)
            appendUtf8(out, kReplacement);
        else
            appendUtf8(out, unit);
    }
    return out;
}

} // namespace

std::u16string convert(const std::string& utf8Str)
{
    std::u16string out;
    // Enough for any input: no byte yields more than one unit, and four bytes yield at most two.
    out.reserve(utf8Str.size());
    size_t pos = 0;
    // decodeUtf8 advances by at least one byte even on malformed input, so the loop ends.
    while (pos < utf8Str.size())
        appendUtf16(out, decodeUtf8(utf8Str, pos));
    return out;
}

std::string convert(const std::u16string& str)
{
    return fromUtf16(str.data(), str.size());
}

bool convert(const std::string& utf8Str, Steinberg::Vst::TChar* str, uint32_t maxCharacters)
{
    if (str == nullptr || maxCharacters == 0)
        return false;
    const std::u16string wide = convert(utf8Str);
    // One place is kept for the terminator. "ab" followed by U+1F600 is four units; with
    // maxCharacters = 4, length is 3 and would end on the high surrogate, so only "ab" is written
    // and the result is false.
    size_t length = std::min<size_t>(wide.size(), maxCharacters - 1);
    // Never leave half a surrogate pair at the cut.
    if (length > 0 && length < wide.size() && wide[length - 1] >= 0xD800 &&
        wide[length - 1] <= 0xDBFF)
        --length;
    for (size_t i = 0; i < length; ++i)
        str[i] = static_cast<Steinberg::Vst::TChar>(wide[i]);
    str[length] = 0;
    return length == wide.size();
}

std::string convert(const Steinberg::Vst::TChar* str)
{
    if (str == nullptr)
        return {};
    size_t length = 0;
    while (str[length] != 0)
        ++length;
    return fromUtf16(reinterpret_cast<const char16_t*>(str), length);
}

std::string convert(const Steinberg::Vst::TChar* str, uint32_t max)
{
    if (str == nullptr)
        return {};
    size_t length = 0;
    // The limit is tested before the unit is read, so a full buffer without a terminator is not
    // overrun.
    while (length < max && str[length] != 0)
        ++length;
    return fromUtf16(reinterpret_cast<const char16_t*>(str), length);
}

std::string convert(const char* str, uint32_t max)
{
    if (str == nullptr)
        return {};
    size_t length = 0;
    while (length < max && str[length] != 0)
        ++length;
    return std::string(str, length);
}

} // namespace StringConvert
} // namespace VST3

#endif
