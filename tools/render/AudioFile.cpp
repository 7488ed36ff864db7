/*
 * Moves audio between sound files, which hold interleaved frames, and the renderer's separate
 * channel buffers. readAudio and writeAudio handle a whole file at once, while FileSource and
 * AudioSink do the same in blocks of the caller's size, with a buffer of kIoFrames frames between
 * the blocks and the file. MemorySource serves an Audio through the same read call as FileSource.
 * Output goes to a PendingFile's temporary path, and messages name its target. Unusable input ends
 * in badInput and failed output in failed; the code after both relies on them not returning.
 */
#include "render/AudioFile.h"

#include "render/RenderError.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>

namespace nqrender
{

namespace
{
// Frames per file read or write: 256 KiB a channel.
constexpr std::int64_t kIoFrames = 65536;
} // namespace

Audio readAudio(const std::string& path, const std::string& what)
{
    // libsndfile wants the format field to be zero when it opens a file for reading, hence the
    // braces.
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
    // A negative frame count would become a huge size, so it counts as 0 here; the comparison with
    // info.frames further down then refuses the file.
    std::vector<float> interleaved(static_cast<std::size_t>(std::max<sf_count_t>(info.frames, 0)) *
                                   channels);
    const sf_count_t read = sf_readf_float(file, interleaved.data(),
                                           static_cast<sf_count_t>(interleaved.size() / channels));
    // Asked before sf_close, after which the handle can no longer be used.
    const int error = sf_error(file);
    sf_close(file);
    if (error != SF_ERR_NO_ERROR || read != info.frames)
        badInput(what + " " + path + ": cannot read all of its samples");

    Audio audio;
    audio.rate = info.samplerate;
    audio.channels = info.channels;
    audio.data.assign(channels, std::vector<float>(static_cast<std::size_t>(read)));
    // Frame f of channel c lies at f * channels + c: in a stereo file, frame 3 of the right
    // channel is sample 7.
    for (std::size_t f = 0; f < static_cast<std::size_t>(read); ++f)
        for (std::size_t c = 0; c < channels; ++c)
            audio.data[c][f] = interleaved[f * channels + c];
    return audio;
}

// Each channel in audio.data must hold frames() samples, a length taken from the first channel
// alone.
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
    // Closed before either result is checked, so the handle is released on failure too. Closing
    // can itself fail, as it finishes the file.
    const int closed = sf_close(out);
    if (written != static_cast<sf_count_t>(audio.frames()) || closed != 0)
        failed("output " + file.target() + ": write failed");
}

// file_ is set after the checks. A constructor that throws gets no destructor call, so refuse
// closes the handle itself, and does it before badInput throws.
FileSource::FileSource(const std::string& path, const std::string& what) : label_(what + " " + path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        badInput(label_ + ": " + sf_strerror(nullptr));
    const auto refuse = [&](const std::string& reason)
    {
        sf_close(file);
        badInput(label_ + ": " + reason);
    };
    if (info.channels < 1 || info.channels > 2)
        refuse(std::to_string(info.channels) +
               " channels; only mono and stereo files can be rendered");
    if (info.samplerate < 1)
        refuse("no sample rate");
    file_ = file;
    rate_ = info.samplerate;
    channels_ = info.channels;
    frames_ = std::max<sf_count_t>(info.frames, 0);
}

FileSource::~FileSource()
{
    if (file_ != nullptr)
        sf_close(static_cast<SNDFILE*>(file_));
}

