// --preset and --list-presets: the bundle's own preset code, reached through the controller's
// development interface.
#pragma once

#include "host/TestHost.h"

#include <string>
#include <utility>
#include <vector>

namespace nqrender
{

// The preset names, one per line as --preset takes them, in listing order. Listing installs the
// factory presets, as the editor's first listing does. Throws RenderError.
std::string presetListing(nqhost::Plugin& plugin);

// Applies the preset `argument` names: a path ending in ".palvoronqpreset" is a file (its stem
// the preset's name); else a listed name, or a last part that fits exactly one listed name.
// Returns the values it set as the controller reported them to the host, in order; its layer
// slots went to the processor as a SetKit message. Throws RenderError (status 2) for an unknown
// or ambiguous name, a missing file and a preset that applies nothing.
std::vector<std::pair<Steinberg::Vst::ParamID, double>> applyPreset(nqhost::Plugin& plugin,
                                                                    const std::string& argument);

} // namespace nqrender
