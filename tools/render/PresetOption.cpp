/*
 * Lists and applies presets by asking the controller and reading its answers back as text from
 * memory streams. What a preset did is found by comparison: its parameter values are the edits
 * queued in the component handler, its layer slots a difference in the kit state text. The order
 * therefore matters: note the kit state, empty the queue, load, then take the queue again.
 * Failures throw RenderError, with status 2 where the argument is at fault and 1 where the plug-in
 * does not answer.
 */
#include "render/PresetOption.h"

#include "render/RenderError.h"

#include "plugin/NqDevTools.h"

#include <array>
#include <filesystem>
#include <system_error>

namespace nqrender
{

using namespace Steinberg;
using PalvoroNQ::INqDevTools;

namespace
{

constexpr const char* kPresetExtension = ".palvoronqpreset";

IPtr<INqDevTools> devTools(nqhost::Plugin& plugin)
{
    IPtr<INqDevTools> tools = plugin.queryController<INqDevTools>();
    if (!tools)
        failed("the plug-in offers no preset access (not a PalvoroWJ build?)");
    return tools;
}

std::string kitStateText(INqDevTools& tools)
{
    auto stream = nqhost::MemoryStream::create();
    if (tools.getKitState(stream.get()) != kResultOk)
        failed("the plug-in could not tell its layer slots");
    return std::string(stream->bytes().begin(), stream->bytes().end());
}

std::vector<std::string> presetNames(INqDevTools& tools)
{
    auto stream = nqhost::MemoryStream::create();
    if (tools.listPresets(stream.get()) != kResultOk)
        failed("the plug-in could not list its presets");
    const std::vector<std::uint8_t>& bytes = stream->bytes();
    std::vector<std::string> names;
    std::string line;
    for (const std::uint8_t byte : bytes)
    {
        // A name is entered only at its newline: "A\nB\n" gives A and B. The clear gives the
        // moved-from string a known empty state before the next name.
        if (byte == '\n')
            names.push_back(std::move(line)), line.clear();
        else
            line += static_cast<char>(byte);
    }
    return names;
}

bool endsWith(const std::string& text, const std::string& end)
{
    // The size test comes first because the subtraction is unsigned and would wrap for a text
    // shorter than the ending.
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string lastPart(const std::string& name)
{
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

} // namespace

std::string presetListing(nqhost::Plugin& plugin)
{
    std::string text;
    // The names are copies of their own, so the loop does not depend on the temporary interface
    // pointer.
    for (const std::string& name : presetNames(*devTools(plugin)))
        text += name + "\n";
    return text;
}

PalvoroNQ::KitState controllerSlots(nqhost::Plugin& plugin)
{
    PalvoroNQ::KitState kit;
    if (!PalvoroNQ::parseKitState(kitStateText(*devTools(plugin)), kit))
        failed("the plug-in's layer slots do not read back");
    return kit;
}

AppliedPreset applyPreset(nqhost::Plugin& plugin, const std::string& argument)
{
    const IPtr<INqDevTools> tools = devTools(plugin);
    const std::string slotsBefore = kitStateText(*tools);
    nqhost::ComponentHandler& handler = plugin.handler();
    // What the preset sets is taken from the handler below, not left for the first block.
    std::array<std::pair<Vst::ParamID, double>, nqhost::ComponentHandler::kMaxPending> edits{};
    // Drops edits queued before the load, which would otherwise be reported as the preset's.
    handler.takePendingEdits(edits);

    tresult result = kResultFalse;
    if (endsWith(argument, kPresetExtension))
    {
        std::error_code ec;
        // With an error code the test answers false instead of throwing, so a path that cannot be
        // examined also ends as bad input.
        if (!std::filesystem::is_regular_file(argument, ec))
            badInput("--preset: no preset file " + argument);
        const std::string name = std::filesystem::path(argument).stem().string();
        result = tools->loadPresetFile(argument.c_str(), name.c_str());
    }
    else
    {
        const std::vector<std::string> names = presetNames(*tools);
        std::string chosen;
        std::vector<std::string> fits;
        for (const std::string& name : names)
        {
            // A full name wins over last parts: with "Kick" and "Drums/Kick" listed, "Kick" takes
            // the first and is not ambiguous.
            if (name == argument)
                chosen = name;
            else if (lastPart(name) == argument)
                fits.push_back(name);
        }
        if (chosen.empty())
        {
            if (fits.empty())
                badInput("--preset: unknown preset '" + argument + "' (--list-presets lists them)");
            if (fits.size() > 1)
            {
                std::string all;
                for (const std::string& fit : fits)
                    all += (all.empty() ? "" : ", ") + fit;
                badInput("--preset: '" + argument + "' fits " + std::to_string(fits.size()) +
                         " presets: " + all);
            }
            chosen = fits.front();
        }
        result = tools->loadPreset(chosen.c_str());
    }
    if (result != kResultOk)
        badInput("--preset: " + argument + " applies nothing");

    AppliedPreset applied;
    // Only the first n pairs belong to this load; the array is reused from the earlier call.
    const int n = handler.takePendingEdits(edits);
    applied.values.assign(edits.begin(), edits.begin() + n);
    // A preset that leaves the slots' text as it was leaves `kit` empty.
    if (kitStateText(*tools) != slotsBefore)
        applied.kit = controllerSlots(plugin);
    return applied;
}

} // namespace nqrender
