#include "core/UserFolder.h"

#include "core/Utf8.h"
#include "platform/Files.h"
#include "platform/Profile.h"

#include <cstdio>
#include <system_error>

namespace PalvoroNQ
{

namespace fs = std::filesystem;

namespace
{

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// `rest` is written with '/' and takes the platform's separator.
std::string joinText(const std::string& folder, std::string_view rest)
{
    if (folder.empty())
        return {};
    std::string out = folder;
    if (out.back() != kSeparator)
        out += kSeparator;
    for (char c : rest)
        out += c == '/' ? kSeparator : c;
    return out;
}

void reportCopyFailure(const fs::path& path, const std::error_code& error)
{
    std::fprintf(stderr, "PalvoroWJ: legacy copy failed for %s: %s\n", pathToUtf8(path).c_str(),
                 error.message().c_str());
}

bool pathExists(const fs::path& path)
{
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    return status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

// Nothing in the user folder is ever overwritten, whatever is in the way.
void copyLegacyFile(const fs::path& from, const fs::path& to)
{
    if (pathExists(to))
        return;
    std::error_code ignored;
    fs::create_directories(to.parent_path(), ignored); // a failure shows in the copy below
    std::error_code ec;
    if (!fs::copy_file(from, to, fs::copy_options::none, ec) || ec)
        reportCopyFailure(from, ec ? ec : std::make_error_code(std::errc::io_error));
}

// True when the whole tree was walked (files that failed to copy are reported on their own).
bool copyPresetsTree(const fs::path& from, const fs::path& to)
{
    std::error_code ec;
    fs::recursive_directory_iterator it(from, fs::directory_options::skip_permission_denied, ec);
    const fs::recursive_directory_iterator end;
    while (!ec && it != end)
    {
        std::error_code typeError;
        if (it->is_regular_file(typeError))
        {
            const fs::path relative = it->path().lexically_relative(from);
            if (!relative.empty() && *relative.begin() != "..")
                copyLegacyFile(it->path(), to / relative);
        }
        it.increment(ec);
    }
    if (ec)
    {
        reportCopyFailure(from, ec);
        return false;
    }
    return true;
}

void writeMarker(const fs::path& userFolder)
{
    platform::replaceFile(userFolder / kLegacyCopyMarkerName,
                          "copied once from Documents\\PalvoroNQ\n", platform::LineEnds::platform);
}

} // namespace

std::string documentsFolder()
{
    return joinText(platform::profileFolder(), "Documents/PalvoroWJ");
}

std::string legacyDocumentsFolder()
{
    return joinText(platform::profileFolder(), "Documents/PalvoroNQ");
}

std::string updateCachePath()
{
    return joinText(documentsFolder(), "update-cache.txt");
}

std::string updateSettingsPath()
{
    return joinText(documentsFolder(), "update-settings.txt");
}

fs::path documentsFolderPath()
{
    return utf8ToPath(documentsFolder());
}

fs::path utf8ToPath(std::string_view text)
{
#ifdef _WIN32
    // The system's names are UTF-16: bytes that are no UTF-8 (a damaged file's line, a project
    // from elsewhere) cannot become one, and the conversion would throw. They stand for U+FFFD,
    // so that such a text names a file that is not there.
    const std::string valid = validUtf8(std::string(text));
    return fs::path(std::u8string(valid.begin(), valid.end()));
#else
    return fs::path(std::u8string(text.begin(), text.end()));
#endif
}

std::string pathToUtf8(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string pathToGenericUtf8(const fs::path& path)
{
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

fs::path resolveUserPath(std::string_view stored)
{
    fs::path path = utf8ToPath(stored);
    if (!path.has_root_name())
    {
        const fs::path folder = documentsFolderPath();
        if (folder.empty())
        {
            // Without a user folder a relative text names nothing; it must not land in
            // whatever the working directory happens to be.
            if (!path.is_absolute())
                return {};
        }
        else
        {
            path = folder / path;
        }
    }
    path.make_preferred();
    return path;
}

std::string relativeToDocuments(const fs::path& path)
{
    // weakly_canonical leaves a relative path relative when its first element does not exist,
    // and a relative result would later resolve below the user folder instead.
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec || absolute.empty())
        absolute = path;
    fs::path canonical = fs::weakly_canonical(absolute, ec);
    if (ec || canonical.empty())
        canonical = absolute;

    const fs::path folder = documentsFolderPath();
    if (!folder.empty())
    {
        std::error_code folderError;
        fs::path canonicalFolder = fs::weakly_canonical(folder, folderError);
        if (folderError || canonicalFolder.empty())
            canonicalFolder = folder;
        const fs::path relative = canonical.lexically_relative(canonicalFolder);
        const std::string text = pathToGenericUtf8(relative);
        if (!relative.empty() && !relative.is_absolute() && text.rfind("..", 0) != 0)
            return text;
    }
    return pathToGenericUtf8(canonical);
}

bool readWholeFile(platform::RegularFileReader& file, std::vector<std::uint8_t>& out,
                   std::uint64_t maxBytes)
{
    if (!file.isOpen() || file.size() > maxBytes)
        return false;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.size()));
    std::size_t filled = 0;
    while (filled < bytes.size())
    {
        const std::int64_t n = file.read(bytes.data() + filled, bytes.size() - filled);
        // A file that shrank between the size and the read must not pass for one with a zero
        // tail.
        if (n <= 0)
            return false;
        filled += static_cast<std::size_t>(n);
    }
    out.swap(bytes);
    return true;
}

bool readWholeFile(const fs::path& path, std::vector<std::uint8_t>& out, std::uint64_t maxBytes)
{
    platform::RegularFileReader file(path);
    return readWholeFile(file, out, maxBytes);
}

void copyLegacyFolderOnce(const std::string& legacyFolder, const std::string& userFolder)
{
    if (userFolder.empty())
        return;
    const fs::path user = utf8ToPath(userFolder);
    if (!user.is_absolute())
        return;
    try
    {
        if (pathExists(user / kLegacyCopyMarkerName))
            return;

        std::error_code ec;
        const fs::path legacy = utf8ToPath(legacyFolder);
        if (!legacyFolder.empty() && fs::is_directory(legacy, ec))
        {
            std::error_code createError;
            fs::create_directories(user, createError);
            if (createError || !fs::is_directory(user, ec))
            {
                std::fprintf(stderr, "PalvoroWJ: legacy copy skipped, cannot create %s\n",
                             userFolder.c_str());
                return;
            }
            for (const char* name : {"ui-size.txt", "update-settings.txt"})
            {
                std::error_code typeError;
                if (fs::is_regular_file(legacy / name, typeError))
                    copyLegacyFile(legacy / name, user / name);
            }
            std::error_code presetsError;
            if (fs::is_directory(legacy / "presets", presetsError) &&
                !copyPresetsTree(legacy / "presets", user / "presets"))
                return; // the next start walks again; nothing copied is overwritten
        }

        std::error_code ignored;
        fs::create_directories(user, ignored);
        writeMarker(user);
    }
    catch (...)
    {
        std::fputs("PalvoroWJ: legacy copy stopped by an exception\n", stderr);
    }
}

} // namespace PalvoroNQ
