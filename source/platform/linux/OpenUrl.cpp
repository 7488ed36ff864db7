#include "platform/OpenUrl.h"

#include "platform/linux/Spawn.h"

#include <fcntl.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace PalvoroNQ::platform
{

namespace
{

// Links started earlier whose xdg-open may not have ended yet.
std::mutex linkMutex;
std::vector<pid_t> linkProcesses;

void reapFinishedLinks()
{
    std::erase_if(linkProcesses,
                  [](pid_t pid)
                  {
                      const pid_t r = waitpid(pid, nullptr, WNOHANG);
                      return r == pid || (r < 0 && errno == ECHILD);
                  });
}

} // namespace

bool openWebLink(std::string link)
{
    std::lock_guard<std::mutex> lock(linkMutex);
    reapFinishedLinks();
    SpawnActions spawn;
    // The browser it starts may outlive the host: none of the host's descriptors go with it.
    if (!spawn.ok ||
        posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3) != 0)
        return false;
    char program[] = "xdg-open";
    char* argv[] = {program, link.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, program, &spawn.actions, nullptr, argv, environ) != 0)
        return false;
    linkProcesses.push_back(pid);
    return true;
}

} // namespace PalvoroNQ::platform
