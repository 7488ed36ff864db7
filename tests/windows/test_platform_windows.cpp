// The platform layer's Windows forms, run under Wine: paths outside ASCII end to end, the
// replacing write and the guarded reader, the profile and application data folders, the module
// path, the module-holding thread, the monitors and the HTTPS request's failures.
#include "platform/Display.h"
#include "platform/Files.h"
#include "platform/Https.h"
#include "platform/ModulePath.h"
#include "platform/ModuleThread.h"
#include "platform/Profile.h"
#include "support/Portable.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace
{

namespace fs = std::filesystem;
using namespace PalvoroNQ::platform;

// A u8 literal has type char8_t, which std::string does not take. The cast keeps its UTF-8 bytes
// as they stand, so expected texts never pass through the ANSI code page.
std::string utf8(const char8_t* text)
{
    return reinterpret_cast<const char*>(text);
}

// Reads with RegularFileReader, so a check on replaceFile tests the reader too. A failed open
// gives a text that no test writes, which keeps it apart from an empty file.
std::string readAll(const fs::path& path)
{
    RegularFileReader reader(path);
    if (!reader.isOpen())
        return "<not open>";
    std::string text(reader.size(), '\0');
    std::size_t done = 0;
    // One read may bring fewer bytes than asked, so each goes on at `done`. A result of zero or
    // less ends the loop, and the resize below then drops the unread tail instead of leaving NULs
    // in the text.
    while (done < text.size())
    {
        const auto n = reader.read(text.data() + done, text.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    return text;
}

// Both the root and the folder in it are named outside ASCII, so each path built on them tests the
// wide calls even when the file's own name is plain.
class WindowsFiles : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        root = portable::makeTempFolder(u8"palvoro-tests ü");
        ASSERT_FALSE(root.empty());
        folder = root / fs::path(u8"Kicks ü");
        ASSERT_TRUE(fs::create_directories(folder));
    }
    void TearDown() override { fs::remove_all(root); }

    // Counts names holding ".tmp-", the mark that temporaryPrefixFor appends. Only `folder` itself
    // is searched, not the folders in it.
    std::size_t temporaries() const
    {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().native().find(L".tmp-") != std::wstring::npos)
                ++count;
        return count;
    }

    fs::path root, folder;
};

// For a missing file GetFileAttributesW returns a value with all bits set, so the masked directory
// bit is nonzero. The one comparison with 0 thus fails for a missing name as well as for a folder.
TEST_F(WindowsFiles, NamesOutsideAsciiAreWrittenReadAndReplaced)
{
    const fs::path target = folder / fs::path(u8"Bass drum 低音.wav");
    ASSERT_TRUE(replaceFile(target, "first"));
    EXPECT_EQ(readAll(target), "first");
    // The target exists by now, so this write has to replace a file where the first one created
    // it.
    ASSERT_TRUE(replaceFile(target, "second, longer"));
    EXPECT_EQ(readAll(target), "second, longer");
    // The file has exactly the UTF-16 name asked for.
    EXPECT_EQ(GetFileAttributesW((folder.native() + L"\\Bass drum \u4f4e\u97f3.wav").c_str()) &
                  FILE_ATTRIBUTE_DIRECTORY,
              0u);
    EXPECT_EQ(temporaries(), 0u);
}

TEST_F(WindowsFiles, LineEndsBecomeTheSystemsOnlyWhenAsked)
{
    const fs::path target = folder / "text.txt";
    // A lone \n gains its \r, while the \r\n after "b" stays as it is and does not become \r\r\n.
    ASSERT_TRUE(replaceFile(target, "a\nb\r\nc\n", LineEnds::platform));
    EXPECT_EQ(readAll(target), "a\r\nb\r\nc\r\n");
    ASSERT_TRUE(replaceFile(target, "a\nb\n"));
    EXPECT_EQ(readAll(target), "a\nb\n");
}

TEST_F(WindowsFiles, FailuresLeaveNothingBehind)
{
    // The parent folder is not created on the way: a missing one makes the write fail.
    EXPECT_FALSE(replaceFile(folder / "missing folder" / "x.json", "x"));
    EXPECT_FALSE(replaceFile(fs::path(), "x"));
    // A folder in the target's place is not replaced.
    fs::create_directory(folder / "taken");
    EXPECT_FALSE(replaceFile(folder / "taken", "x"));
    EXPECT_TRUE(fs::is_directory(folder / "taken"));
    EXPECT_EQ(temporaries(), 0u);
}

