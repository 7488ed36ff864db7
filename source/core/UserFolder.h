#pragma once

// The user folder, where everything the plug-in keeps outside the host's project lives (kits,
// samples, presets, small settings files), the folder of the product's earlier name, the path
// functions every subsystem turns its stored UTF-8 path texts into paths and back with, and the
// one-time copy of the earlier folder's settings and presets.
//
// Without a profile folder there is no user folder: the folder texts are empty and nothing is
// created, copied or resolved against the working directory.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace PalvoroNQ
{
namespace platform
{
class RegularFileReader;
}

// Written in the user folder once the copy has completed; only its existence matters.
inline constexpr const char* kLegacyCopyMarkerName = ".migrated-from-palvoronq";

// Folder and file texts (UTF-8, '/' separators), read from the profile on every call; empty
// without a profile folder.
std::string documentsFolder();       // <profile>/Documents/PalvoroWJ
std::string legacyDocumentsFolder(); // <profile>/Documents/PalvoroNQ
std::string updateCachePath();       // <user folder>/update-cache.txt
std::string updateSettingsPath();    // <user folder>/update-settings.txt

// utf8ToPath(documentsFolder()): empty without a profile folder.
std::filesystem::path documentsFolderPath();

// Never throws: on Windows, bytes that are no UTF-8 stand for U+FFFD.
std::filesystem::path utf8ToPath(std::string_view text);
// With the platform's separators.
std::string pathToUtf8(const std::filesystem::path& path);
// With every separator written as '/'.
std::string pathToGenericUtf8(const std::filesystem::path& path);

// A stored path text to the path it names: relative texts lie below the user folder, absolute
// ones are taken as they stand. A relative text gives an empty path when there is no user
// folder.
std::filesystem::path resolveUserPath(std::string_view stored);

// The text to store for `path`: relative with '/' separators when it lies inside the user
// folder (for example "kits/My Kit/kit.json"), else the absolute path with '/' separators.
std::string relativeToDocuments(const std::filesystem::path& path);

// Reads the whole file into `out` when it is at most maxBytes long. False for anything but a
// regular file (a folder, a named pipe, a device: refused without blocking), a file that does
// not open, is too large, or yields fewer bytes than its size (it shrank while being read);
// `out` is then unchanged.
bool readWholeFile(const std::filesystem::path& path, std::vector<std::uint8_t>& out,
                   std::uint64_t maxBytes);
// The same on a file already open, from its position to the size it had when it was opened.
bool readWholeFile(platform::RegularFileReader& file, std::vector<std::uint8_t>& out,
                   std::uint64_t maxBytes);

// Copies "ui-size.txt", "update-settings.txt" and the "presets" tree from the earlier folder
// into the user folder, never overwriting anything, then writes the marker so that it does not
// run again. Nothing happens without a user folder or once the marker exists. A failure to
// create the user folder or to walk the presets tree leaves the marker unwritten, so that the
// next start tries again; a single file that fails is reported and not tried again.
// Messages go to the standard error stream.
void copyLegacyFolderOnce(const std::string& legacyFolder, const std::string& userFolder);

} // namespace PalvoroNQ
