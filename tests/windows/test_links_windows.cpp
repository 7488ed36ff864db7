// Web links opened through the shell as a Windows program opens them, under Wine. The test's
// prefix names this program as the handler of https links, so the link reaches it and no
// browser opens: started as the handler, the program writes the link it was given and ends.
#include "platform/OpenUrl.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <shlwapi.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace
{

namespace fs = std::filesystem;

const wchar_t* const kHandlerKey = L"Software\\Classes\\https\\shell\\open\\command";

fs::path recordFile()
{
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    return fs::path(temp) / "palvoro-link.txt";
}

// This program as the handler of https links, for the test's length (the prefix is the tests'
// own; Wine reads the classes of the machine only).
class LinkHandler : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        wchar_t self[MAX_PATH] = {};
        ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
        command = L"\"" + std::wstring(self) + L"\" --record-link \"%1\"";
        wchar_t old[2 * MAX_PATH] = {};
        DWORD size = sizeof old;
        hadOld = RegGetValueW(HKEY_LOCAL_MACHINE, kHandlerKey, nullptr, RRF_RT_REG_SZ, nullptr, old,
                              &size) == ERROR_SUCCESS;
        previous = hadOld ? old : L"";
        ASSERT_TRUE(setHandler(command));
        fs::remove(recordFile());
    }
    void TearDown() override
    {
        if (hadOld)
            setHandler(previous);
        else
            RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kHandlerKey, nullptr);
        fs::remove(recordFile());
    }

    static bool setHandler(const std::wstring& value)
    {
        return RegSetKeyValueW(HKEY_LOCAL_MACHINE, kHandlerKey, nullptr, REG_SZ, value.c_str(),
                               static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) ==
               ERROR_SUCCESS;
    }

    std::wstring command, previous;
    bool hadOld = false;
};

TEST_F(LinkHandler, TheShellHandsTheLinkToItsHandler)
{
    // Opened only once the shell is seen to name this program: never a browser of the machine.
    wchar_t found[2 * MAX_PATH] = {};
    DWORD size = 2 * MAX_PATH;
    ASSERT_EQ(AssocQueryStringW(0, ASSOCSTR_COMMAND, L"https", L"open", found, &size), S_OK);
    ASSERT_EQ(std::wstring(found), command);

    const std::string link = "https://example.org/kits?name=Kick%20%C3%BC";
    ASSERT_TRUE(PalvoroNQ::platform::openWebLink(link));
    std::string recorded;
    for (int i = 0; i < 1000 && recorded.empty(); ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream(recordFile()) >> recorded;
    }
    EXPECT_EQ(recorded, link);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--record-link")
    {
        std::ofstream(recordFile()) << argv[2];
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
