/*
 * Turns the cached reply and the user's update choices into line-based text and back, and reads or
 * writes such text as whole files. Both formats are a header line followed by key=value lines,
 * parsed through the same line splitter. The cache parser is strict and rejects the text as a
 * whole, while the settings parser skips what it cannot read and keeps defaults. Formatting and
 * parsing touch no file; the caller joins them with the read and write functions.
 */
#include "update/UpdateFiles.h"

#include "platform/Files.h"
#include "core/UserFolder.h"
#include "update/UpdateText.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace PalvoroNQ
{

namespace fs = std::filesystem;

namespace
{

constexpr std::string_view kCacheHeader = "palvoronq-update-cache 1";
constexpr std::string_view kSettingsHeader = "palvoronq-update-settings 1";

// Key (trimmed) and value (as it stands) of a line with "="; false for other lines.
bool splitKeyValue(const std::string& line, std::string& key, std::string& value)
{
    // Only the first "=" separates, so a value may hold more of them: "body=a=b" gives the key
    // "body" and the value "a=b".
    const auto equals = line.find('=');
    if (line.empty() || equals == std::string::npos)
        return false;
    key = trimBlanks(std::string_view(line).substr(0, equals));
    value = line.substr(equals + 1);
    return true;
}

bool isCachedStatus(std::int64_t status)
{
    return (status >= 200 && status <= 299) || status == 404;
}

} // namespace

std::string formatUpdateCache(const UpdateCache& cache)
{
    std::string body = cache.body;
    // The body has to stay on one line, or a line inside it such as "status=404" would be parsed
    // as a key of its own. Each CR or LF becomes one blank, so the length stays the same, and
    // between JSON tokens a blank means the same as a line break.
    for (char& c : body)
        if (c == '\r' || c == '\n')
            c = ' ';
    std::string text(kCacheHeader);
    text += "\nfetched=" + std::to_string(cache.fetched);
    text += "\nstatus=" + std::to_string(cache.status);
    text += "\nbody=" + body + "\n";
    return text;
}

bool parseUpdateCache(std::string_view text, UpdateCache& cache)
{
    const std::vector<std::string> lines = splitLines(text);
    if (lines.empty() || trimBlanks(lines[0]) != kCacheHeader)
        return false;
    bool haveFetched = false, haveStatus = false;
    // Values are collected here first, so that the caller's cache stays untouched if a later check
    // fails.
    UpdateCache read;
    std::string key, value;
    for (std::size_t i = 1; i < lines.size(); ++i)
    {
        if (!splitKeyValue(lines[i], key, value))
            continue;
        std::int64_t number = 0;
        if (key == "fetched")
        {
            // When a key is repeated the last valid value wins; an invalid one does not undo an
            // earlier valid one.
            if (parseInt64(value, number) && number > 0)
            {
                read.fetched = number;
                haveFetched = true;
            }
        }
        else if (key == "status")
        {
            // The range check comes before the narrowing cast, so the value fits 32 bits.
            if (parseInt64(value, number) && number >= 100 && number <= 599)
            {
                read.status = static_cast<std::int32_t>(number);
                haveStatus = true;
            }
        }
        else if (key == "body")
            read.body = value;
    }
    // A missing body line is accepted and leaves the body empty.
    if (!haveFetched || !haveStatus || !isCachedStatus(read.status))
        return false;
    cache = std::move(read);
    return true;
}

std::string formatUpdateSettings(const UpdateSettings& settings)
{
    std::string text(kSettingsHeader);
    text += "\ncheck=";
    text += settings.check ? "1" : "0";
    text += "\nskip=";
    // An invalid version is written as a bare "skip=", which parses back to no skipped version.
    if (isValidVersion(settings.skip))
        text += trimBlanks(settings.skip);
    text +=
        "\nremind_until=" + std::to_string(settings.remind_until > 0 ? settings.remind_until : 0);
    text += "\n";
    return text;
}

UpdateSettings parseUpdateSettings(std::string_view text)
{
    UpdateSettings settings;
    std::string key, value;
    for (const std::string& line : splitLines(text))
    {
        // The header is not checked here; having no "=", it is passed over like any other unknown
        // line.
        if (!splitKeyValue(line, key, value))
            continue;
        value = trimBlanks(value);
        if (key == "check")
        {
            if (value == "1")
                settings.check = true;
            else if (value == "0")
                settings.check = false;
        }
        else if (key == "skip")
        {
            if (isValidVersion(value))
                settings.skip = value;
        }
        else if (key == "remind_until")
        {
            std::int64_t number = 0;
            if (parseInt64(value, number) && number > 0)
                settings.remind_until = number;
        }
    }
    return settings;
}

std::string readSmallTextFile(const std::string& path, std::size_t maxBytes)
{
    if (path.empty())
        return {};
    std::vector<std::uint8_t> bytes;
    // A failed read and an empty file look the same to the caller; both parsers accept empty text,
    // as "no cache" and as default settings.
    if (!readWholeFile(utf8ToPath(path), bytes, maxBytes))
        return {};
    return std::string(bytes.begin(), bytes.end());
}

bool writeTextFile(const std::string& path, std::string_view text)
{
    if (path.empty())
        return false;
    const fs::path target = utf8ToPath(path);
    std::error_code ignored;
    // An error here is not reported by itself; the result comes from the replacement below.
    if (target.has_parent_path())
        fs::create_directories(target.parent_path(), ignored);
    return platform::replaceFile(target, text);
}

} // namespace PalvoroNQ
