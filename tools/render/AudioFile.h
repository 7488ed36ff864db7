// Audio files through libsndfile: anything it reads (WAV, FLAC, AIFF) in, 32-bit float WAV out.
#pragma once

#include "render/PendingFile.h"

#include <cstddef>
#include <string>
#include <vector>

namespace nqrender
{

struct Audio
{
    double rate = 48000.0;
    int channels = 1;
    std::vector<std::vector<float>> data; // one vector a channel, all of the same length
    std::size_t frames() const { return data.empty() ? 0 : data[0].size(); }
};

// A mono or stereo file; anything else is bad input. `what` names the file in messages.
Audio readAudio(const std::string& path, const std::string& what);

// A float WAV file at the audio's rate and channel count.
void writeAudio(const PendingFile& file, const Audio& audio);

} // namespace nqrender
