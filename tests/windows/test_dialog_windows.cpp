// The open-file dialog as a Windows user meets it, under Wine: the system's dialog opens with the
// editor's title and filters, a cancel answers an empty path, and a file named in the start
// folder comes back as its UTF-8 path. The dialog is driven from a timer of the thread whose
// modal loop runs it, through its own windows.
#include "platform/FileDialog.h"
#include "support/Portable.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using PalvoroNQ::platform::FileDialog;
using PalvoroNQ::platform::FileDialogRequest;

std::wstring textOf(HWND window)
{
    wchar_t text[512] = {};
    GetWindowTextW(window, text, 512);
    return text;
}

std::wstring classOf(HWND window)
{
    wchar_t name[128] = {};
    GetClassNameW(window, name, 128);
    return name;
}

std::vector<HWND> descendants(HWND window)
{
    std::vector<HWND> found;
    EnumChildWindows(
        window,
        [](HWND child, LPARAM out) -> BOOL
        {
            reinterpret_cast<std::vector<HWND>*>(out)->push_back(child);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

// What the dialog showed, and what the test did with it.
struct Seen
{
    std::wstring title;
    std::vector<std::wstring> fileTypes;
    int dialogs = 0;
};

// Looks for dialogs on every tick of a timer of this thread (their modal loops dispatch them)
// and hands each new one to `act`.
class DialogDriver
{
  public:
    explicit DialogDriver(std::function<void(HWND)> act) : act(std::move(act))
    {
        current = this;
        timer = SetTimer(nullptr, 0, 50, &DialogDriver::tick);
    }
    ~DialogDriver()
    {
        KillTimer(nullptr, timer);
        current = nullptr;
    }

    Seen seen;

  private:
    static void CALLBACK tick(HWND, UINT, UINT_PTR, DWORD)
    {
        if (current == nullptr)
            return;
        std::vector<HWND> dialogs;
        EnumThreadWindows(
            GetCurrentThreadId(),
            [](HWND window, LPARAM out) -> BOOL
            {
                if (IsWindowVisible(window) && classOf(window) == L"#32770")
                    reinterpret_cast<std::vector<HWND>*>(out)->push_back(window);
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&dialogs));
        for (HWND dialog : dialogs)
        {
            if (std::find(current->handled.begin(), current->handled.end(), dialog) !=
                current->handled.end())
                continue;
            current->handled.push_back(dialog);
            ++current->seen.dialogs;
            current->seen.title = textOf(dialog);
            current->seen.fileTypes.clear();
            for (HWND child : descendants(dialog))
            {
                if (classOf(child) != L"ComboBox")
                    continue;
                const auto count = SendMessageW(child, CB_GETCOUNT, 0, 0);
                for (LRESULT i = 0; i < count; ++i)
                {
                    wchar_t item[256] = {};
                    if (SendMessageW(child, CB_GETLBTEXTLEN, i, 0) < 255)
                        SendMessageW(child, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item));
                    current->seen.fileTypes.push_back(item);
                }
            }
            current->act(dialog);
        }
    }

    static inline DialogDriver* current = nullptr;
    std::function<void(HWND)> act;
    UINT_PTR timer = 0;
    std::vector<HWND> handled;
};

FileDialogRequest sampleRequest(const std::string& startFolder)
{
    FileDialogRequest request;
    request.startFolder = startFolder;
    request.filterName = "WAV (*.wav)";
    request.filterPattern = "*.wav";
    request.title = "Load a sample into the layer";
    return request;
}

struct Answer
{
    FileDialog::Start started = FileDialog::Start::Failed;
    std::vector<std::string> paths; // every call of `done`
    bool object = false;
};

Answer show(const FileDialogRequest& request)
{
    Answer answer;
    auto dialog = FileDialog::show(
        nullptr, request, [&](const std::string& path) { answer.paths.push_back(path); },
        answer.started);
    answer.object = dialog != nullptr;
    return answer;
}

class WindowsDialog : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        folder = portable::makeTempFolder(u8"palvoro-dialog ü");
        ASSERT_FALSE(folder.empty());
    }
    void TearDown() override { fs::remove_all(folder); }

    std::string folderUtf8() const
    {
        const std::u8string text = folder.u8string();
        return std::string(text.begin(), text.end());
    }

    fs::path folder;
};

TEST_F(WindowsDialog, CancelledAnswersAnEmptyPathOnce)
{
    for (const std::string& start : {folderUtf8(), folderUtf8() + "\\missing", std::string()})
    {
        SCOPED_TRACE(start);
        DialogDriver driver([](HWND dialog) { PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0); });
        const Answer answer = show(sampleRequest(start));
        EXPECT_EQ(driver.seen.dialogs, 1);
        EXPECT_EQ(driver.seen.title, L"Load a sample into the layer");
        EXPECT_EQ(answer.started, FileDialog::Start::Started);
        EXPECT_FALSE(answer.object);
        EXPECT_EQ(answer.paths, std::vector<std::string>{""});
    }
}

TEST_F(WindowsDialog, OffersTheCallersFilterThenAllFiles)
{
    DialogDriver driver([](HWND dialog) { PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0); });
    show(sampleRequest(folderUtf8()));
    EXPECT_EQ(driver.seen.fileTypes,
              (std::vector<std::wstring>{L"WAV (*.wav)", L"All files (*.*)"}));
}

TEST_F(WindowsDialog, AFileNamedInTheStartFolderComesBackAsItsUtf8Path)
{
    const fs::path sample = folder / fs::path(u8"Bass drum 低音.wav");
    std::ofstream(sample) << "RIFF";
    HWND fileDialog = nullptr;
    DialogDriver driver(
        [&](HWND dialog)
        {
            if (fileDialog != nullptr)
            {
                // The dialog's complaint that no such file is there: both are cancelled.
                PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
                PostMessageW(fileDialog, WM_COMMAND, IDCANCEL, 0);
                return;
            }
            fileDialog = dialog;
            // The name alone: it is found in the folder the dialog opened at.
            for (HWND child : descendants(dialog))
                if (classOf(child) == L"Edit")
                {
                    SetWindowTextW(child, L"Bass drum \u4f4e\u97f3.wav");
                    break;
                }
            PostMessageW(dialog, WM_COMMAND, IDOK, 0);
        });
    const Answer answer = show(sampleRequest(folderUtf8()));
    const std::u8string expected = sample.u8string();
    EXPECT_EQ(answer.paths,
              std::vector<std::string>{std::string(expected.begin(), expected.end())});
}

// The page may still call while the modal dialog runs: a second dialog is refused, unanswered.
TEST_F(WindowsDialog, ASecondDialogWhileOneIsOpenIsRefused)
{
    Answer nested;
    bool first = true;
    DialogDriver driver(
        [&](HWND dialog)
        {
            if (std::exchange(first, false))
                nested = show(sampleRequest(folderUtf8()));
            PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
        });
    const Answer answer = show(sampleRequest(folderUtf8()));
    EXPECT_EQ(driver.seen.dialogs, 1);
    EXPECT_EQ(nested.started, FileDialog::Start::Failed);
    EXPECT_TRUE(nested.paths.empty());
    EXPECT_EQ(answer.paths, std::vector<std::string>{""});
}

} // namespace
