#pragma once

// A decoded sample prepared for one engine rate: resampled, its leading silence trimmed, its
// onset and peak measured. Immutable once built; shared by std::shared_ptr between the sample
// cache and the kits that play it, so any thread may read it.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct NqSampleData
{
    std::string sha256;         // 64 lower-case hexadecimal digits of the file's bytes
    std::uint64_t fileSize = 0; // bytes of the file
    double targetRate = 0.0;    // rate of the data
    double sourceRate = 0.0;    // the file's rate
    std::int32_t channels = 1;  // 1 or 2
    std::array<std::vector<float>, 2> channelData; // the second empty for one channel
    std::uint64_t frames = 0;                      // length of each channel after trimming
    double trimSeconds = 0.0;                      // trimmed lead-in, seconds
    double onset = 0.0;                            // estimated onset in samples of the trimmed data
    double peakDb = -200.0; // of the largest absolute sample; -200 for silence
};
