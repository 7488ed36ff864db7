#include "render/AudioFile.h"

#include "render/RenderError.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>

namespace nqrender
{

Audio readAudio(const std::string& path, const std::string& what)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        badInput(what + " " + path + ": " + sf_strerror(nullptr));
    if (info.channels < 1 || info.channels > 2)
    {
        sf_close(file);
        badInput(what + " " + path + ": " + std::to_string(info.channels) +
                 " channels; only mono and stereo files can be rendered");
    }
    if (info.samplerate < 1)
    {
        sf_close(file);
        badInput(what + " " + path + ": no sample rate");
    }
    const auto channels = static_cast<std::size_t>(info.channels);
    std::vector<float> interleaved(static_cast<std::size_t>(std::max<sf_count_t>(info.frames, 0)) *
                                   channels);
    const sf_count_t read = sf_readf_float(file, interleaved.data(),
                                           static_cast<sf_count_t>(interleaved.size() / channels));
    const int error = sf_error(file);
    sf_close(file);
    if (error != SF_ERR_NO_ERROR || read != info.frames)
        badInput(what + " " + path + ": cannot read all of its samples");

    Audio audio;
    audio.rate = info.samplerate;
    audio.channels = info.channels;
    audio.data.assign(channels, std::vector<float>(static_cast<std::size_t>(read)));
    for (std::size_t f = 0; f < static_cast<std::size_t>(read); ++f)
        for (std::size_t c = 0; c < channels; ++c)
            audio.data[c][f] = interleaved[f * channels + c];
    return audio;
}

void writeAudio(const PendingFile& file, const Audio& audio)
{
    SF_INFO info{};
    info.samplerate = static_cast<int>(std::lround(audio.rate));
    info.channels = audio.channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    // Interleaved before the file is opened, so that nothing can throw while it is open.
    const auto channels = static_cast<std::size_t>(audio.channels);
    std::vector<float> interleaved(audio.frames() * channels);
    for (std::size_t f = 0; f < audio.frames(); ++f)
        for (std::size_t c = 0; c < channels; ++c)
            interleaved[f * channels + c] = audio.data[c][f];
    SNDFILE* out = sf_open(file.temporaryPath().c_str(), SFM_WRITE, &info);
    if (out == nullptr)
        failed("output " + file.target() + ": " + sf_strerror(nullptr));
    // The peak chunk holds the time of writing; without it a render is the same file each time.
    sf_command(out, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    const sf_count_t written =
        sf_writef_float(out, interleaved.data(), static_cast<sf_count_t>(audio.frames()));
    const int closed = sf_close(out);
    if (written != static_cast<sf_count_t>(audio.frames()) || closed != 0)
        failed("output " + file.target() + ": write failed");
}

} // namespace nqrender
