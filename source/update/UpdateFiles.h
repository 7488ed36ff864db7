#pragma once

// The update check's two small files in the user folder, "update-cache.txt" (the last reply)
// and "update-settings.txt" (the user's choices), and the small-file read and write they use.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace PalvoroNQ
{

struct UpdateCache
{
    std::int64_t fetched = 0; // Unix seconds of the request
    std::int32_t status = 0;
    std::string body;

    bool operator==(const UpdateCache&) const = default;
};

struct UpdateSettings
{
    bool check = true;
    std::string skip;              // a version the user chose to skip
    std::int64_t remind_until = 0; // Unix seconds before which no reminder is shown

    bool operator==(const UpdateSettings&) const = default;
};

inline constexpr std::size_t kSmallTextFileLimit = 65536;
// A cached reply may itself be 65,536 bytes; the cache file adds its own lines around it.
inline constexpr std::size_t kUpdateCacheReadLimit = 65536 + 256;

std::string formatUpdateCache(const UpdateCache& cache);
// Accepted only with the right first line, a fetch time above 0 and a status of 200 to 299 or
// 404; `cache` is left alone otherwise.
bool parseUpdateCache(std::string_view text, UpdateCache& cache);

std::string formatUpdateSettings(const UpdateSettings& settings);
// Unknown lines and values that do not read keep the defaults.
UpdateSettings parseUpdateSettings(std::string_view text);

// The file's bytes unchanged; empty for an empty path, a file that does not open, or one longer
// than `maxBytes`.
std::string readSmallTextFile(const std::string& path, std::size_t maxBytes = kSmallTextFileLimit);

// Replaces the file as a whole (platform::replaceFile): the text goes to a new file of a unique
// name in the same folder, which is then renamed over the target, so that readers, a second
// writer, a crash, a full disk or a planted link never leave a torn, empty or written-through
// file. On failure the temporary file is removed and the old
// file stays. The folders above the file are created when missing. Nothing happens for an empty
// path. True when the new text is in place.
bool writeTextFile(const std::string& path, std::string_view text);

} // namespace PalvoroNQ
