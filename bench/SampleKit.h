#pragma once

// The kit the Sample-layer benchmarks play: one decaying stereo sample in every slot, ready for
// the engine's kit mailbox.

#include "DrumTracks.h"
#include "engine/NqEngine.h"
#include "kit/KitLoader.h"

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace benchtracks
{

inline std::shared_ptr<NqSampleData> stereoSample(double seconds)
{
    auto s = std::make_shared<NqSampleData>();
    s->targetRate = s->sourceRate = kFs;
    s->channels = 2;
    const auto n = static_cast<std::size_t>(seconds * kFs);
    for (int c = 0; c < 2; ++c)
    {
        std::vector<float>& x = s->channelData[static_cast<std::size_t>(c)];
        x.resize(n);
        for (std::size_t i = 0; i < n; ++i)
        {
            const double t = static_cast<double>(i) / kFs;
            x[i] = static_cast<float>(0.7 * std::exp(-t / 0.1) *
                                      std::sin(2.0 * std::numbers::pi * (55.0 + 10.0 * c) * t));
        }
    }
    s->frames = n;
    s->onset = 12.5;
    return s;
}

// The engine's kit mailbox takes the returned kit.
inline PalvoroNQ::KitRuntime* fourSampleSlots(const std::shared_ptr<NqSampleData>& sample)
{
    auto* kit = new PalvoroNQ::KitRuntime();
    kit->generation = 1;
    kit->sampleRate = kFs;
    for (PalvoroNQ::KitRuntimeSlot& slot : kit->slots)
    {
        slot.present = true;
        slot.sampleCount = 1;
        PalvoroNQ::VelocityZone zone;
        zone.samples.push_back(PalvoroNQ::ZoneSample{sample, 1.0f, sample->onset, 1});
        slot.zones.push_back(zone);
    }
    kit->buildView();
    return kit;
}

// Four Sample layers playing the whole sample at unity pitch, the gate and MIDI on.
inline NqSettings fourSampleLayerSettings()
{
    NqSettings s;
    for (NqLayerSettings& layer : s.layers)
    {
        layer.enabled = true;
        layer.source = kNqSourceSample;
        layer.holdFull = true; // the whole sample plays
        layer.decayNatural = true;
    }
    s.gate = true;
    s.midiOut = true;
    return s;
}

// The engine with the four-slot kit, and the stereo kick track it plays in 512-sample calls.
class SampleLayerRun
{
  public:
    static constexpr int32_t kBlock = 512;
    static constexpr std::size_t kSeconds = 4;

    explicit SampleLayerRun(const NqSettings& settings)
    {
        engine.prepare(kFs, kBlock);
        engine.setSettings(settings, 1);
        engine.kitBox().push(fourSampleSlots(stereoSample(0.4)));
        transport.valid = true;
        transport.playing = true;
    }

    // One pass over the track; `afterCall(engine, output)` follows every call.
    template <typename AfterCall> void playTrack(AfterCall&& afterCall)
    {
        for (std::size_t pos = 0; pos + kBlock <= left.size(); pos += kBlock)
        {
            const float* in[2] = {left.data() + pos, right.data() + pos};
            float* out[2] = {outL.data(), outR.data()};
            transport.position = static_cast<int64_t>(pos);
            engine.process(in, out, 2, nullptr, 0, kBlock, transport, midi);
            afterCall(engine, outL.data());
        }
    }

    NqEngine engine;

  private:
    std::vector<float> left = kickTrack(kSeconds * 48000, 1.0, /*bleed=*/false);
    std::vector<float> right = kickTrack(kSeconds * 48000, 0.9, /*bleed=*/false);
    std::vector<float> outL = std::vector<float>(kBlock), outR = std::vector<float>(kBlock);
    NqMidiEventBuffer midi;
    NqTransport transport;
};

} // namespace benchtracks
