/*
 * Trims, splits and parses short texts byte by byte, and checks or cleans those meant for display.
 * The two parsers trim their input, work on locals and write the caller's output only after the
 * whole text has matched, so a failed call leaves the old value in place. The version test and the
 * version comparison both rest on parseVersion, so they accept exactly the same texts. No state is
 * kept between calls.
 */
#include "update/UpdateText.h"

#include <cerrno>
#include <cstdlib>

namespace PalvoroNQ
{

namespace
{

bool isTrimmed(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A plain range test is independent of the locale and takes a negative char as it is, where
// std::isdigit would need a cast first.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Only the text is folded to lower case, so the prefix has to be passed in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
    {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

constexpr std::size_t kMaxNotesBytes = 500;
constexpr std::size_t kMaxUrlBytes = 2048;

} // namespace

std::string trimBlanks(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isTrimmed(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && isTrimmed(static_cast<unsigned char>(text[end - 1])))
        --end;
    return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> splitLines(std::string_view text)
{
    std::vector<std::string> lines;
    std::string line;
    for (char c : text)
    {
        if (c == '\r')
            continue;
        if (c == '\n')
        {
            lines.push_back(std::move(line));
            // A moved-from string has an unspecified value, so it is cleared before the next line
            // is collected.
            line.clear();
            continue;
        }
        line += c;
    }
    if (!line.empty())
        lines.push_back(std::move(line));
    return lines;
}

bool parseInt64(std::string_view text, std::int64_t& out)
{
    const std::string trimmed = trimBlanks(text);
    // Eighteen characters, sign included, cannot exceed the 64-bit range, whose limit has nineteen
    // digits.
    if (trimmed.empty() || trimmed.size() > 18)
        return false;
    // strtoll would also skip leading white space of its own and stop at a NUL byte.
    const char first = trimmed[0];
    if (!isDigit(first) && first != '+' && first != '-')
        return false;
    // strtoll reports a range error through errno but never resets it, so an older error would
    // look like a failure here.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(trimmed.c_str(), &end, 10);
    // The end must be reached exactly: "12x" stops at the x and fails, and a lone "+" converts
    // nothing.
    if (end != trimmed.c_str() + trimmed.size() || end == trimmed.c_str() || errno != 0)
        return false;
    out = value;
    return true;
}

bool parseVersion(std::string_view text, std::vector<std::uint32_t>& parts)
{
    const std::string trimmed = trimBlanks(text);
    std::string_view rest = trimmed;
    if (!rest.empty() && (rest[0] == 'v' || rest[0] == 'V'))
        rest.remove_prefix(1);
    std::vector<std::uint32_t> values;
    std::size_t at = 0;
    while (true)
    {
        std::size_t digits = 0;
        std::uint32_t value = 0;
        while (at + digits < rest.size() && isDigit(rest[at + digits]))
        {
            value = value * 10 + static_cast<std::uint32_t>(rest[at + digits] - '0');
            ++digits;
        }
        // No digits means an empty text, "1..2" or the trailing dot of "1.2.". The value may have
        // wrapped in a longer run, but more than nine digits are refused, and 999999999 fits 32
        // bits.
        if (digits == 0 || digits > 9)
            return false;
        values.push_back(value);
        at += digits;
        if (values.size() > 4)
            return false;
        if (at == rest.size())
            break;
        if (rest[at] != '.')
            return false;
        ++at;
    }
    parts = std::move(values);
    return true;
}

bool isValidVersion(std::string_view text)
{
    std::vector<std::uint32_t> parts;
    return parseVersion(text, parts);
}

bool isVersionNewer(std::string_view a, std::string_view b)
{
    std::vector<std::uint32_t> left, right;
    if (!parseVersion(a, left) || !parseVersion(b, right))
        return false;
    const std::size_t count = left.size() > right.size() ? left.size() : right.size();
    for (std::size_t i = 0; i < count; ++i)
    {
        // Parts compare as numbers, so "1.10" is newer than "1.9", while "1.2" and "1.2.0" are
        // equal and neither is newer.
        const std::uint32_t x = i < left.size() ? left[i] : 0;
        const std::uint32_t y = i < right.size() ? right[i] : 0;
        if (x != y)
            return x > y;
    }
    return false;
}

bool isSafeDownloadUrl(std::string_view text)
{
    if (text.empty() || text.size() > kMaxUrlBytes)
        return false;
    for (char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 33 || byte == 127)
            return false;
    }
    if (startsWithNoCase(text, "https://"))
        return text.size() > 8;
    return startsWithNoCase(text, "http://") && text.size() >= 8;
}

std::string sanitizeNotes(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool pendingBlank = false;
    for (char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 32 || byte == 127)
        {
            // A blank is only noted here and written before the next visible byte, so leading and
            // trailing runs leave nothing behind.
            pendingBlank = !out.empty();
            continue;
        }
        if (pendingBlank)
            out += ' ';
        pendingBlank = false;
        out += c;
    }
    if (out.size() <= kMaxNotesBytes)
        return out;
    std::size_t cut = kMaxNotesBytes;
    // Bytes of the form 10xxxxxx continue a character, so the cut moves back to its first byte: a
    // three-byte character starting at 499 is dropped whole and 499 bytes remain.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
        --cut;
    return trimBlanks(std::string_view(out).substr(0, cut));
}

} // namespace PalvoroNQ
