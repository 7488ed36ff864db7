// The plug-in driven as a DAW drives it for a bounce: buses set to the file's channels,
// parameters set on the controller and sent to the processor, the kit handed over and waited
// for, offline processing in blocks streamed from the input to the output, the latency
// compensated by dropping the first samples and running on past the end.
#pragma once

#include "render/AudioFile.h"

#include "host/TestHost.h"
#include "model/KitState.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nqrender
{

struct RenderedNote
{
    std::int64_t sample; // in input samples, the plug-in's latency removed
    bool on;
    int channel;
    int pitch;
    double velocity; // 0..1
};

struct RenderSettings
{
    std::vector<std::pair<Steinberg::Vst::ParamID, double>> values; // normalised
    int block = 512;
    bool compensate = true;
    // The four layer slots sent to the processor as the controller sends them; the render
    // starts once the plug-in's kit loader has built them.
    std::optional<PalvoroNQ::KitState> kit;
    double kitTimeoutSeconds = 60.0;
};

struct RenderResult
{
    std::int64_t frames = 0; // written: as long as the input
    std::vector<RenderedNote> notes;
    std::int64_t latency = 0;       // samples, as reported once the settings were in place
    double processingSeconds = 0.0; // inside the plug-in's process calls
};

// Reads the input (and sidechain) block by block and writes the output block by block, so that
// memory does not grow with the file's length; output may be null (nothing written).
// Throws RenderError: bad input (2) when the plug-in refuses the file's rate or channels, when
// a kit slot has a sample that does not load (one line naming the layer and the file), or when
// the kit is not ready within the time-out.
RenderResult render(nqhost::Plugin& plugin, AudioSource& input, AudioSource* sidechain,
                    const RenderSettings& settings, AudioSink* output);

} // namespace nqrender
