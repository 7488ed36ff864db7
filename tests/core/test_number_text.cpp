// The number reader that every system shares: a table of texts with what glibc's strtod (in the
// C locale), sscanf("%lf") and sscanf("%lld") answer for each, bit for bit, on every system and
// whatever locale is set; on Linux, glibc itself checks the table and a sweep of generated texts.

#include "core/NumberText.h"

#include <gtest/gtest.h>

#include <bit>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace PalvoroNQ;

namespace
{

// The lowest value of the range, where "%lld" stops for texts below it. It is taken from
// numeric_limits because -9223372036854775808 is no literal: the digits without the sign already
// exceed long long.
constexpr long long kMin = std::numeric_limits<long long>::min();

// One text with three independent answers, since the readers disagree on purpose. For "infinit",
// strtod falls back to "inf" and reads 3 characters, while "%lf" has already gone past them
// towards "infinity" and reads nothing.
struct Row
{
    const char* text;
    // Kept as a bit pattern, so that the sign of "-0" and the payload of "NaN(123)" (0x7b) are
    // part of the expectation.
    std::uint64_t bits;                   // strtod's value
    // Counts leading white space and the sign as well: six blanks and "7" give 7. It is 0 when
    // there is no number at all.
    std::size_t length;                   // how much strtod reads
    std::optional<std::uint64_t> scanned; // "%lf": nothing when it reads none
    // Decimal only, so "0x10" gives 0 and stops at the x. Values out of range end at the nearest
    // limit instead of failing.
    std::optional<long long> integer;     // "%lld"
};

// Rows near a limit come in groups, so keep them together. Around half the smallest denormal,
// "0x1p-1075" is an exact tie and rounds to even, 0, while "0x1.8p-1075" lies above the tie and
// gives bits 1. "nan(08)" is read to its closing bracket, length 7, but 8 is no octal digit, so
// the payload stays empty.
const Row kRows[] = {
    {"1", 0x3ff0000000000000ull, 1, 0x3ff0000000000000ull, 1ll},
    {"-1.5", 0xbff8000000000000ull, 4, 0xbff8000000000000ull, -1ll},
    {"+.5", 0x3fe0000000000000ull, 3, 0x3fe0000000000000ull, {}},
    {"5.", 0x4014000000000000ull, 2, 0x4014000000000000ull, 5ll},
    {"1e5", 0x40f86a0000000000ull, 3, 0x40f86a0000000000ull, 1ll},
    {"2.5E-3", 0x3f647ae147ae147bull, 6, 0x3f647ae147ae147bull, 2ll},
    {"1e+", 0x3ff0000000000000ull, 1, 0x3ff0000000000000ull, 1ll},
    {"1e", 0x3ff0000000000000ull, 1, 0x3ff0000000000000ull, 1ll},
    {"1.e5", 0x40f86a0000000000ull, 4, 0x40f86a0000000000ull, 1ll},
    {" \t\n\v\f\r7", 0x401c000000000000ull, 7, 0x401c000000000000ull, 7ll},
    {"-0", 0x8000000000000000ull, 2, 0x8000000000000000ull, 0ll},
    {"--1", 0x0000000000000000ull, 0, {}, {}},
    {"+-1", 0x0000000000000000ull, 0, {}, {}},
    {"+", 0x0000000000000000ull, 0, {}, {}},
    {".", 0x0000000000000000ull, 0, {}, {}},
    {"", 0x0000000000000000ull, 0, {}, {}},
    {" ", 0x0000000000000000ull, 0, {}, {}},
    {".e5", 0x0000000000000000ull, 0, {}, {}},
    {"12abc", 0x4028000000000000ull, 2, 0x4028000000000000ull, 12ll},
    {"1.5,5", 0x3ff8000000000000ull, 3, 0x3ff8000000000000ull, 1ll},
    {"1,5", 0x3ff0000000000000ull, 1, 0x3ff0000000000000ull, 1ll},
    {"0.1", 0x3fb999999999999aull, 3, 0x3fb999999999999aull, 0ll},
    {"inf", 0x7ff0000000000000ull, 3, 0x7ff0000000000000ull, {}},
    {"-INF", 0xfff0000000000000ull, 4, 0xfff0000000000000ull, {}},
    {"infinity", 0x7ff0000000000000ull, 8, 0x7ff0000000000000ull, {}},
    {"Infinityx", 0x7ff0000000000000ull, 8, 0x7ff0000000000000ull, {}},
    {"infinit", 0x7ff0000000000000ull, 3, {}, {}},
    {"infx", 0x7ff0000000000000ull, 3, 0x7ff0000000000000ull, {}},
    {"in", 0x0000000000000000ull, 0, {}, {}},
    {"nan", 0x7ff8000000000000ull, 3, 0x7ff8000000000000ull, {}},
    {"-nan", 0xfff8000000000000ull, 4, 0xfff8000000000000ull, {}},
    {"NaN(123)", 0x7ff800000000007bull, 8, 0x7ff8000000000000ull, {}},
    {"nan(0x10)", 0x7ff8000000000010ull, 9, 0x7ff8000000000000ull, {}},
    {"nan(abc)", 0x7ff8000000000000ull, 8, 0x7ff8000000000000ull, {}},
    {"nan()", 0x7ff8000000000000ull, 5, 0x7ff8000000000000ull, {}},
    {"nan(", 0x7ff8000000000000ull, 3, 0x7ff8000000000000ull, {}},
    {"nan(12", 0x7ff8000000000000ull, 3, 0x7ff8000000000000ull, {}},
    {"nan(08)", 0x7ff8000000000000ull, 7, 0x7ff8000000000000ull, {}},
    {"nanx", 0x7ff8000000000000ull, 3, 0x7ff8000000000000ull, {}},
    {"na", 0x0000000000000000ull, 0, {}, {}},
    {"0x10", 0x4030000000000000ull, 4, 0x4030000000000000ull, 0ll},
    {"0X1p4", 0x4030000000000000ull, 5, 0x4030000000000000ull, 0ll},
    {"-0x1.8p1", 0xc008000000000000ull, 8, 0xc008000000000000ull, 0ll},
    {"0x.8", 0x3fe0000000000000ull, 4, 0x3fe0000000000000ull, 0ll},
    {"0x1p", 0x3ff0000000000000ull, 3, 0x3ff0000000000000ull, 0ll},
    {"0x1p+", 0x3ff0000000000000ull, 3, 0x3ff0000000000000ull, 0ll},
    {"0x", 0x0000000000000000ull, 1, {}, 0ll},
    {"-0x", 0x8000000000000000ull, 2, {}, 0ll},
    {"0x.", 0x0000000000000000ull, 1, 0x0000000000000000ull, 0ll},
    {"0xg", 0x0000000000000000ull, 1, {}, 0ll},
    {"0x1.fffffffffffffp1023", 0x7fefffffffffffffull, 22, 0x7fefffffffffffffull, 0ll},
    {"1e400", 0x7ff0000000000000ull, 5, 0x7ff0000000000000ull, 1ll},
    {"-1e400", 0xfff0000000000000ull, 6, 0xfff0000000000000ull, -1ll},
    {"1e-400", 0x0000000000000000ull, 6, 0x0000000000000000ull, 1ll},
    {"-1e-400", 0x8000000000000000ull, 7, 0x8000000000000000ull, -1ll},
    {"4e-320", 0x0000000000001fa0ull, 6, 0x0000000000001fa0ull, 4ll},
    {"2.4703282292062328e-324", 0x0000000000000001ull, 23, 0x0000000000000001ull, 2ll},
    {"0x1p1024", 0x7ff0000000000000ull, 8, 0x7ff0000000000000ull, 0ll},
    {"0x1p-1075", 0x0000000000000000ull, 9, 0x0000000000000000ull, 0ll},
    {"0x1.8p-1075", 0x0000000000000001ull, 11, 0x0000000000000001ull, 0ll},
    {"1.7976931348623159e308", 0x7ff0000000000000ull, 22, 0x7ff0000000000000ull, 1ll},
    {"9223372036854775807", 0x43e0000000000000ull, 19, 0x43e0000000000000ull,
     9223372036854775807ll},
    {"9223372036854775808", 0x43e0000000000000ull, 19, 0x43e0000000000000ull,
     9223372036854775807ll},
    {"-9223372036854775809", 0xc3e0000000000000ull, 20, 0xc3e0000000000000ull, kMin},
};

// Comparing doubles directly would fail for equal NaNs and pass for 0.0 against -0.0; comparing
// their bits does neither.
std::uint64_t bitsOf(double value)
{
    return std::bit_cast<std::uint64_t>(value);
}

// Keeps "nothing read" apart from "read 0.0": an empty optional stays empty instead of turning
// into zero bits. The inner call takes the overload for a plain double.
std::optional<std::uint64_t> bitsOf(std::optional<double> value)
{
    return value ? std::optional(bitsOf(*value)) : std::nullopt;
}

// A locale whose decimal point is a comma, set for the test's length; none when the system has
// no such locale.
class CommaLocale
{
  public:
    CommaLocale()
    {
        // A null name only asks for the current locale. The answer is copied into a string at
        // once, because the next setlocale call may overwrite the text it points to.
        previous_ = std::setlocale(LC_ALL, nullptr);
        // The names differ between systems, so they are tried in turn. A name counts only if the
        // locale can be set and its decimal point really is a comma.
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "German_Germany.1252"})
            if (std::setlocale(LC_ALL, name) != nullptr &&
                std::string(std::localeconv()->decimal_point) == ",")
                return;
        // A name may have been accepted with another decimal point, so the old locale is put back
        // before giving up. Clearing previous_ is what makes set() answer false and leaves the
        // destructor nothing to do.
        std::setlocale(LC_ALL, previous_.c_str());
        previous_.clear();
    }
    // The locale belongs to the whole process; without this, tests that run later would still read
    // and print with a comma.
    ~CommaLocale()
    {
        if (!previous_.empty())
            std::setlocale(LC_ALL, previous_.c_str());
    }
    bool set() const { return !previous_.empty(); }

  private:
    std::string previous_;
};

