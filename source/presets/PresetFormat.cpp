#include "presets/PresetFormat.h"

#include "core/UserFolder.h"
#include "kit/KitFile.h"
#include "kit/Sha256.h"
#include "model/ParamTable.h"

#include <locale.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

namespace PalvoroNQ
{

namespace fs = std::filesystem;

namespace
{

bool existsAsFile(const fs::path& path)
{
    if (path.empty())
        return false;
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The position of the first ".json#" (any case), at its '#'; npos when there is none.
std::size_t jsonHashPosition(std::string_view text)
{
    constexpr std::string_view kJson = ".json";
    for (std::size_t hash = text.find('#'); hash != std::string_view::npos;
         hash = text.find('#', hash + 1))
    {
        if (hash < kJson.size())
            continue;
        bool match = true;
        for (std::size_t i = 0; i < kJson.size() && match; ++i)
        {
            char c = text[hash - kJson.size() + i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            match = c == kJson[i];
        }
        if (match)
            return hash;
    }
    return std::string_view::npos;
}

#if defined(_WIN32)
bool equalsIgnoringCase(std::string_view text, std::string_view lower)
{
    if (text.size() < lower.size())
        return false;
    for (std::size_t i = 0; i < lower.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i])
            return false;
    return true;
}

// "nan", "inf", "infinity" (any case, "nan(...)" too) and "0x" numbers, after blanks and a sign,
// as strtod reads them; nothing for every other text.
std::optional<double> parseStrtodSpecialForm(const std::string& text)
{
    std::string_view rest = text;
    while (!rest.empty() &&
           std::string_view(" \t\n\v\f\r").find(rest.front()) != std::string_view::npos)
        rest.remove_prefix(1);
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-'))
    {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    double value = 0.0;
    if (equalsIgnoringCase(rest, "nan") || equalsIgnoringCase(rest, "inf"))
    {
        if (std::from_chars(rest.data(), rest.data() + rest.size(), value).ec != std::errc())
            return std::nullopt;
    }
    else if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X'))
    {
        const std::from_chars_result read = std::from_chars(
            rest.data() + 2, rest.data() + rest.size(), value, std::chars_format::hex);
        if (read.ec == std::errc::result_out_of_range)
        {
            // Too large, or too small: strtod's HUGE_VAL or zero, by the exponent's sign.
            const std::string_view number(rest.data(),
                                          static_cast<std::size_t>(read.ptr - rest.data()));
            const std::size_t p = number.find_first_of("pP");
            value = p != std::string_view::npos && p + 1 < number.size() && number[p + 1] == '-'
                        ? 0.0
                        : HUGE_VAL;
        }
        else if (read.ec != std::errc())
            return std::nullopt; // "0x" and no digit: the "0" alone, as decimal
    }
    else
    {
        return std::nullopt;
    }
    return negative ? -value : value;
}
#endif

} // namespace

const std::array<ParamID, kPresetParamCount>& presetParamIds() noexcept
{
    static const std::array<ParamID, kPresetParamCount> ids = []
    {
        std::array<ParamID, kPresetParamCount> out{};
        std::size_t n = 0;
        forEachParamId(
            [&](ParamID id)
            {
                if (isPresetParamId(id) && n < out.size())
                    out[n++] = id;
            });
        return out;
    }();
    return ids;
}

std::string formatPresetValue(double value)
{
    // to_chars is locale-independent and writes what "%.9g" writes in the C locale.
    char text[48];
    const auto result =
        std::to_chars(text, text + sizeof text, value, std::chars_format::general, 9);
    return std::string(text, result.ptr);
}

std::optional<ParamID> parsePresetId(std::string_view text) noexcept
{
    if (text.empty())
        return std::nullopt;
    std::uint64_t id = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return std::nullopt;
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
        if (id > 0xFFFFFFFFull)
            return std::nullopt;
    }
    return static_cast<ParamID>(id);
}

double parsePresetValue(const std::string& text) noexcept
{
    // A host may have set a locale whose decimal separator is a comma.
    char* end = nullptr;
#if defined(_WIN32)
    // The system's strtod reads neither "nan", "inf" nor hexadecimal numbers, so that a file
    // would read otherwise than on Linux (a "nan" line applied as 0): these forms are read by
    // hand, as the C library's strtod reads them, and decimal numbers by the C locale's strtod.
    if (const std::optional<double> special = parseStrtodSpecialForm(text))
        return *special;
    static const _locale_t cLocale = _create_locale(LC_ALL, "C");
    const double value = cLocale != nullptr ? _strtod_l(text.c_str(), &end, cLocale)
                                            : std::strtod(text.c_str(), &end);
#else
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    const double value = cLocale != static_cast<locale_t>(0) ? strtod_l(text.c_str(), &end, cLocale)
                                                             : std::strtod(text.c_str(), &end);
#endif
    return end == text.c_str() ? 0.0 : value;
}

KitLineValue splitKitLineValue(std::string_view value)
{
    const std::size_t bar = value.rfind('|');
    if (bar == std::string_view::npos)
        return {std::string(value), {}};
    return {std::string(value.substr(0, bar)), std::string(value.substr(bar + 1))};
}

KitReference splitKitReference(std::string_view reference)
{
    std::size_t hash = jsonHashPosition(reference);
    if (hash == std::string_view::npos)
    {
        hash = reference.find('#');
        if (hash == std::string_view::npos ||
            !existsAsFile(resolveUserPath(reference.substr(0, hash))))
            return {};
    }
    return {true, std::string(reference.substr(0, hash)), std::string(reference.substr(hash + 1))};
}

fs::path findKitFileByDigest(const std::string& digest)
{
    const fs::path documents = documentsFolderPath();
    if (digest.empty() || documents.empty())
        return {};
    std::error_code ec;
    fs::recursive_directory_iterator it(documents / "kits", ec), end;
    for (; !ec && it != end; it.increment(ec))
    {
        std::error_code entryError;
        if (it->path().filename() != "kit.json" || !it->is_regular_file(entryError))
            continue;
        const std::uint64_t size = it->file_size(entryError);
        if (entryError || size > kMaxKitFileBytes)
            continue;
        std::string found;
        std::uint64_t length = 0;
        if (hashFile(it->path(), found, length) && found == digest)
            return it->path();
    }
    return {};
}

} // namespace PalvoroNQ
