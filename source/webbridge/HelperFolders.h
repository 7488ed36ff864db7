#pragma once

// The private folders the browser helper makes to reach a Resources folder whose path is not
// UTF-8 (WebKit takes a file address's path as UTF-8 text): "palvoro-webview-PID-XXXXXX" in the
// temporary folder, holding one link "Resources" to that folder. The helper that made one holds
// it locked (flock) while it runs; the lock goes with the helper however it ends, so a folder
// nobody holds was left by a helper that was killed or crashed. Shared by the helper and the
// plug-in; any thread.

#include <string>
#include <sys/types.h>

namespace webbridge
{

inline constexpr const char* kHelperFolderLink = "Resources";

// The temporary folder as the helper finds it in the environment it shares with the host: TMPDIR
// when set, else /tmp.
std::string HelperTemporaryFolder();

// The start of the folder names of the helper with process id `pid`.
std::string HelperFolderPrefix(pid_t pid);

// Removes what helpers that did not end cleanly left in `temporary`: in folders of that pattern
// (of helper `pid` alone when it is above 0) that are real directories of this user and that no
// helper holds locked, the link itself (never what it points to), then the folder if that leaves
// it empty.
void RemoveLeftHelperFolders(const std::string& temporary, pid_t pid = 0);

} // namespace webbridge
