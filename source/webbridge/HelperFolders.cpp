/*
 * Names, finds and deletes the temporary folders of helpers that ended without tidying up.
 * RemoveLeftHelperFolders lists a directory and picks candidates by name, but a name alone deletes
 * nothing: the opened folder must also belong to this user and yield its lock.
 */
#include "webbridge/HelperFolders.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace webbridge
{

namespace
{

constexpr std::string_view kPrefix = "palvoro-webview-";

// "palvoro-webview-" digits "-" and the six letters or digits mkdtemp makes.
bool isHelperFolderName(std::string_view name)
{
    if (!name.starts_with(kPrefix))
        return false;
    name.remove_prefix(kPrefix.size());
    const std::size_t dash = name.find('-');
    // For "1234-aB3xYz" the dash is at 4 and 11 - 4 - 1 = 6 characters follow. A second dash would
    // fail the letter-or-digit test below.
    if (dash == 0 || dash == std::string_view::npos || name.size() - dash - 1 != 6)
        return false;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto letterOrDigit = [&digit](char c)
    { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    return std::all_of(name.begin(), name.begin() + dash, digit) &&
           std::all_of(name.begin() + dash + 1, name.end(), letterOrDigit);
}

} // namespace

std::string HelperTemporaryFolder()
{
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

std::string HelperFolderPrefix(pid_t pid)
{
    // The closing dash keeps process id 12 from matching the folders of 123.
    return std::string(kPrefix) + std::to_string(pid) + "-";
}

void RemoveLeftHelperFolders(const std::string& temporary, pid_t pid)
{
    const std::string only = pid > 0 ? HelperFolderPrefix(pid) : std::string(kPrefix);
    DIR* listing = ::opendir(temporary.c_str());
    if (listing == nullptr)
        return;
    // This descriptor belongs to `listing`: closedir closes it, so it is never closed separately.
    const int parent = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing))
    {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(only) || !isHelperFolderName(name))
            continue;
        // O_NOFOLLOW makes a symbolic link with a matching name fail to open, so it is skipped.
        const int folder =
            ::openat(parent, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0)
            continue;
        struct stat info;
        // LOCK_NB fails at once when a running helper holds the folder. A lock gained here lasts
        // until the close below, past the removal.
        if (::fstat(folder, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
            ::flock(folder, LOCK_EX | LOCK_NB) == 0)
        {
            struct stat link;
            // A file or directory of this name is left alone, and the folder then stays too,
            // because AT_REMOVEDIR fails on one that is not empty.
            if (::fstatat(folder, kHelperFolderLink, &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(link.st_mode))
                ::unlinkat(folder, kHelperFolderLink, 0);
            ::unlinkat(parent, entry->d_name, AT_REMOVEDIR);
        }
        ::close(folder);
    }
    ::closedir(listing);
}

} // namespace webbridge
