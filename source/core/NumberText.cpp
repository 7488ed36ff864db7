#include "core/NumberText.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

namespace PalvoroNQ
{

namespace
{

bool isBlank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The value of a digit or letter as a digit of base 36; 36 for every other character.
int digitValue(char c)
{
    if (isDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return 36;
}

bool isHexDigit(char c)
{
    return digitValue(c) < 16;
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `text` holds the lower-case `word` at `at`, in any case.
bool hasWord(std::string_view text, std::size_t at, std::string_view word)
{
    if (text.size() - at < word.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (lower(text[at + i]) != word[i])
            return false;
    return true;
}

bool hasHexPrefix(std::string_view text, std::size_t at)
{
    return text.size() - at >= 2 && text[at] == '0' && lower(text[at + 1]) == 'x';
}

// Where the number starts after the blanks and the sign, and whether that sign is a minus.
struct Lead
{
    std::size_t at = 0;
    bool negative = false;
};

Lead skipBlanksAndSign(std::string_view text)
{
    Lead lead;
    while (lead.at < text.size() && isBlank(text[lead.at]))
        ++lead.at;
    if (lead.at < text.size() && (text[lead.at] == '+' || text[lead.at] == '-'))
        lead.negative = text[lead.at++] == '-';
    return lead;
}

double withSign(double value, bool negative)
{
    return negative ? -value : value;
}

constexpr std::uint64_t kQuietNan = 0x7FF8000000000000ull;

// glibc's NaN for "nan(chars)": the chars read as an unsigned number of base 0 (0x.., 0..,
// decimal), when all of them are its digits, in the mantissa below the quiet bit.
double nanWithPayload(std::string_view chars)
{
    std::size_t from = 0;
    unsigned base = 10;
    if (hasHexPrefix(chars, 0) && chars.size() > 2 && isHexDigit(chars[2]))
    {
        base = 16;
        from = 2;
    }
    else if (!chars.empty() && chars[0] == '0')
    {
        base = 8;
    }
    std::uint64_t payload = 0;
    for (std::size_t i = from; i < chars.size(); ++i)
    {
        const auto digit = static_cast<unsigned>(digitValue(chars[i]));
        if (digit >= base)
            return std::bit_cast<double>(kQuietNan);
        // strtoull's answer to a number beyond its range: every bit set.
        payload = payload > (std::numeric_limits<std::uint64_t>::max() - digit) / base
                      ? std::numeric_limits<std::uint64_t>::max()
                      : payload * base + digit;
    }
    return std::bit_cast<double>(kQuietNan | (payload & 0x0007FFFFFFFFFFFFull));
}

// The digits of a number's mantissa from `at`: where they end, how many there are and, for a
// result out of range, where the first significant one stands (in digits left of the point).
struct Mantissa
{
    std::size_t end = 0;
    std::size_t digits = 0;
    long long leadingPosition = 0;
};

Mantissa readMantissa(std::string_view text, std::size_t at, char decimalPoint, bool hex)
{
    const auto isMantissaDigit = [&](std::size_t i)
    { return i < text.size() && (hex ? isHexDigit(text[i]) : isDigit(text[i])); };
    Mantissa m;
    m.end = at;
    long long significantBeforePoint = 0;
    long long zerosAfterPoint = 0;
    for (; isMantissaDigit(m.end); ++m.end, ++m.digits)
        if (significantBeforePoint > 0 || text[m.end] != '0')
            ++significantBeforePoint;
    if (m.end < text.size() && text[m.end] == decimalPoint)
    {
        bool significant = significantBeforePoint > 0;
        for (++m.end; isMantissaDigit(m.end); ++m.end, ++m.digits)
        {
            significant = significant || text[m.end] != '0';
            if (!significant)
                ++zerosAfterPoint;
        }
    }
    m.leadingPosition = significantBeforePoint > 0 ? significantBeforePoint : -zerosAfterPoint;
    return m;
}

// An exponent at `at` ("e" or "p", a sign, digits), its end and value (capped far beyond any
// double's); `at` itself and no value when there is none.
struct Exponent
{
    std::size_t end = 0;
    long long value = 0;
};

Exponent readExponent(std::string_view text, std::size_t at, char letter)
{
    Exponent e{at, 0};
    if (at >= text.size() || lower(text[at]) != letter)
        return e;
    std::size_t i = at + 1;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i >= text.size() || !isDigit(text[i]))
        return e;
    long long value = 0;
    for (; i < text.size() && isDigit(text[i]); ++i)
        value = value > 1'000'000'000 ? value : value * 10 + (text[i] - '0');
    e.end = i;
    e.value = negative ? -value : value;
    return e;
}

// The number `span` (no sign, no "0x"), rounded as strtod rounds it; a magnitude beyond a
// double's range is infinity or zero by where its first significant digit stands.
double convert(std::string_view span, char decimalPoint, std::chars_format format,
               long long magnitude) noexcept
{
    std::string copy;
    if (decimalPoint != '.' && span.find(decimalPoint) != std::string_view::npos)
    {
        // from_chars reads '.' alone.
        try
        {
            copy.assign(span);
        }
        catch (...)
        {
            return 0.0;
        }
        for (char& c : copy)
            if (c == decimalPoint)
                c = '.';
        span = copy;
    }
    double value = 0.0;
    const std::from_chars_result read =
        std::from_chars(span.data(), span.data() + span.size(), value, format);
    if (read.ec == std::errc::result_out_of_range)
        return magnitude > 0 ? HUGE_VAL : 0.0;
    return value;
}

} // namespace

NumberPrefix readNumberPrefix(std::string_view text, char decimalPoint) noexcept
{
    const Lead lead = skipBlanksAndSign(text);
    const std::size_t at = lead.at;
    if (hasWord(text, at, "inf"))
    {
        const std::size_t length = hasWord(text, at, "infinity") ? 8 : 3;
        return {withSign(HUGE_VAL, lead.negative), at + length};
    }
    if (hasWord(text, at, "nan"))
    {
        std::size_t end = at + 3;
        if (end < text.size() && text[end] == '(')
        {
            std::size_t close = end + 1;
            while (close < text.size() && (digitValue(text[close]) < 36 || text[close] == '_'))
                ++close;
            if (close < text.size() && text[close] == ')')
                return {
                    withSign(nanWithPayload(text.substr(end + 1, close - end - 1)), lead.negative),
                    close + 1};
        }
        return {withSign(std::bit_cast<double>(kQuietNan), lead.negative), end};
    }
    const bool hex = hasHexPrefix(text, at);
    const std::size_t digitsAt = hex ? at + 2 : at;
    const Mantissa mantissa = readMantissa(text, digitsAt, decimalPoint, hex);
    if (mantissa.digits == 0)
    {
        // "0x" without a digit is the "0" before it.
        if (hex)
            return {withSign(0.0, lead.negative), at + 1};
        return {};
    }
    const Exponent exponent = readExponent(text, mantissa.end, hex ? 'p' : 'e');
    const long long magnitude =
        (hex ? 4 * mantissa.leadingPosition : mantissa.leadingPosition) + exponent.value;
    const double value =
        convert(text.substr(digitsAt, exponent.end - digitsAt), decimalPoint,
                hex ? std::chars_format::hex : std::chars_format::general, magnitude);
    return {withSign(value, lead.negative), exponent.end};
}

std::optional<double> scanNumber(std::string_view text, char decimalPoint) noexcept
{
    const Lead lead = skipBlanksAndSign(text);
    if (hasWord(text, lead.at, "nan"))
        return withSign(std::bit_cast<double>(kQuietNan), lead.negative);
    if (hasWord(text, lead.at, "inf") && lead.at + 3 < text.size() &&
        lower(text[lead.at + 3]) == 'i' && !hasWord(text, lead.at, "infinity"))
        return std::nullopt;
    if (hasHexPrefix(text, lead.at) &&
        (lead.at + 2 >= text.size() ||
         (!isHexDigit(text[lead.at + 2]) && text[lead.at + 2] != decimalPoint)))
        return std::nullopt;
    const NumberPrefix number = readNumberPrefix(text, decimalPoint);
    if (number.length == 0)
        return std::nullopt;
    return number.value;
}

std::optional<long long> scanInteger(std::string_view text) noexcept
{
    const Lead lead = skipBlanksAndSign(text);
    if (lead.at >= text.size() || !isDigit(text[lead.at]))
        return std::nullopt;
    // Summed as a magnitude, which reaches one more than the largest long long for a minus.
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<long long>::max()) + (lead.negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    for (std::size_t i = lead.at; i < text.size() && isDigit(text[i]); ++i)
    {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    if (!lead.negative)
        return static_cast<long long>(magnitude);
    return magnitude == limit ? std::numeric_limits<long long>::min()
                              : -static_cast<long long>(magnitude);
}

} // namespace PalvoroNQ
