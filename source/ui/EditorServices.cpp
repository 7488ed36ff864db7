#include "ui/EditorServices.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

extern char** environ;

namespace PalvoroNQ
{

namespace
{

// "kit.json;*.json" as zenity wants it: "kit.json *.json".
std::string zenityPatterns(const std::string& pattern)
{
    std::string out;
    std::size_t start = 0;
    while (start <= pattern.size())
    {
        std::size_t end = pattern.find(';', start);
        if (end == std::string::npos)
            end = pattern.size();
        if (end > start)
        {
            if (!out.empty())
                out += ' ';
            out.append(pattern, start, end - start);
        }
        start = end + 1;
    }
    return out;
}

bool isDirectory(const std::string& path)
{
    std::error_code ec;
    return !path.empty() && std::filesystem::is_directory(std::filesystem::path(path), ec);
}

struct SpawnActions
{
    posix_spawn_file_actions_t actions;
    bool ok;
    SpawnActions() { ok = posix_spawn_file_actions_init(&actions) == 0; }
    ~SpawnActions()
    {
        if (ok)
            posix_spawn_file_actions_destroy(&actions);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

// Runs `argv` (looked up on PATH, no shell) with its standard input and error on /dev/null and
// its standard output in `out`, and waits for it. False when it could not be started or did not
// end with status 0.
bool runAndCapture(const std::vector<std::string>& args, std::string& out)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    SpawnActions spawn;
    bool prepared =
        spawn.ok &&
        posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_adddup2(&spawn.actions, pipeFds[1], 1) == 0 &&
        posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0) == 0;
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const bool started =
        prepared && posix_spawnp(&pid, argv[0], &spawn.actions, nullptr, argv.data(), environ) == 0;
    close(pipeFds[1]);
    if (!started)
    {
        close(pipeFds[0]);
        return false;
    }
    std::array<char, 4096> buffer;
    for (;;)
    {
        const ssize_t n = read(pipeFds[0], buffer.data(), buffer.size());
        if (n > 0)
            out.append(buffer.data(), static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(pipeFds[0]);
    int status = 0;
    pid_t waited;
    do
        waited = waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    if (waited < 0)
        // A host that ignores SIGCHLD leaves no status to read; the output then decides.
        return errno == ECHILD;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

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

std::string showOpenFileDialog(void* /*owner*/, const std::string& startFolder,
                               const std::string& filterName, const std::string& filterPattern,
                               const std::string& title)
{
    std::vector<std::string> args = {"zenity", "--file-selection", "--title=" + title};
    // The trailing slash makes zenity open the folder rather than propose it as the file name.
    if (isDirectory(startFolder))
        args.push_back("--filename=" +
                       (startFolder.ends_with('/') ? startFolder : startFolder + "/"));
    args.push_back("--file-filter=" + filterName + " | " + zenityPatterns(filterPattern));
    args.push_back("--file-filter=All files (*.*) | *");

    std::string out;
    if (!runAndCapture(args, out))
        return {};
    if (out.ends_with('\n'))
        out.pop_back();
    if (out.ends_with('\r'))
        out.pop_back();
    return out;
}

namespace
{

// "https://" or "http://" in any case, as the update answer keeps it: the link with its scheme
// in lower case (what every browser and URL handler knows) and the rest as it came; empty for
// any other text.
std::string webLink(const std::string& url)
{
    for (const std::string_view scheme : {"https://", "http://"})
        if (url.size() >= scheme.size() &&
            std::equal(scheme.begin(), scheme.end(), url.begin(),
                       [](char a, char b)
                       { return a == std::tolower(static_cast<unsigned char>(b)); }))
            return std::string(scheme) + url.substr(scheme.size());
    return {};
}

} // namespace

bool openUrlInShell(const std::string& url)
{
    std::string link = webLink(url);
    if (link.empty())
        return false;
    std::lock_guard<std::mutex> lock(linkMutex);
    reapFinishedLinks();
    SpawnActions spawn;
    if (!spawn.ok ||
        posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0) != 0)
        return false;
    char program[] = "xdg-open";
    char* argv[] = {program, link.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, program, &spawn.actions, nullptr, argv, environ) != 0)
        return false;
    linkProcesses.push_back(pid);
    return true;
}

std::vector<std::uint8_t> base64Decode(std::string_view text)
{
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::array<std::int8_t, 256> table;
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);

    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int pending = 0;
    for (const char c : text)
    {
        const std::int8_t digit = table[static_cast<unsigned char>(c)];
        if (digit < 0)
            continue;
        bits = (bits << 6) | static_cast<std::uint32_t>(digit);
        pending += 6;
        if (pending >= 8)
        {
            pending -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> pending));
            bits &= (1u << pending) - 1u;
        }
    }
    return out;
}

} // namespace PalvoroNQ
