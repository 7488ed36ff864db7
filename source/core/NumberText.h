#pragma once

// Numbers read from text the same way on every system: as glibc's strtod and sscanf read them,
// whatever the C library underneath (Windows' reads neither "inf", "nan" nor hexadecimal
// numbers) and whatever locale the host set. Pure functions, any thread.

#include <cstddef>
#include <optional>
#include <string_view>

namespace PalvoroNQ
{

// A number at the start of a text and how many characters it took (0: none there).
struct NumberPrefix
{
    double value = 0.0;
    std::size_t length = 0;
};

// The longest prefix of `text` that is a number as C's strtod reads it in the C locale: blanks,
// a sign, then a decimal or "0x" hexadecimal number with an optional exponent, "inf",
// "infinity" or "nan" with an optional "(...)" (any case). Correctly rounded; a number too large
// is infinity and one too small zero, with its sign; "nan(N)" keeps N in the mantissa as glibc
// does. `decimalPoint` stands for '.', for a caller that reads in a locale of its own.
NumberPrefix readNumberPrefix(std::string_view text, char decimalPoint = '.') noexcept;

// A number as sscanf's "%lf" reads it (blanks, the number, the rest ignored); nothing when the
// text holds none. It reads what readNumberPrefix reads, but for glibc's narrower forms: "nan"
// without its "(...)", no "inf" followed by a partial "inity", no "0x" without a digit or point.
std::optional<double> scanNumber(std::string_view text, char decimalPoint = '.') noexcept;

// An integer as sscanf's "%lld" reads it: blanks, a sign, decimal digits, the rest ignored; one
// outside the range of long long is its nearest end.
std::optional<long long> scanInteger(std::string_view text) noexcept;

} // namespace PalvoroNQ
