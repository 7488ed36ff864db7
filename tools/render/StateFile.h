// --save-state FILE and --load-state FILE: both state blobs of the plug-in in a VST3 preset file
// (.vstpreset: class id, component state, controller state), read and written with the SDK's
// PresetFile. Loading restores as a host does: processor setState, controller setComponentState
// with the same blob, then the controller's setState.
#pragma once

#include "host/TestHost.h"

#include <string>

namespace nqrender
{

// Throws RenderError (status 2) for a file that cannot be read, that is not a preset of this
// plug-in's class, or whose states the plug-in refuses.
void loadStateFile(nqhost::Plugin& plugin, const std::string& path);

// The file's bytes.
std::string stateFileBytes(nqhost::Plugin& plugin);

} // namespace nqrender