// Runs under the starting locale and again under a decimal comma, with the same expectations: the
// readers called without a decimal point must not follow the locale. EXPECT rather than ASSERT
// lets one run report each failing row.
void expectRowsRead()
{
    for (const Row& row : kRows)
    {
        SCOPED_TRACE(std::string("'") + row.text + "'");
        const NumberPrefix prefix = readNumberPrefix(row.text);
        EXPECT_EQ(bitsOf(prefix.value), row.bits);
        EXPECT_EQ(prefix.length, row.length);
        EXPECT_EQ(bitsOf(scanNumber(row.text)), row.scanned);
        EXPECT_EQ(scanInteger(row.text), row.integer);
    }
}

// What the C library answers for `text`, to hold ours against where it is glibc.
void expectAsTheCLibrary(const std::string& text, char decimalPoint)
{
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    const NumberPrefix prefix = readNumberPrefix(text, decimalPoint);
    ASSERT_EQ(prefix.length, static_cast<std::size_t>(end - text.c_str())) << "'" << text << "'";
    // With nothing read, only the length is compared here. The table's rows still demand zero bits
    // for such texts.
    if (prefix.length > 0)
    {
        ASSERT_EQ(bitsOf(prefix.value), bitsOf(value)) << "'" << text << "'";
    }

    double scanned = 0.0;
    // sscanf returns 0 on a mismatch but EOF on empty or blank text, so only a result of exactly 1
    // counts as read.
    const bool read = std::sscanf(text.c_str(), "%lf", &scanned) == 1;
    ASSERT_EQ(bitsOf(scanNumber(text, decimalPoint)),
              read ? std::optional(bitsOf(scanned)) : std::nullopt)
        << "'" << text << "'";

    long long integer = 0;
    const bool readInteger = std::sscanf(text.c_str(), "%lld", &integer) == 1;
    ASSERT_EQ(scanInteger(text), readInteger ? std::optional(integer) : std::nullopt)
        << "'" << text << "'";
}

