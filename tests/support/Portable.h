#pragma once

// What the fixtures need from the operating system, in one form for POSIX and Windows, so that
// the same test sources build for both: environment variables, the process id, a fresh temporary
// folder, and the file hazards each system has (a named pipe, a device, a write cut short by a
// file-size limit, a file held open by another program).
//
// A hazard a system does not have is answered as "not made" (false, or "no limit"); the tests of
// it are filtered out on that system.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#endif

namespace portable
{

namespace fs = std::filesystem;

// Whether folders here can hold named pipes, whether a process can limit the size of the files
// it writes, whether file names follow Windows' rules (drives, streams and devices), and the line
// end of the system's text files.
#ifdef _WIN32
inline constexpr bool kWindowsFileNames = true;
inline constexpr bool kHasNamedPipes = false;
inline constexpr bool kHasFileSizeLimit = false;
inline constexpr const char* kLineEnd = "\r\n";
#else
inline constexpr bool kWindowsFileNames = false;
inline constexpr bool kHasNamedPipes = true;
inline constexpr bool kHasFileSizeLimit = true;
inline constexpr const char* kLineEnd = "\n";
#endif

#ifdef _WIN32
// The system's own environment (the one GetEnvironmentVariableW reads), in UTF-8. Defined in
// tests/windows/Portable.cpp, which keeps <windows.h> and its macros out of the tests.
std::optional<std::string> getEnv(const char* name);
void setEnv(const char* name, const std::optional<std::string>& value);
int processId();
#else
inline std::optional<std::string> getEnv(const char* name)
{
    if (const char* value = std::getenv(name))
        return std::string(value);
    return std::nullopt;
}

inline void setEnv(const char* name, const std::optional<std::string>& value)
{
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

inline int processId()
{
    return static_cast<int>(::getpid());
}
#endif

// A text file's bytes as written on this system, from `text` with '\n' line ends, and back.
inline std::string withSystemLineEnds(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string(kLineEnd) : std::string(1, c);
    return out;
}

inline std::string fromSystemLineEnds(const std::string& bytes)
{
    const std::string lineEnd = kLineEnd;
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        if (bytes.compare(i, lineEnd.size(), lineEnd) == 0)
        {
            out += '\n';
            i += lineEnd.size() - 1;
        }
        else
        {
            out += bytes[i];
        }
    }
    return out;
}

// Sets or unsets an environment variable for one scope.
class ScopedEnv
{
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name), old_(getEnv(name))
    {
        setEnv(name_, value);
    }
    ~ScopedEnv() { setEnv(name_, old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// A new, empty folder "<temporary folder>/<prefix>-<random digits>"; empty when none can be made.
// The prefix is UTF-8 and may hold any name: the path is built from char8_t, so that on Windows
// it goes to the wide calls and never through the ANSI code page.
inline fs::path makeTempFolder(std::u8string_view prefix)
{
    std::random_device device;
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        const std::string digits = "-" + std::to_string(device()) + std::to_string(device());
        const fs::path folder =
            fs::temp_directory_path() /
            fs::path(std::u8string(prefix) + std::u8string(digits.begin(), digits.end()));
        std::error_code ec;
        if (fs::create_directory(folder, ec) && !ec)
            return folder;
    }
    return {};
}

inline fs::path makeTempFolder(const std::string& prefix)
{
    return makeTempFolder(std::u8string(prefix.begin(), prefix.end()));
}

// A file that names a device, which reads as endless bytes or none and is no regular file.
inline fs::path deviceFile([[maybe_unused]] const fs::path& folder)
{
#ifdef _WIN32
    return folder / "nul.wav"; // a reserved name names the device in every folder
#else
    return "/dev/zero";
#endif
}

// A named pipe at `path`; false where there are none (Windows has no pipes in its folders).
inline bool makeNamedPipe([[maybe_unused]] const fs::path& path)
{
#ifdef _WIN32
    return false;
#else
    return ::mkfifo(path.c_str(), 0644) == 0;
#endif
}

// A file in `path`'s folder that is no regular file and blocks a reader that trusts it: a named
// pipe at `path` itself (waiting for a writer), or on Windows, whose folders hold no pipes, the
// reserved device name "nul.wav" there. Empty when none could be made.
inline fs::path makeNotARegularFile(const fs::path& path)
{
    if (!kHasNamedPipes)
        return deviceFile(path.parent_path());
    return makeNamedPipe(path) ? path : fs::path();
}

// Runs `body` in a child whose files may grow to at most `maxBytes` (the size signal ignored, so
// that writes fail instead) and hands back the text it returns. Holds even for a test run as
// root. "no limit" where there is no such limit (Windows).
inline std::string
inChildWithFileSizeLimit([[maybe_unused]] std::uint64_t maxBytes,
                         [[maybe_unused]] const std::function<std::string()>& body)
{
#ifdef _WIN32
    return "no limit";
#else
    int ends[2];
    if (::pipe(ends) != 0)
        return "no pipe";
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close(ends[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{static_cast<rlim_t>(maxBytes), static_cast<rlim_t>(maxBytes)};
        const std::string said = ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? body() : "no limit";
        [[maybe_unused]] const auto written = ::write(ends[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string said;
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0)
        said.append(buffer, static_cast<std::size_t>(n));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return said;
#endif
}

// Runs `body` with so few file descriptors that only `spare` more can be opened, then puts the
// limit back. False when no such limit can be set (Windows has none).
inline bool withFewFileDescriptors([[maybe_unused]] int spare,
                                   [[maybe_unused]] const std::function<void()>& body)
{
#ifdef _WIN32
    return false;
#else
    rlimit saved{};
    if (::getrlimit(RLIMIT_NOFILE, &saved) != 0)
        return false;
    // The lowest limit that leaves `spare` descriptors free.
    int limit = 0;
    for (int free = 0; free < spare; ++limit)
        if (::fcntl(limit, F_GETFD) == -1)
            ++free;
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(limit);
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0)
        return false;
    body();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    return true;
#endif
}

// Runs a program of the build machine found on the search path (node, for the page's side of a
// test) and waits for it: its exit status, or nothing when it did not start or did not exit.
// Nothing on Windows, where the build machine's programs do not run.
inline std::optional<int>
runBuildMachineProgram([[maybe_unused]] const std::vector<std::string>& words)
{
#ifdef _WIN32
    return std::nullopt;
#else
    std::vector<char*> argv;
    for (const std::string& word : words)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (words.empty() || posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return std::nullopt;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return std::nullopt;
    return WEXITSTATUS(status);
#endif
}

// Holds `path` open the way another program may (an editor, a virus scanner, a sync client) for
// the object's lifetime, sharing nothing: on Windows the file can then be neither written,
// replaced nor removed. POSIX has no such hold: held() is false there.
class HeldOpen
{
  public:
#ifdef _WIN32
    explicit HeldOpen(const fs::path& path); // tests/windows/Portable.cpp
    ~HeldOpen();
    bool held() const
    {
        return handle_ != nullptr;
    }
#else
    explicit HeldOpen(const fs::path&) {}
    bool held() const
    {
        return false;
    }
#endif
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;

  private:
#ifdef _WIN32
    void* handle_ = nullptr;
#endif
};

} // namespace portable
