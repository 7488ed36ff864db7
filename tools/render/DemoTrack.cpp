#include "render/DemoTrack.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace nqrender
{

namespace
{

// A fixed-seed generator, so that every run makes the same track.
struct Random
{
    std::uint64_t state;
    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; } // 0..1
    double signedUnit() { return unit() * 2.0 - 1.0; }
};

constexpr double kTwoPi = 2.0 * std::numbers::pi;

void scaleToPeakOne(std::vector<float>& shape)
{
    float peak = 0.0f;
    for (float v : shape)
        peak = std::max(peak, std::fabs(v));
    for (float& v : shape)
        v /= peak;
}

// One kick of peak 1: a sine falling from 160 to 50 Hz with a short click at the start.
std::vector<float> kickShape(double rate)
{
    const auto length = static_cast<std::size_t>(0.45 * rate);
    std::vector<float> out(length);
    Random noise{0x4B49434Bull};
    double phase = 0.0;
    for (std::size_t i = 0; i < length; ++i)
    {
        const double t = static_cast<double>(i) / rate;
        const double freq = 50.0 + 110.0 * std::exp(-t / 0.03);
        phase += kTwoPi * freq / rate;
        const double attack = std::min(1.0, t / 0.0005);
        const double body = std::sin(phase) * std::exp(-t / 0.12) * attack;
        const double click = noise.signedUnit() * 0.35 * std::exp(-t / 0.002);
        out[i] = static_cast<float>(body + click);
    }
    scaleToPeakOne(out);
    return out;
}

// The snare as the kick microphone hears it: a band of noise and a 190 Hz tone, peak 1.
std::vector<float> snareShape(double rate)
{
    const auto length = static_cast<std::size_t>(0.25 * rate);
    std::vector<float> out(length);
    Random noise{0x534E4152ull};
    double low = 0.0;
    double phase = 0.0;
    for (std::size_t i = 0; i < length; ++i)
    {
        const double t = static_cast<double>(i) / rate;
        const double white = noise.signedUnit();
        low += 0.35 * (white - low); // keep some of the top away, as the distance does
        phase += kTwoPi * 190.0 / rate;
        const double attack = std::min(1.0, t / 0.001);
        out[i] = static_cast<float>(attack * (0.8 * low * std::exp(-t / 0.06) +
                                              0.5 * std::sin(phase) * std::exp(-t / 0.04)));
    }
    scaleToPeakOne(out);
    return out;
}

void addAt(std::vector<float>& track, const std::vector<float>& shape, std::int64_t start,
           double gain)
{
    for (std::size_t i = 0; i < shape.size(); ++i)
    {
        const auto at = static_cast<std::size_t>(start) + i;
        if (at >= track.size())
            break;
        track[at] += static_cast<float>(gain * shape[i]);
    }
}

} // namespace

DemoTrack makeDemoTrack(double seconds, double sampleRate)
{
    DemoTrack track;
    track.sampleRate = sampleRate;
    const auto length = static_cast<std::size_t>(std::max(0.0, seconds) * sampleRate);
    track.samples.assign(length, 0.0f);

    const std::vector<float> kick = kickShape(sampleRate);
    const std::vector<float> snare = snareShape(sampleRate);
    Random random{0x44454D4Full};

    // 110 beats per minute in eighths: a kick on most downbeats and some off-beats, the snare
    // on two and four; the first beat comes after a short lead-in.
    const double eighth = 60.0 / 110.0 / 2.0;
    const double leadIn = 0.25;
    for (int step = 0;; ++step)
    {
        const double t = leadIn + step * eighth;
        if (t + 0.5 > seconds)
            break;
        const int inBar = step % 8;
        const bool snareHere = inBar == 2 || inBar == 6;
        const bool kickHere = inBar == 0 || inBar == 4 || (inBar == 3 && step % 16 == 11) ||
                              ((inBar == 1 || inBar == 5 || inBar == 7) && random.unit() < 0.35);
        const auto at = static_cast<std::int64_t>(std::llround(t * sampleRate));
        if (kickHere)
        {
            // Accents on the one, softer notes elsewhere: -16 to -4 dBFS.
            const double levelDb =
                inBar == 0 ? -4.0 - 3.0 * random.unit() : -8.0 - 8.0 * random.unit();
            addAt(track.samples, kick, at, std::pow(10.0, levelDb / 20.0));
            track.kicks.push_back({at, static_cast<double>(at) / sampleRate, levelDb});
        }
        if (snareHere)
        {
            // About 20 dB under the kicks, as a snare a little way off the kick microphone.
            const double bleedDb = -28.0 - 3.0 * random.unit();
            addAt(track.samples, snare, at, std::pow(10.0, bleedDb / 20.0));
        }
    }
    // A quiet room under everything.
    Random room{0x524F4F4Dull};
    for (float& v : track.samples)
        v += static_cast<float>(room.signedUnit() * std::pow(10.0, -72.0 / 20.0));
    return track;
}

} // namespace nqrender