TEST_F(WindowsFiles, TheReaderRefusesWhatIsNoFile)
{
    EXPECT_FALSE(RegularFileReader(folder).isOpen());
    EXPECT_FALSE(RegularFileReader(folder / "missing").isOpen());
    EXPECT_FALSE(RegularFileReader(fs::path()).isOpen());
    // Windows opens the NUL device without error, so a successful open alone does not make a path
    // a regular file.
    EXPECT_FALSE(RegularFileReader(fs::path(L"\\\\.\\NUL")).isOpen());
}

TEST(WindowsFileNames, TemporaryPrefixKeepsTheUtf16Name)
{
    const fs::path target = fs::path(u8"C:\\Kicks ü\\Bass drum 低音.wav");
    // The prefix is the whole target path plus the mark, which puts the temporary file in the
    // target's own folder.
    EXPECT_EQ(temporaryPrefixFor(target).native(), L"C:\\Kicks \u00fc\\Bass drum \u4f4e\u97f3.wav.tmp-");
    EXPECT_EQ(uniqueTemporarySuffix().size(), 16u);
    EXPECT_NE(uniqueTemporarySuffix(), uniqueTemporarySuffix());
}

// The environment belongs to the whole process, so the value found at the start is put back after
// each test.
class ProfileVariable : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        wchar_t value[4096] = {};
        const DWORD length = GetEnvironmentVariableW(L"USERPROFILE", value, 4096);
        // The call returns 0 for an unset variable and the size needed when the buffer is too
        // small. Only a length between the two means that `value` holds the text.
        had = length > 0 && length < 4096;
        saved = had ? value : L"";
    }
    void TearDown() override
    {
        // A null value removes the variable, which differs from setting it to an empty text.
        SetEnvironmentVariableW(L"USERPROFILE", had ? saved.c_str() : nullptr);
    }
    bool had = false;
    std::wstring saved;
};

TEST_F(ProfileVariable, TheProfileIsUserProfileInUtf8WhenAbsolute)
{
    SetEnvironmentVariableW(L"USERPROFILE", L"C:\\Users\\J\u00fcrgen \u4f4e");
    EXPECT_EQ(profileFolder(), utf8(u8"C:\\Users\\Jürgen 低"));
    // A network share has no drive letter but still counts as absolute.
    SetEnvironmentVariableW(L"USERPROFILE", L"\\\\server\\home");
    EXPECT_EQ(profileFolder(), "\\\\server\\home");
    // "C:relative" names a drive but no root, so it depends on that drive's current folder and is
    // refused like the others.
    for (const wchar_t* relative : {L"Users\\x", L"C:relative", L""})
    {
        SetEnvironmentVariableW(L"USERPROFILE", relative);
        // The message gives the length, which tells the cases apart: 7, 10 and 0.
        EXPECT_EQ(profileFolder(), "") << "USERPROFILE=" << fs::path(relative).u8string().size();
    }
    SetEnvironmentVariableW(L"USERPROFILE", nullptr);
    EXPECT_EQ(profileFolder(), "");
}

TEST(WindowsFolders, LocalApplicationDataIsAnAbsoluteFolder)
{
    const std::string folder = localAppDataFolder();
    // Stops the test on a short text, so that index 1 below exists.
    ASSERT_GE(folder.size(), 3u);
    EXPECT_EQ(folder[1], ':');
}

TEST(WindowsModulePath, ThisProgramAndTheResourcesBesideItsFolder)
{
    const std::string module = modulePath();
    ASSERT_FALSE(module.empty());
    EXPECT_EQ(module.find('\\'), std::string::npos);
    EXPECT_NE(module.rfind("/test_platform_windows.exe"), std::string::npos) << module;
    // Two cuts at the last slash: C:/a/b/test_platform_windows.exe gives C:/a/b, then C:/a, so the
    // resources are expected in C:/a/Resources.
    const std::string folder = module.substr(0, module.rfind('/'));
    const std::string contents = folder.substr(0, folder.rfind('/'));
    EXPECT_EQ(resourcesFolder(), contents + "/Resources");
}

