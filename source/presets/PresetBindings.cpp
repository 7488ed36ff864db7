/*
 * Lets the page list, load, save and delete presets. A call's JSON argument becomes a name,
 * `presetFileFor` checks it and turns it into a path, and the operation then touches the file or
 * hands the path to the controller. Refusals come back as false or an empty list.
 */
#include "presets/PresetBindings.h"

#include "plugin/PalvoroNQController.h"
#include "core/UserFolder.h"

#include <system_error>

namespace PalvoroNQ
{

namespace fs = std::filesystem;
using webbridge::json;

namespace
{

bool fileExists(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

// The page passes the name as the first argument; anything else is no name.
bool nameArgument(const json& params, std::string& name)
{
    if (!params.is_array() || params.empty() || !params[0].is_string())
        return false;
    name = params[0].get<std::string>();
    return true;
}

} // namespace

void PresetBindings::Bind(webbridge::Webview* webview)
{
    webview->BindFunction(
        "listPresetsByCategory",
        [this](webbridge::Webview*, webbridge::int32, const std::string&, const json&) -> const json
        {
            // "topLevel" tells the folder's own presets ("Custom", addressed by name alone)
            // from those of a sub-folder that is also called "Custom" ("Custom/name").
            json result = json::array();
            for (const PresetCategory& category : listPresets())
                result.push_back(json{{"category", category.category},
                                      {"presets", category.presets},
                                      {"topLevel", category.topLevel}});
            return result;
        });
    // A call without a name answers false and the operation never runs. The returned lambda copies
    // `operation`, a parameter that is gone once `byName` returns, and holds `this`, so this
    // object must outlive the page's calls.
    const auto byName = [this](bool (PresetBindings::*operation)(const std::string&))
    {
        return [this, operation](webbridge::Webview*, webbridge::int32, const std::string&,
                                 const json& params) -> const json
        {
            std::string name;
            return nameArgument(params, name) && (this->*operation)(name);
        };
    };
    webview->BindFunction("loadPresetByName", byName(&PresetBindings::loadPreset));
    webview->BindFunction("savePresetByName", byName(&PresetBindings::savePreset));
    webview->BindFunction("deletePresetByName", byName(&PresetBindings::deletePreset));
}

fs::path PresetBindings::ensurePresetsFolder()
{
    // Qualified, because the plain name would find this member, which takes no argument.
    return PalvoroNQ::ensurePresetsFolder(factoryChecked);
}

std::vector<PresetCategory> PresetBindings::listPresets()
{
    const fs::path folder = ensurePresetsFolder();
    // The path comes back even when the folder could not be made, hence the separate test.
    if (folder.empty() || !fileExists(folder))
        return {};
    return listPresetsIn(folder);
}

fs::path PresetBindings::presetFileFor(const std::string& name)
{
    // Checked first, so a refused name does not create the folder either. 'Kick/Sub' becomes
    // Kick/Sub.palvoronqpreset below the presets folder.
    if (!isValidPresetName(name))
        return {};
    const fs::path folder = ensurePresetsFolder();
    if (folder.empty())
        return {};
    return presetFilePath(folder, name);
}

bool PresetBindings::loadPreset(const std::string& name)
{
    const fs::path file = presetFileFor(name);
    if (file.empty())
        return false;
    if (!fileExists(file))
        return false;
    return controller.readPresetFile(pathToUtf8(file), name);
}

bool PresetBindings::savePreset(const std::string& name)
{
    const fs::path file = presetFileFor(name);
    if (file.empty())
        return false;
    std::error_code ignored; // a folder that cannot be made shows as a failed write
    // 'Kick/Sub' needs the folder Kick before its file can be written.
    fs::create_directories(file.parent_path(), ignored);
    return controller.writePresetFile(pathToUtf8(file), name);
}

bool PresetBindings::deletePreset(const std::string& name)
{
    const fs::path file = presetFileFor(name);
    if (file.empty())
        return false;
    std::error_code ec;
    // A folder that merely carries a preset's file name is no preset and stays.
    if (!fileExists(file) || fs::is_directory(file, ec))
        return false;
    // `remove` answers false without an error when the file has vanished since the check; that
    // counts as nothing deleted.
    if (!fs::remove(file, ec) || ec)
        return false;
    controller.clearPresetNameIfMatches(name);
    return true;
}

} // namespace PalvoroNQ