// Short texts of the characters numbers are made of, and of the words, mixed at random (the
// same ones every run).
std::vector<std::string> generatedTexts()
{
    // Whole words and exponents stand beside single characters, because random letters would
    // seldom form them. "inf" with "inity", or "nan" with "(", "1" and ")", reach the long forms,
    // and "e400" overflows.
    static const char* const pieces[] = {
        "0", "1", "9", ".", ",", "e", "E",   "p",     "x",   "X",  "+",   "-",   " ",   "\t",
        "a", "f", "g", "_", "(", ")", "inf", "inity", "nan", "0x", "000", "e-3", "p+9", "e400"};
    // The standard fixes this engine's sequence, and the plain remainders below keep it so; a
    // distribution's results could differ between libraries.
    std::mt19937 random(2027);
    std::vector<std::string> texts;
    for (int i = 0; i < 200000; ++i)
    {
        std::string text;
        // Zero to six pieces, so the empty text occurs too.
        for (unsigned n = random() % 7; n > 0; --n)
            text += pieces[random() % std::size(pieces)];
        texts.push_back(text);
    }
    return texts;
}

} // namespace

TEST(NumberText, ReadsEachFormAsGlibcDoes)
{
    expectRowsRead();
}

TEST(NumberText, ALocaleWithADecimalCommaChangesNothingButTheTypedPoint)
{
    // Stays in force until the test ends, when its destructor restores the old locale.
    const CommaLocale comma;
    if (!comma.set())
        GTEST_SKIP() << "no locale with a decimal comma on this system";
    expectRowsRead();
    // A typed number is read with the decimal point its value text is written with.
    EXPECT_EQ(scanNumber("1,5", ','), 1.5);
    // With a comma as the decimal point, the dot is an ordinary character that ends the number
    // after "1".
    EXPECT_EQ(scanNumber("1.5", ','), 1.0);
    EXPECT_EQ(scanNumber(",5e1", ','), 5.0);
    EXPECT_EQ(scanNumber("0x1,8", ','), 1.5);
    // After "0x" comes neither a hexadecimal digit nor the chosen point, so it fails like "0xg" in
    // the table.
    EXPECT_EQ(scanNumber("0x.8", ','), std::nullopt);
}

TEST(NumberText, AgreesWithTheCLibraryOnTheTableAndOnGeneratedTexts)
{
    // The comparisons with '.' must come before the comma locale is set, because the C library's
    // functions follow the locale.
    for (const Row& row : kRows)
        expectAsTheCLibrary(row.text, '.');
    const std::vector<std::string> texts = generatedTexts();
    for (const std::string& text : texts)
        expectAsTheCLibrary(text, '.');
    const CommaLocale comma;
    if (!comma.set())
        GTEST_SKIP() << "no locale with a decimal comma on this system";
    for (const std::string& text : texts)
    {
        // strtod reads the locale's point, ours the C locale's: only the typed forms compare.
        double scanned = 0.0;
        const bool read = std::sscanf(text.c_str(), "%lf", &scanned) == 1;
        ASSERT_EQ(bitsOf(scanNumber(text, ',')),
                  read ? std::optional(bitsOf(scanned)) : std::nullopt)
            << "'" << text << "'";
    }
}
