/*
 * Turns the parts of a preset's text into values and back: parameter ids, numbers and kit lines. A
 * kit line is split in two steps, first reference from digest, then kit path from layer name. The
 * digest can also be used to search the user's kits folder for the matching file.
 */
#include "presets/PresetFormat.h"

#include "core/NumberText.h"
#include "core/UserFolder.h"
#include "kit/KitFile.h"
#include "kit/Sha256.h"
#include "model/ParamTable.h"

#include <charconv>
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
        // Too few characters before this '#' for ".json"; the unsigned subtraction below would
        // wrap. In "kits/a#1/Kit.JSON#Snare" the '#' at 6 follows "its/a" and is passed over, the
        // one at 17 matches.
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
                // The bound keeps a walk with more matching ids from writing past the array.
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
    // `to_chars` writes no terminating NUL, so the end pointer sets the length.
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
        // Tested after each digit, so `id` stays far below the 64-bit limit: 4294967296 is refused
        // at its tenth digit. Leading zeros pass, "007" gives 7.
        if (id > 0xFFFFFFFFull)
            return std::nullopt;
    }
    return static_cast<ParamID>(id);
}

double parsePresetValue(const std::string& text) noexcept
{
    // The same on every system and whatever locale the host set.
    return readNumberPrefix(text).value;
}

KitLineValue splitKitLineValue(std::string_view value)
{
    // "Kick|A.wav|abc" gives the reference "Kick|A.wav" and the digest "abc"; without a '|' the
    // digest is empty.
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
        // Only here is the disk consulted. "Loop#3.wav" is a kit reference only if a file "Loop"
        // exists; otherwise the result is empty with `isKit` false, and the caller still holds the
        // whole text.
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
        // Name, type and size are tested before the costly hashing. An entry that fails is
        // skipped, while an error in the walk itself ends the search.
        if (it->path().filename() != "kit.json" || !it->is_regular_file(entryError))
            continue;
        const std::uint64_t size = it->file_size(entryError);
        if (entryError || size > kMaxKitFileBytes)
            continue;
        std::string found;
        std::uint64_t length = 0;
        // Digests are compared as exact text, letter case included. Among identical kits the first
        // one the walk meets wins, and directory order is unspecified.
        if (hashFile(it->path(), found, length) && found == digest)
            return it->path();
    }
    return {};
}

} // namespace PalvoroNQ