TEST(WindowsModuleThread, RunsTheTaskOnANamedThreadOfItsOwn)
{
    std::atomic<DWORD> thread{0};
    std::atomic<bool> named{false};
    const DWORD self = GetCurrentThreadId();
    ASSERT_TRUE(startModuleHoldingThread(
        [&]
        {
            using Get = HRESULT(WINAPI*)(HANDLE, PWSTR*);
            // Looked up at run time, so the program still starts on a Windows that lacks the
            // function. The name expected below is the first 15 characters of the one passed in.
            auto get = reinterpret_cast<Get>(reinterpret_cast<void*>(
                GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
            PWSTR description = nullptr;
            // A Windows without thread descriptions counts as named.
            named = get == nullptr ||
                    (SUCCEEDED(get(GetCurrentThread(), &description)) && description != nullptr &&
                     std::wstring(description) == L"palvoro-test-th");
            if (description != nullptr)
                LocalFree(description);
            // Stored last: once the waiting loop sees a nonzero id, `named` already has its final
            // value.
            thread = GetCurrentThreadId();
        },
        "palvoro-test-thread"));
    // Waits at most 500 times 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && thread == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(thread.load(), 0u);
    EXPECT_NE(thread.load(), self);
    EXPECT_TRUE(named.load());
    // An empty task is refused through the return value.
    EXPECT_FALSE(startModuleHoldingThread({}));
}

TEST(WindowsDisplay, TheDesktopsMonitorHoldsItsWorkArea)
{
    MonitorInfo monitor;
    // Window 0 fails and leaves the caller's MonitorInfo at its defaults.
    EXPECT_FALSE(displayService().monitorOfWindow(0, monitor));
    EXPECT_EQ(monitor, MonitorInfo{});
    const auto desktop = reinterpret_cast<std::uintptr_t>(GetDesktopWindow());
    // Window handles have only 32 significant bits, so the cast to unsigned long loses nothing.
    ASSERT_TRUE(displayService().monitorOfWindow(static_cast<unsigned long>(desktop), monitor));
    EXPECT_GE(monitor.dpi, 96u);
    EXPECT_GT(monitor.workWidth, 0);
    EXPECT_GT(monitor.workHeight, 0);
    // Compared with the monitor's own corner and not with 0, since a monitor left of or above the
    // primary one has negative coordinates. Equal edges are allowed, as on a monitor without a
    // taskbar.
    EXPECT_GE(monitor.workX, monitor.x);
    EXPECT_GE(monitor.workY, monitor.y);
    EXPECT_LE(monitor.workX + monitor.workWidth, monitor.x + monitor.width);
    EXPECT_LE(monitor.workY + monitor.workHeight, monitor.y + monitor.height);
    MonitorInfo underPointer;
    EXPECT_TRUE(displayService().monitorUnderPointer(underPointer));
    EXPECT_GT(underPointer.width, 0);
}

TEST(WindowsHttps, EveryFailureAnswersStatusZero)
{
    HttpsEndpoint closed;
    closed.host = "127.0.0.1";
    closed.port = 1;
    closed.connectTimeoutMs = 2000;
    HttpsGetRequest request;
    request.path = "/version.json";
    request.userAgent = "PalvoroWJ-test";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(httpsGet(closed, request).status, 0);
    // Far above the 2-second connect timeout: it catches a request that hangs, not a slow one.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    HttpsEndpoint withFile = closed;
    withFile.caFile = "C:\\test-root.pem";
    EXPECT_EQ(httpsGet(withFile, request).status, 0);
    HttpsGetRequest relative = request;
    // Without its leading slash the path is refused too.
    relative.path = "version.json";
    EXPECT_EQ(httpsGet(closed, relative).status, 0);
    HttpsEndpoint noHost = closed;
    noHost.host.clear();
    const auto answer = httpsGet(noHost, request);
    EXPECT_EQ(answer.status, 0);
    // A failed request leaves no partial body beside its status 0.
    EXPECT_TRUE(answer.body.empty());
}

} // namespace
