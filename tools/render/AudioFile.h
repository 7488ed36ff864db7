// Audio files through libsndfile: anything it reads (WAV, FLAC, AIFF) in, 32-bit float WAV out.
#pragma once

#include "render/PendingFile.h"

#include <cstddef>
#include <cstdint>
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

// Audio read block by block, so that a render holds only a block of it at a time.
class AudioSource
{
  public:
    virtual ~AudioSource() = default;
    virtual double rate() const = 0;
    virtual int channels() const = 0;
    virtual std::int64_t frames() const = 0;
    // The next n frames into dest[0 .. channels-1], silence past the end. Throws RenderError.
    virtual void read(float* const* dest, int n) = 0;
};

// A mono or stereo file through libsndfile; anything else is bad input, as is a file that
// ends before the frames its header promised.
class FileSource final : public AudioSource
{
  public:
    FileSource(const std::string& path, const std::string& what);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    double rate() const override { return rate_; }
    int channels() const override { return channels_; }
    std::int64_t frames() const override { return frames_; }
    void read(float* const* dest, int n) override;

  private:
    std::string label_;
    void* file_ = nullptr; // SNDFILE
    double rate_ = 0.0;
    int channels_ = 0;
    std::int64_t frames_ = 0;
    std::int64_t position_ = 0;
    // Frames are read from the file in large pieces (a few system calls, not one per block).
    std::vector<float> interleaved_;
    std::size_t bufferedFrames_ = 0;
    std::size_t bufferedNext_ = 0;
};

// Audio already in memory (the demo track).
class MemorySource final : public AudioSource
{
  public:
    explicit MemorySource(const Audio& audio) : audio_(audio) {}
    double rate() const override { return audio_.rate; }
    int channels() const override { return audio_.channels; }
    std::int64_t frames() const override { return static_cast<std::int64_t>(audio_.frames()); }
    void read(float* const* dest, int n) override;

  private:
    const Audio& audio_;
    std::int64_t position_ = 0;
};

// A float WAV file written block by block into a pending file's temporary path.
class AudioSink
{
  public:
    AudioSink(const PendingFile& file, double rate, int channels);
    ~AudioSink();
    AudioSink(const AudioSink&) = delete;
    AudioSink& operator=(const AudioSink&) = delete;
    // n frames from src[0 .. channels-1]. Throws RenderError.
    void write(const float* const* src, int n);
    // Finishes the file. Throws RenderError.
    void close();

  private:
    void flush();

    std::string target_;
    void* file_ = nullptr; // SNDFILE
    int channels_ = 0;
    // Frames wait here and go to the file in large pieces.
    std::vector<float> interleaved_;
    std::size_t pendingFrames_ = 0;
};

} // namespace nqrender
