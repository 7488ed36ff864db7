/*
 * Turns a kit's sample reference into a file on disk. Path guesses come first because each costs
 * one file check; when they fail and the reference has a digest, the process-wide index steps in,
 * which may walk and hash whole folders. The index keeps two maps, digest to path and path to
 * digest, backed by a text file that is read on first need and rewritten whole after a change.
 * Lookups and additions take the lock, let useFolder drop maps of another user folder, then load,
 * and the private helpers rely on that order.
 */
#include "kit/SampleIndex.h"

#include "kit/Sha256.h"
#include "platform/Files.h"
#include "core/UserFolder.h"

#include <algorithm>
#include <cctype>
#include <istream>
#include <new>
#include <sstream>
#include <system_error>
#include <vector>

namespace PalvoroNQ
{

namespace fs = std::filesystem;

namespace
{

constexpr std::size_t kDigestLength = 64;

bool isRegularFile(const fs::path& path)
{
    if (path.empty())
        return false;
    std::error_code error;
    return fs::is_regular_file(path, error); // follows links
}

bool holdsLineBreak(const std::string& text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

bool isWavName(const fs::path& path)
{
    std::string extension = pathToUtf8(path.extension());
    for (char& c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".wav";
}

bool isBlank(char c)
{
    // The cast matters: isspace on a negative char, as in UTF-8 text, is undefined.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

} // namespace

fs::path resolveSamplePath(const KitSampleRef& ref)
{
    const fs::path own = resolveUserPath(ref.file);
    if (isRegularFile(own))
        return own;

    const fs::path file = utf8ToPath(ref.file);
    const std::string legacy = legacyDocumentsFolder();
    // Joining a path that has a root of its own would discard the legacy folder on the left, so
    // such references skip this step. On Windows "C:a.wav" and "\a.wav" are rooted without being
    // absolute, hence the three tests.
    if (!ref.file.empty() && !file.is_absolute() && !file.has_root_name() &&
        !file.has_root_directory() && !legacy.empty())
    {
        fs::path candidate = utf8ToPath(legacy) / file;
        candidate.make_preferred();
        if (isRegularFile(candidate))
            return candidate;
    }

    const std::string user = documentsFolder();
    if (!user.empty())
        for (const char* marker : {"PalvoroWJ/", "PalvoroNQ/"})
        {
            const std::size_t at = ref.file.find(marker);
            if (at == std::string::npos)
                continue;
            // "D:/old/PalvoroNQ/kits/a.wav" becomes "kits/a.wav" below the current user folder. A
            // text that ends with the marker yields the folder itself, which the regular-file test
            // rejects.
            fs::path candidate =
                utf8ToPath(user) /
                utf8ToPath(ref.file.substr(at + std::char_traits<char>::length(marker)));
            candidate.make_preferred();
            if (isRegularFile(candidate))
                return candidate;
        }

    if (!ref.sha256.empty())
        return SampleIndex::instance().findSampleByHash(ref.sha256, ref.size);
    return {};
}

fs::path sampleIndexPath()
{
    const fs::path folder = documentsFolderPath();
    return folder.empty() ? fs::path() : folder / "sample-index.txt";
}

SampleIndex& SampleIndex::instance()
{
    static SampleIndex index;
    return index;
}

void SampleIndex::readLines(std::istream& in, std::map<std::string, std::string>& hashes,
                            std::map<std::string, std::string>& paths)
{
    std::string line;
    while (std::getline(in, line))
    {
        // Files written on Windows end their lines with a carriage return.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::size_t end = 0;
        while (end < line.size() && !isBlank(line[end]))
            ++end;
        // Only the length is tested, not the hex digits. A line that starts with a blank has
        // length 0 here and is skipped.
        if (end != kDigestLength)
            continue;
        std::size_t pathStart = end;
        while (pathStart < line.size() && isBlank(line[pathStart]))
            ++pathStart;
        if (pathStart >= line.size())
            continue;
        std::string digest = line.substr(0, end);
        // The path runs to the end of the line, so blanks inside it survive: "kits/my kick.wav"
        // stays whole.
        std::string path = line.substr(pathStart);
        hashes[digest] = path;
        paths[path] = std::move(digest);
    }
}

bool SampleIndex::useFolder()
{
    const std::string current = documentsFolder();
    if (current.empty())
        return false;
    // Clearing `loaded` makes the caller's next step read the new folder's index file. The empty
    // initial `folder` differs from any real one, so the first call passes through here too.
    if (current != folder)
    {
        folder = current;
        loaded = false;
        byHash.clear();
        byPath.clear();
    }
    return true;
}

void SampleIndex::load()
{
    loaded = true; // a missing or unreadable file is not tried again
    // Read only as a regular file: a pipe in its place must not block the threads that look
    // samples up. No index grows near the largest file the plug-in reads.
    std::vector<std::uint8_t> bytes;
    // A failed read leaves both maps empty, and later scans fill them again.
    if (!readWholeFile(sampleIndexPath(), bytes, kMaxHashedFileBytes))
        return;
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    readLines(in, byHash, byPath);
}

void SampleIndex::save()
{
    std::error_code ignored;
    fs::create_directories(documentsFolderPath(), ignored);
    std::string text;
    // One line per digest: of several files with the same contents, the path recorded last is the
    // one written.
    for (const auto& [digest, path] : byHash)
        text += digest + ' ' + path + '\n';
    platform::replaceFile(sampleIndexPath(), text, platform::LineEnds::platform);
}

fs::path SampleIndex::findSampleByHash(const std::string& digest, std::uint64_t expectedSize)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!useFolder())
        return {};
    if (!loaded)
        load();
    // An entry whose file is gone or has another size does not end the search; the scan below may
    // find the same contents under a new path.
    if (const auto it = byHash.find(digest); it != byHash.end())
    {
        fs::path found = matchingSampleFile(it->second, expectedSize);
        if (!found.empty())
            return found;
    }

    bool changed = false;
    const fs::path user = documentsFolderPath();
    for (const char* name : {"kits", "samples", "captures"})
    {
        const fs::path root = user / name;
        std::error_code error;
        if (!fs::is_directory(root, error))
            continue;
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied,
                                            error);
        const fs::recursive_directory_iterator end;
        // The walk's own error ends this folder's loop, while errors of single entries go to
        // separate codes and skip just that entry.
        for (; !error && it != end; it.increment(error))
        {
            std::error_code entryError;
            if (!it->is_regular_file(entryError) || !isWavName(it->path()))
                continue;
            std::string stored = relativeToDocuments(it->path());
            // Paths already in the index are not read again, so a repeated search hashes new files
            // only.
            if (holdsLineBreak(stored) || byPath.count(stored) != 0)
                continue;
            // Comparing sizes first spares reading and hashing files that cannot be the one
            // sought.
            if (expectedSize != 0)
            {
                std::error_code sizeError;
                const std::uintmax_t size = it->file_size(sizeError);
                if (sizeError || size != expectedSize)
                    continue;
            }
            std::vector<std::uint8_t> bytes;
            try
            {
                if (!readWholeFile(it->path(), bytes, kMaxHashedFileBytes))
                    continue;
            }
            catch (const std::bad_alloc&)
            {
                continue; // too large for this moment's memory: skipped like an unreadable file
            }
            std::string fileDigest = sha256Hex(bytes.data(), bytes.size());
            // `stored` is copied here before the next line moves it away; the order of the two
            // must stay.
            byHash[fileDigest] = stored;
            byPath[std::move(stored)] = std::move(fileDigest);
            changed = true;
        }
    }
    if (changed)
        save();
    // The scan runs through all three folders without stopping at a match, so the answer comes
    // from the updated map.
    if (const auto it = byHash.find(digest); it != byHash.end())
        return matchingSampleFile(it->second, expectedSize);
    return {};
}

void SampleIndex::add(const std::string& digest, const fs::path& file)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!useFolder())
        return;
    if (!loaded)
        load();
    std::string stored = relativeToDocuments(file);
    // A blank inside the digest would end it early when readLines splits the line, and the rest
    // would be taken for the path.
    if (holdsLineBreak(stored) || digest.empty() ||
        std::any_of(digest.begin(), digest.end(), isBlank))
        return;
    byHash[digest] = stored;
    byPath[std::move(stored)] = digest;
    save();
}

void SampleIndex::resetForTesting()
{
    std::lock_guard<std::mutex> lock(mutex);
    loaded = false;
    // An empty folder name makes the next useFolder call see a change.
    folder.clear();
    byHash.clear();
    byPath.clear();
}

} // namespace PalvoroNQ
