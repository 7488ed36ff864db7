// The render tool's synthesised drum track: a kick close-mic with varied velocities and the
// bleed of a snare between the kicks. Deterministic: the same length gives the same samples.
#pragma once

#include <cstdint>
#include <vector>

namespace nqrender
{

struct DemoKick
{
    std::int64_t sample; // onset
    double timeSeconds;
    double levelDb; // peak level of the kick alone, dBFS
};

struct DemoTrack
{
    double sampleRate = 48000.0;
    std::vector<float> samples; // mono
    std::vector<DemoKick> kicks;
};

DemoTrack makeDemoTrack(double seconds, double sampleRate = 48000.0);

} // namespace nqrender