// Serves n frames from the buffer and refills it whenever it runs empty, so a block may span two
// pieces of the file.
void FileSource::read(float* const* dest, int n)
{
    const auto channels = static_cast<std::size_t>(channels_);
    for (int i = 0; i < n;)
    {
        // Also true on the first call, when both are 0.
        if (bufferedNext_ == bufferedFrames_)
        {
            // position_ counts frames taken from the file, not frames handed out. A file of 100000
            // frames is read as 65536 and then 34464; after that wanted is 0 and the rest of the
            // block is silence.
            const std::int64_t wanted = std::min<std::int64_t>(frames_ - position_, kIoFrames);
            bufferedFrames_ = 0;
            bufferedNext_ = 0;
            if (wanted <= 0)
            {
                // Past the end of the file: silence.
                for (std::size_t c = 0; c < channels; ++c)
                    std::fill(dest[c] + i, dest[c] + n, 0.0f);
                return;
            }
            interleaved_.resize(static_cast<std::size_t>(kIoFrames) * channels);
            SNDFILE* file = static_cast<SNDFILE*>(file_);
            const sf_count_t got = sf_readf_float(file, interleaved_.data(), wanted);
            // wanted never goes beyond the header's frame count, so a short read means that the
            // file ends early or is damaged.
            if (got != wanted || sf_error(file) != SF_ERR_NO_ERROR)
                badInput(label_ + ": cannot read all of its samples");
            bufferedFrames_ = static_cast<std::size_t>(got);
            position_ += got;
        }
        const std::size_t take =
            std::min<std::size_t>(bufferedFrames_ - bufferedNext_, static_cast<std::size_t>(n - i));
        const float* from = interleaved_.data() + bufferedNext_ * channels;
        for (std::size_t c = 0; c < channels; ++c)
            for (std::size_t k = 0; k < take; ++k)
                dest[c][static_cast<std::size_t>(i) + k] = from[k * channels + c];
        bufferedNext_ += take;
        i += static_cast<int>(take);
    }
}

// position_ runs on past the end, where each further frame is silence. The Audio is held by
// reference and must outlive this source.
void MemorySource::read(float* const* dest, int n)
{
    const std::int64_t size = frames();
    for (int c = 0; c < audio_.channels; ++c)
    {
        const std::vector<float>& src = audio_.data[static_cast<std::size_t>(c)];
        for (int i = 0; i < n; ++i)
        {
            const std::int64_t at = position_ + i;
            dest[c][i] = at < size ? src[static_cast<std::size_t>(at)] : 0.0f;
        }
    }
    position_ += n;
}

// The header takes a whole number of hertz, so the rate is rounded.
AudioSink::AudioSink(const PendingFile& file, double rate, int channels)
    : target_(file.target()), channels_(channels)
{
    SF_INFO info{};
    info.samplerate = static_cast<int>(std::lround(rate));
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* out = sf_open(file.temporaryPath().c_str(), SFM_WRITE, &info);
    if (out == nullptr)
        failed("output " + target_ + ": " + sf_strerror(nullptr));
    // The peak chunk holds the time of writing; without it a render is the same file each time.
    sf_command(out, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    file_ = out;
}

// Reached with an open file when close was not called or its flush threw. Frames still in the
// buffer are dropped, and no error is reported.
AudioSink::~AudioSink()
{
    if (file_ != nullptr)
        sf_close(static_cast<SNDFILE*>(file_));
}

// Gathers blocks until kIoFrames frames are waiting: with blocks of 512, the 128th causes the
// write.
void AudioSink::write(const float* const* src, int n)
{
    const auto channels = static_cast<std::size_t>(channels_);
    interleaved_.resize(static_cast<std::size_t>(kIoFrames) * channels);
    for (int i = 0; i < n;)
    {
        // At least 1, because a full buffer is flushed at once; so the loop always moves on.
        const std::size_t take = std::min<std::size_t>(
            static_cast<std::size_t>(kIoFrames) - pendingFrames_, static_cast<std::size_t>(n - i));
        float* to = interleaved_.data() + pendingFrames_ * channels;
        for (std::size_t k = 0; k < take; ++k)
            for (std::size_t c = 0; c < channels; ++c)
                to[k * channels + c] = src[c][static_cast<std::size_t>(i) + k];
        pendingFrames_ += take;
        i += static_cast<int>(take);
        if (pendingFrames_ == static_cast<std::size_t>(kIoFrames))
            flush();
    }
}

void AudioSink::flush()
{
    const auto frames = static_cast<sf_count_t>(pendingFrames_);
    // Cleared before the write, so frames whose write failed are not sent again by a later flush.
    pendingFrames_ = 0;
    if (frames > 0 &&
        sf_writef_float(static_cast<SNDFILE*>(file_), interleaved_.data(), frames) != frames)
        failed("output " + target_ + ": write failed");
}

// Call it once, after the last write; it sends the frames still waiting.
void AudioSink::close()
{
    flush();
    SNDFILE* out = static_cast<SNDFILE*>(file_);
    // Cleared before sf_close, so that the destructor does not close the handle a second time when
    // failed throws.
    file_ = nullptr;
    if (sf_close(out) != 0)
        failed("output " + target_ + ": write failed");
}

} // namespace nqrender
