#include "platform/FileDialog.h"

namespace PalvoroNQ::platform
{

// No dialog on Windows yet (IFileOpenDialog to come): the editor answers it as a cancel.
std::unique_ptr<FileDialog> FileDialog::show(Steinberg::Linux::IRunLoop*, const FileDialogRequest&,
                                             Done, Start& started)
{
    started = Start::Failed;
    return nullptr;
}

FileDialog::~FileDialog() = default;

void FileDialog::onTimer() {}

} // namespace PalvoroNQ::platform
