// Keys forwarded to the host's window, received as a Windows host receives the system's own:
// the browser's window is a child of a test top-level window, whose queue gets the messages.
#include "platform/KeyForwarding.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <vector>

namespace
{

using PalvoroNQ::platform::HeldModifiers;
using PalvoroNQ::platform::HostKey;
using PalvoroNQ::platform::sendKeyToHostWindow;

// Both windows belong to the test's thread and no message loop runs here, so posted keys stay in
// the thread's queue until keyMessages takes them out.
class HostWindow : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        WNDCLASSW windowClass = {};
        windowClass.lpfnWndProc = DefWindowProcW;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"PalvoroKeysTest";
        // The class stays registered for the life of the process, so a later test's registration
        // fails and its windows use the first one; the result is therefore not checked.
        RegisterClassW(&windowClass);
        host = CreateWindowExW(0, L"PalvoroKeysTest", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300,
                               nullptr, nullptr, windowClass.hInstance, nullptr);
        ASSERT_NE(host, nullptr) << "no window: Wine needs a display";
        browser = CreateWindowExW(0, L"PalvoroKeysTest", L"browser", WS_CHILD | WS_VISIBLE, 0, 0,
                                  400, 300, host, nullptr, windowClass.hInstance, nullptr);
        ASSERT_NE(browser, nullptr);
    }
    void TearDown() override
    {
        // Destroying the host destroys its child window as well. The handle is null if SetUp
        // failed to create it.
        if (host != nullptr)
            DestroyWindow(host);
    }

    // The key messages waiting in `window`'s queue, oldest first.
    static std::vector<MSG> keyMessages(HWND window)
    {
        std::vector<MSG> messages;
        MSG message;
        // The range takes in the WM_SYSKEY messages too, and removing what is found leaves the
        // queue empty for the next row.
        while (PeekMessageW(&message, window, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE))
            messages.push_back(message);
        return messages;
    }

    HWND host = nullptr, browser = nullptr;
};

// Places the key's scan code in bits 16 to 23 of a key message's lParam: 'A' has 0x1E, which gives
// 0x1E0000.
std::uint32_t scanBits(UINT code)
{
    return (MapVirtualKeyW(code, MAPVK_VK_TO_VSC) & 0xFFu) << 16;
}

HostKey key(bool down, std::int32_t code)
{
    HostKey k;
    k.down = down;
    k.code = code;
    return k;
}

TEST_F(HostWindow, KeysArePostedToTheHostsWindowAsItsOwnKeyMessages)
{
    // The set-1 scan codes of a US layout, which Wine's keyboard has by default.
    ASSERT_EQ(scanBits('A'), 0x1Eu << 16);
    // These two checks pin the layout with literal values, since the rows below take their scan
    // codes from the same system mapping.
    ASSERT_EQ(scanBits(VK_F10), 0x44u << 16);
    // The flag bits of a key message's lParam; the 1 in every row is the repeat count in the low
    // word. "A released" thus expects 0x1E0000 | 1 | bit 30 | bit 31 = 0xC01E0001.
    constexpr std::uint32_t extended = 1u << 24, alt = 1u << 29, previous = 1u << 30,
                            released = 1u << 31;
    struct Row
    {
        const char* name;
        HostKey key;
        UINT message;
        std::uint32_t lParam;
    };
    HostKey repeat = key(true, 'A');
    repeat.repeat = true;
    HostKey altDown = key(true, 'A');
    altDown.alt = true;
    HostKey altUp = altDown;
    altUp.down = false;
    // With Ctrl held as well, the message is a plain WM_KEYDOWN, although the Alt bit stays set.
    HostKey altGr = altDown;
    altGr.ctrlHeld = true;
    HostKey right = key(true, VK_RIGHT);
    right.extended = true;
    HostKey altF10 = key(true, VK_F10);
    altF10.alt = true;
    // F10 is a system key even without Alt, so its rows expect WM_SYSKEYDOWN and WM_SYSKEYUP with
    // the Alt bit clear.
    const Row rows[] = {
        {"A pressed", key(true, 'A'), WM_KEYDOWN, scanBits('A') | 1},
        {"A released", key(false, 'A'), WM_KEYUP, scanBits('A') | 1 | previous | released},
        {"A repeated", repeat, WM_KEYDOWN, scanBits('A') | 1 | previous},
        {"Alt+A", altDown, WM_SYSKEYDOWN, scanBits('A') | 1 | alt},
        {"Alt+A released", altUp, WM_SYSKEYUP, scanBits('A') | 1 | alt | previous | released},
        {"Ctrl+Alt+A, which is AltGr", altGr, WM_KEYDOWN, scanBits('A') | 1 | alt},
        {"F10", key(true, VK_F10), WM_SYSKEYDOWN, scanBits(VK_F10) | 1},
        {"F10 released", key(false, VK_F10), WM_SYSKEYUP,
         scanBits(VK_F10) | 1 | previous | released},
        {"Alt+F10", altF10, WM_SYSKEYDOWN, scanBits(VK_F10) | 1 | alt},
        {"right arrow, an extended key", right, WM_KEYDOWN, scanBits(VK_RIGHT) | 1 | extended},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A fresh object for each row keeps modifiers from carrying over.
        HeldModifiers held;
        ASSERT_TRUE(sendKeyToHostWindow(browser, row.key, held));
        const std::vector<MSG> atHost = keyMessages(host);
        ASSERT_EQ(atHost.size(), 1u);
        EXPECT_EQ(atHost[0].message, row.message);
        EXPECT_EQ(atHost[0].wParam, static_cast<WPARAM>(row.key.code));
        // LPARAM is 64 bits wide in a 64-bit build, and a release sets bit 31, so only the low 32
        // bits are compared, free of any sign extension.
        EXPECT_EQ(static_cast<std::uint32_t>(atHost[0].lParam), row.lParam);
        EXPECT_TRUE(keyMessages(browser).empty());
    }
}

TEST_F(HostWindow, RefusedKeysPostNothing)
{
    HeldModifiers held;
    // Virtual-key codes run from 1 to 254, so these lie just outside at both ends, with a negative
    // one besides.
    for (const std::int32_t code : {0, 255, -1})
        EXPECT_FALSE(sendKeyToHostWindow(browser, key(true, code), held)) << code;
    EXPECT_FALSE(sendKeyToHostWindow(nullptr, key(true, 'A'), held));
    // A top-level window has the desktop for its parent: there is no host window to send to.
    EXPECT_FALSE(sendKeyToHostWindow(host, key(true, 'A'), held));
    // The queues are read after all the refusals, so a message posted by any of the calls would
    // show here.
    EXPECT_TRUE(keyMessages(host).empty());
    EXPECT_TRUE(keyMessages(browser).empty());
}

} // namespace
