#pragma once

// The presets folder below the user folder: files directly in it form the category "Custom",
// each sub-folder is a category of its own. A preset name is a path below the folder with '/'
// separators, the last part the file name without its extension ('Kick/Sub + Click').

#include <filesystem>
#include <string>
#include <vector>

namespace PalvoroNQ
{

class PalvoroNQController;

struct PresetCategory
{
    std::string category;
    std::vector<std::string> presets;
    // The folder's own files, listed as "Custom"; a sub-folder of that name is not.
    bool topLevel = false;

    bool operator==(const PresetCategory&) const = default;
};

// <user folder>/presets as a UTF-8 text; empty without a user folder.
std::string presetsFolderText();

// A name the folder operations accept: not empty, no '\', no control byte (below 0x20 or 0x7F),
// no '/' at either end or twice in a row, every part holding something besides '.' and blanks,
// and nothing that would take the joined path out of the presets folder.
bool isValidPresetName(const std::string& name);

// The file of a valid name in `folder`.
std::filesystem::path presetFilePath(const std::filesystem::path& folder, const std::string& name);

// Creates the presets folder when it is missing and, once per `factoryChecked` flag (or whenever
// the folder had to be created), installs the factory presets. Returns the folder's path, also
// when creating it failed; empty without a user folder.
std::filesystem::path ensurePresetsFolder(bool& factoryChecked);

// The categories: "Custom" first (only when a preset lies directly in the folder), then every
// sub-folder holding at least one preset; names and categories in ascending byte order. Names
// that are not valid UTF-8 are left out, since the page could not be sent them, and so are those
// whose address `isValidPresetName` refuses (" ", "a\b", a name with a line feed), since the
// page could neither load nor delete them.
std::vector<PresetCategory> listPresetsIn(const std::filesystem::path& folder);

// The names as the page and the render tool address them, in listing order: "Custom" presets by
// their name alone, the others as category, '/', name.
std::vector<std::string> presetNames(const std::vector<PresetCategory>& categories);

} // namespace PalvoroNQ
