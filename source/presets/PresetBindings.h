#pragma once

// The preset page functions: "listPresetsByCategory", "loadPresetByName", "savePresetByName" and
// "deletePresetByName", and the folder operations behind them. Every operation runs on the
// user-interface thread and first makes sure the presets folder exists (and, once per object or
// whenever the folder had to be made, that the factory presets are installed).

#include "presets/PresetFolder.h"

#include "webbridge/Webview.h"

#include <filesystem>
#include <string>
#include <vector>

namespace PalvoroNQ
{

class PalvoroNQController;

class PresetBindings : public webbridge::Bindings
{
  public:
    explicit PresetBindings(PalvoroNQController& controller) : controller(controller) {}

    void Bind(webbridge::Webview* webview) override;

    static std::string presetsFolder() { return presetsFolderText(); }
    static bool isValidPresetName(const std::string& name)
    {
        return PalvoroNQ::isValidPresetName(name);
    }
    // The folder's path, empty without a user folder.
    std::filesystem::path ensurePresetsFolder();
    std::vector<PresetCategory> listPresets();
    // The result of reading the preset file; false for an invalid name or a missing file.
    bool loadPreset(const std::string& name);
    // Replaces a preset of that name without asking.
    bool savePreset(const std::string& name);
    // True only when a file was removed; an emptied category folder stays.
    bool deletePreset(const std::string& name);

    // Whether this object has run the factory-preset check.
    bool factoryChecked = false;

  private:
    // The file a preset of that name has in the presets folder (made if missing); empty for an
    // invalid name or without a user folder.
    std::filesystem::path presetFileFor(const std::string& name);

    PalvoroNQController& controller;
};

} // namespace PalvoroNQ
