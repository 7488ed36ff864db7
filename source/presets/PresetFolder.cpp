#include "presets/PresetFolder.h"

#include "core/UserFolder.h"
#include "model/KitState.h"
#include "platform/FileNames.h"
#include "presets/FactoryPresets.h"
#include "presets/PresetFormat.h"

#include <algorithm>
#include <string_view>
#include <system_error>

namespace PalvoroNQ
{

namespace fs = std::filesystem;

namespace
{

bool isPresetFile(const fs::directory_entry& entry)
{
    std::error_code ec;
    // The extension is compared with its case, so a file ending in capitals is not listed. A
    // symbolic link to a regular file counts as one.
    return entry.is_regular_file(ec) && !ec && entry.path().extension() == kPresetExtension;
}

// The stem of a preset file as UTF-8, or nothing when the name is not valid UTF-8.
bool presetStem(const fs::path& file, std::string& out)
{
    out = pathToUtf8(file.stem());
    return validUtf8(out) == out;
}

// The preset files directly in `folder`, by stem; the walk ends at the first error. Only stems
// that make a valid name below `category` (empty: the folder's own files) are listed: the page
// could neither load nor delete the others.
std::vector<std::string> presetStemsIn(const fs::path& folder, const std::string& category)
{
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec))
    {
        std::string stem;
        if (isPresetFile(*it) && presetStem(it->path(), stem) &&
            isValidPresetName(category.empty() ? stem : category + "/" + stem))
            names.push_back(std::move(stem));
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

std::string presetsFolderText()
{
    const fs::path documents = documentsFolderPath();
    return documents.empty() ? std::string() : pathToUtf8(documents / "presets");
}

bool isValidPresetName(const std::string& name)
{
    if (name.empty() || name.front() == '/' || name.back() == '/' ||
        name.find("//") != std::string::npos || name.find('\\') != std::string::npos)
        return false;
    for (const char c : name)
    {
        const auto byte = static_cast<unsigned char>(c);
        // The file system would cut a name at a NUL: 'Kick\0' would name the folder "Kick".
        if (byte < 0x20 || byte == 0x7F)
            return false;
    }
    std::string_view rest = name;
    while (true)
    {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part.find_first_not_of(". ") == std::string_view::npos)
            return false;
        // A folder, or the file the name ends in, as the system reads it: on Windows not a
        // drive, a stream, a device or a name the system would cut.
        if (!platform::isPlainFileName(slash == std::string_view::npos
                                           ? std::string(part) + kPresetExtension
                                           : std::string(part)))
            return false;
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    const fs::path path = utf8ToPath(name);
    if (path.has_root_name() || path.has_root_directory())
        return false;
    for (const fs::path& element : path)
        if (element == "." || element == "..")
            return false;
    return true;
}

fs::path presetFilePath(const fs::path& folder, const std::string& name)
{
    // The extension is appended to the text because a dot may belong to the name: 'Kick 1.5' keeps
    // its ".5", and stem() later strips just the preset extension.
    return folder / utf8ToPath(name + kPresetExtension);
}

fs::path ensurePresetsFolder(bool& factoryChecked)
{
    const std::string text = presetsFolderText();
    if (text.empty())
        return {};
    const fs::path folder = utf8ToPath(text);
    std::error_code statusError;
    // Has to be read before create_directories, after which the folder exists either way.
    const bool existed = fs::exists(folder, statusError) && !statusError;
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The flag is set only when the folder is usable, so a failed creation is tried again on the
    // next call. A folder deleted while the program runs makes `existed` false and brings the
    // factory presets back despite the flag.
    if (!ec && (!existed || !factoryChecked))
    {
        factoryChecked = true;
        ensureFactoryPresets(folder, !existed);
    }
    return folder;
}

std::vector<PresetCategory> listPresetsIn(const fs::path& folder)
{
    std::vector<PresetCategory> categories;
    std::vector<std::string> custom = presetStemsIn(folder, {});
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec))
    {
        std::error_code typeError;
        if (!it->is_directory(typeError) || typeError)
            continue;
        std::string name = pathToUtf8(it->path().filename());
        if (validUtf8(name) != name)
            continue;
        std::vector<std::string> presets = presetStemsIn(it->path(), name);
        if (!presets.empty())
            categories.push_back({std::move(name), std::move(presets)});
    }
    std::sort(categories.begin(), categories.end(),
              [](const PresetCategory& a, const PresetCategory& b)
              { return a.category < b.category; });
    if (!custom.empty())
        categories.insert(categories.begin(), PresetCategory{"Custom", std::move(custom), true});
    return categories;
}

std::vector<std::string> presetNames(const std::vector<PresetCategory>& categories)
{
    std::vector<std::string> names;
    for (const PresetCategory& category : categories)
        for (const std::string& preset : category.presets)
            names.push_back(category.topLevel ? preset : category.category + "/" + preset);
    return names;
}

} // namespace PalvoroNQ
