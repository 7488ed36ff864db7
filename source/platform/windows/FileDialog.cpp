#include "platform/FileDialog.h"

#include "platform/windows/Wide.h"
#include "platform/windows/Window.h"

#include <windows.h>

#include <shobjidl.h>

#include <filesystem>
#include <memory>
#include <system_error>

namespace PalvoroNQ::platform
{

namespace
{

struct ComRelease
{
    void operator()(IUnknown* object) const { object->Release(); }
};
template <typename T> using ComObject = std::unique_ptr<T, ComRelease>;

// COM for this thread as a single-threaded apartment, for one dialog; uninitialised only when
// this initialisation succeeded (it also succeeds when COM already was, the same way).
class ApartmentForDialog
{
  public:
    ApartmentForDialog()
        : initialised(
              SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)))
    {
    }
    ~ApartmentForDialog()
    {
        if (initialised)
            CoUninitialize();
    }
    ApartmentForDialog(const ApartmentForDialog&) = delete;
    ApartmentForDialog& operator=(const ApartmentForDialog&) = delete;

  private:
    bool initialised;
};

// The start folder as a shell item, when it names an existing directory (a link is followed).
ComObject<IShellItem> folderItem(const std::string& folder)
{
    std::filesystem::path path(windows::widen(folder));
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_directory(path, ec))
        return nullptr;
    path.make_preferred();
    IShellItem* item = nullptr;
    if (FAILED(SHCreateItemFromParsingName(path.c_str(), nullptr, IID_PPV_ARGS(&item))))
        return nullptr;
    return ComObject<IShellItem>(item);
}

// The system's modal open-file dialog; the chosen file's path, or empty for a cancel or any
// failure. Every COM object is released before it returns.
std::string chooseFile(const FileDialogRequest& request)
{
    ApartmentForDialog apartment;
    IFileOpenDialog* created = nullptr;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(&created))))
        return {};
    const ComObject<IFileOpenDialog> dialog(created);

    const std::wstring filterName = windows::widen(request.filterName);
    const std::wstring filterPattern = windows::widen(request.filterPattern);
    const COMDLG_FILTERSPEC filters[] = {{filterName.c_str(), filterPattern.c_str()},
                                         {L"All files (*.*)", L"*.*"}};
    dialog->SetFileTypes(2, filters);
    dialog->SetTitle(windows::widen(request.title).c_str());
    FILEOPENDIALOGOPTIONS options = 0;
    if (SUCCEEDED(dialog->GetOptions(&options)))
        dialog->SetOptions(options | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_FILEMUSTEXIST);
    if (const ComObject<IShellItem> folder = folderItem(request.startFolder))
        dialog->SetFolder(folder.get());

    HWND owner = windows::windowHandle(request.owner);
    if (owner != nullptr && !IsWindow(owner))
        owner = nullptr;
    // Modal: the host's messages go on being dispatched while the user chooses.
    if (FAILED(dialog->Show(owner)))
        return {};
    IShellItem* chosen = nullptr;
    if (FAILED(dialog->GetResult(&chosen)))
        return {};
    const ComObject<IShellItem> item(chosen);
    PWSTR path = nullptr;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) || path == nullptr)
        return {};
    std::string result = windows::narrow(path);
    CoTaskMemFree(path);
    return result;
}

// A dialog of this thread is open: a second one asked for from inside its modal loop (the page
// may still call) is answered as cancelled.
thread_local bool dialogOpen = false;

} // namespace

std::unique_ptr<FileDialog> FileDialog::show(Steinberg::Linux::IRunLoop*,
                                             const FileDialogRequest& request, Done done,
                                             Start& started)
{
    started = Start::Failed;
    if (dialogOpen)
        return nullptr;
    dialogOpen = true;
    std::string path;
    try
    {
        path = chooseFile(request);
    }
    catch (...)
    {
        path.clear();
    }
    dialogOpen = false;
    started = Start::Started;
    if (done)
        done(path);
    return nullptr;
}

FileDialog::~FileDialog() = default;

void FileDialog::onTimer() {}

} // namespace PalvoroNQ::platform
