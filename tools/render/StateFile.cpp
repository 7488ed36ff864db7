/*
 * Moves the plug-in's state between memory and the VST3 preset format, using the SDK's PresetFile
 * over a memory stream. Saving stamps the processor's class id into the data, and loading compares
 * that id before it hands any state to the plug-in.
 */
#include "render/StateFile.h"

#include "render/RenderError.h"

#include "plugin/PluginIds.h"

#include "public.sdk/source/vst/vstpresetfile.h"

#include <fstream>
#include <iterator>
#include <vector>

namespace nqrender
{

using namespace Steinberg;
using namespace Steinberg::Vst;

void loadStateFile(nqhost::Plugin& plugin, const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        badInput("--load-state: cannot read " + path);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad())
        badInput("--load-state: cannot read " + path);
    auto stream = nqhost::MemoryStream::create(std::move(bytes));
    PresetFile file(stream.get());
    if (!file.readChunkList())
        badInput("--load-state " + path + ": not a VST3 preset file");
    if (file.getClassID() != PalvoroNQ::ProcessorClassId)
        badInput("--load-state " + path + ": the state of another plug-in");
    // The component state is required and goes to the processor first, then to the controller. A
    // refusal by the controller therefore comes after the processor has already changed.
    if (!file.contains(kComponentState) || !file.restoreComponentState(plugin.component()) ||
        !file.restoreComponentState(plugin.controller()))
        badInput("--load-state " + path + ": the plug-in cannot read its state");
    // A file without a controller state is accepted; only one that is present and refused is an
    // error.
    if (file.contains(kControllerState) && !file.restoreControllerState(plugin.controller()))
        badInput("--load-state " + path + ": the plug-in cannot read its controller state");
}

// Returns the bytes instead of writing them, so the caller can commit this file together with the
// render's other outputs.
std::string stateFileBytes(nqhost::Plugin& plugin)
{
    auto stream = nqhost::MemoryStream::create();
    if (!PresetFile::savePreset(stream.get(), PalvoroNQ::ProcessorClassId, plugin.component(),
                                plugin.controller()))
        failed("the plug-in's state could not be saved");
    const auto& bytes = stream->bytes();
    return std::string(bytes.begin(), bytes.end());
}

} // namespace nqrender
