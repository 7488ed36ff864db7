// --preset and --list-presets: the bundle's own preset code, reached through the controller's
// development interface.
#pragma once

#include "host/TestHost.h"
#include "model/KitState.h"

#include <optional>

#include <string>
#include <utility>
#include <vector>

namespace nqrender
{

// The preset names, one per line as --preset takes them, in listing order. Listing installs the
// factory presets, as the editor's first listing does. Throws RenderError.
std::string presetListing(nqhost::Plugin& plugin);

struct AppliedPreset
{
    // The values it set as the controller reported them to the host, in order.
    std::vector<std::pair<Steinberg::Vst::ParamID, double>> values;
    // The controller's four slots when the preset's kit lines changed them, so that the render
    // sends them (with any kit options on top) and waits for the kit.
    std::optional<PalvoroNQ::KitState> kit;
};

// The controller's four layer slots as it holds them now (after a restored state, say).
PalvoroNQ::KitState controllerSlots(nqhost::Plugin& plugin);

// Applies the preset `argument` names: a path ending in ".palvoronqpreset" is a file (its stem
// the preset's name); else a listed name, or a last part that fits exactly one listed name.
// Throws RenderError (status 2) for an unknown or ambiguous name, a missing file and a preset
// that applies nothing.
AppliedPreset applyPreset(nqhost::Plugin& plugin, const std::string& argument);

} // namespace nqrender
