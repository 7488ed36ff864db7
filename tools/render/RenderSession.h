// The plug-in driven as a DAW drives it for a bounce: buses set to the file's channels,
// parameters set on the controller and sent to the processor, offline processing in blocks, the
// latency compensated by dropping the first samples and running on past the end.
#pragma once

#include "render/AudioFile.h"

#include "host/TestHost.h"

#include <cstdint>
#include <optional>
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
};

struct RenderResult
{
    Audio output; // as long as the input, at its rate and channel count
    std::vector<RenderedNote> notes;
    std::int64_t latency = 0; // samples, as reported once the settings were in place
    double processingSeconds = 0.0;
};

// Throws RenderError: bad input (2) when the plug-in refuses the file's rate or channels.
RenderResult render(nqhost::Plugin& plugin, const Audio& input,
                    const std::optional<Audio>& sidechain, const RenderSettings& settings);

} // namespace nqrender
