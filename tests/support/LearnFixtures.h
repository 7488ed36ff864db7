// Learn captures from one small generator for the analysis and learn-run tests: a band profile
// (three shapes far apart), a level, a decay, a decaying sine from the exact fractional onset.
#pragma once

#include "protocol/NqLearnCapture.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace learnfix
{

using PalvoroNQ::kHitBandCount;
using PalvoroNQ::kHitFeatureLevel;
using PalvoroNQ::kHitFeatureRise;

constexpr double kFs = 48000.0;

struct Hit
{
    int profile = 0; // 0, 1 or 2: three band shapes far apart
    double levelDb = -12.0;
    double decayMs = 60.0;
    bool cut = false; // decay cut
    bool features = true;
    double hz = 150.0; // of the sine in the samples (0: silence)
    double fraction = 0.25;
    int32_t count = 2400;     // samples captured
    double levelJitter = 0.3; // dB
    double bandShift = 0.0;   // dB up and down on alternate bands: a sound near the profile's
    double at = 0.0;          // s after the first capture's onset
    bool highs = true;        // false: the bands from 800 Hz up at the floor, 40 dB down
};

// Deterministic jitter in -1..1.
inline double jitter(uint32_t& state)
{
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
}

inline NqLearnCapture makeCapture(const Hit& h, uint32_t& rng)
{
    NqLearnCapture c;
    c.flags = h.features ? kNqCaptureFeatures : 0;
    if (h.cut)
        c.flags |= kNqCaptureDecayCut;
    c.sampleRate = static_cast<float>(kFs);
    c.levelDb = static_cast<float>(h.levelDb + h.levelJitter * jitter(rng));
    c.decayMs = static_cast<float>(h.decayMs);
    c.windowLength = 360;
    if (h.features)
    {
        for (size_t b = 0; b < kHitBandCount; ++b)
        {
            const double shape = 8.0 * std::sin(0.7 * static_cast<double>(b));
            const double third = 8.0 * std::cos(1.3 * static_cast<double>(b));
            c.features[b] = static_cast<float>(
                (h.profile == 0 ? shape : h.profile == 1 ? -shape : third) +
                (b % 2 == 0 ? h.bandShift : -h.bandShift) + jitter(rng));
        }
        if (!h.highs)
        {
            float top = c.features[0];
            for (size_t b = 1; b < kHitBandCount; ++b)
                top = std::max(top, c.features[b]);
            for (size_t b = 8; b < kHitBandCount; ++b)
                c.features[b] = top - 40.0f;
        }
        c.features[kHitFeatureLevel] = c.levelDb;
        c.features[kHitFeatureRise] = 1.0f;
        c.riseMs = 1.0f;
    }
    c.sampleCount = h.count;
    c.preRoll = 240;
    c.onsetFraction = static_cast<float>(h.fraction);
    c.onset = 100000.0 + std::round(h.at * kFs) + h.fraction;
    const double amp = std::pow(10.0, h.levelDb / 20.0);
    for (int32_t j = 0; j < h.count; ++j)
    {
        const double t = (j - 240 - h.fraction) / kFs; // seconds after the exact onset
        if (t >= 0.0 && h.hz > 0.0)
            c.samples[j] = static_cast<float>(amp * std::exp(-t / 0.1) *
                                              std::sin(2.0 * std::numbers::pi * h.hz * t));
    }
    return c;
}

inline std::vector<NqLearnCapture> make(const std::vector<Hit>& hits)
{
    uint32_t rng = 7;
    std::vector<NqLearnCapture> out;
    for (const Hit& h : hits)
        out.push_back(makeCapture(h, rng));
    return out;
}

inline std::vector<Hit> repeat(int n, Hit h)
{
    return std::vector<Hit>(static_cast<size_t>(n), h);
}

inline std::vector<Hit> join(std::vector<Hit> a, const std::vector<Hit>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Levels spread evenly over [from, to].
inline std::vector<Hit> spread(int n, double from, double to, Hit h = Hit{})
{
    std::vector<Hit> v;
    for (int i = 0; i < n; ++i)
    {
        h.levelDb = from + (to - from) * i / (n - 1);
        v.push_back(h);
    }
    return v;
}

} // namespace learnfix
